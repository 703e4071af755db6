// The daemon's start-up error. The host sees nothing of it but its display text, so each
// member keeps what it carries already rendered: the display text of the carried value, or
// its debugging form where the member's text calls for one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "chain/pruned_utreexo/error.hpp"

namespace tarvenix::daemon {

class DaemonError {
public:
    enum class Kind : std::uint8_t {
        Encode,
        IntParse,
        Accumulator,
        Io,
        BlockValidation,
        ScriptValidation,
        Blockchain,
        JsonEncoding,
        TomlParsing,
        InvalidAddress,
        Descriptor,
        InvalidPrivKey,
        InvalidCert,
        CouldNotConfigureTls,
        CouldNotGenerateKeypair,
        CouldNotGenerateCertParam,
        CouldNotGenerateSelfSignedCert,
        CouldNotWriteFile,
        InvalidDataDir,
        CouldNotInitializeWallet,
        CouldNotSetupWallet,
        CouldNotLoadCompactFiltersStore,
        CouldNotCreateChainProvider,
        CouldNotCreateElectrumServer,
        FailedToBindElectrumServer,
        CouldNotCreateTlsDataDir,
        CouldNotObtainWalletCache,
        CouldNotPushDescriptor,
        InvalidIpAddress,
        NoIpAddressesFound,
        CouldNotResolveHostname,
        CouldNotLoadFlatChainStore,
        InvalidRpcAuth,
        ConflictingCookieOptions,
        NoAuthMethod,
        NonAsciiCredential,
        InvalidRpcUser,
    };
    static constexpr std::size_t kKindCount = 37;

    // `parts` fill the member's placeholders in order; a count that does not match the
    // member's text is a programming error and aborts.
    DaemonError(Kind kind, std::vector<std::string> parts = {});

    // A member that carries an I/O error (Io, FailedToBindElectrumServer,
    // CouldNotResolveHostname).
    static DaemonError io(Kind kind, const std::error_code& error);
    // A member that carries a path (InvalidDataDir), shown with invalid UTF-8 replaced.
    static DaemonError path(Kind kind, const std::filesystem::path& path);
    // A member that carries a path and an I/O error (CouldNotWriteFile, CouldNotCreateTlsDataDir).
    static DaemonError path_io(Kind kind, const std::filesystem::path& path, const std::error_code& error);
    // Blockchain and CouldNotLoadFlatChainStore, which show the chain error's debugging form.
    static DaemonError blockchain(Kind kind, const chain::BlockchainError& error);

    Kind kind() const { return kind_; }
    const std::vector<std::string>& parts() const { return parts_; }

    std::string to_string() const;
    friend bool operator==(const DaemonError&, const DaemonError&) = default;

private:
    Kind kind_;
    std::vector<std::string> parts_;
};

// The display form of a path: its bytes, with invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace tarvenix::daemon
