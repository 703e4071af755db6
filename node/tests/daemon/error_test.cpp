/*
 * Pins the wording of DaemonError. A table gives one text for each Kind, built from the values the
 * error carries, and a second test covers the helpers that build errors from paths, system error
 * codes and chain errors. The table is held against the enumeration by size and by position, so a
 * kind that is added, dropped or moved shows up here. Texts are compared whole, so even a changed
 * space or colon fails.
 */
#include "daemon/error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvenix::daemon {
namespace {

using Kind = DaemonError::Kind;

TEST(DaemonError, EveryMemberHasItsText) {
    struct Case {
        Kind kind;
        // The carried values in the order in which they fill the message: {"/p", "e"} for
        // CouldNotWriteFile ends in "path=/p: e", and swapping them would swap the path and the
        // cause. InvalidRpcAuth carries none.
        std::vector<std::string> parts;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Kind::Encode, {"e"}, "Encode error: e"},
        {Kind::IntParse, {"e"}, "int parse error: e"},
        {Kind::Accumulator, {"e"}, "Morvex error: e"},
        {Kind::Io, {"e"}, "Io error e"},
        {Kind::BlockValidation, {"e"}, "Error while validating block: e"},
        {Kind::ScriptValidation, {"e"}, "Error during script evaluation: e"},
        {Kind::Blockchain, {"e"}, "Error with our blockchain backend: e"},
        {Kind::JsonEncoding, {"e"}, "Error serializing object e"},
        {Kind::TomlParsing, {"e"}, "Error deserializing toml file e"},
        {Kind::InvalidAddress, {"e"}, "Invalid address e"},
        {Kind::Descriptor, {"e"}, "Miniscript error: e"},
        {Kind::InvalidPrivKey, {"e"}, "Error while reading PKCS#8 private key e"},
        {Kind::InvalidCert, {"e"}, "Error while reading PKCS#8 certificate e"},
        {Kind::CouldNotConfigureTls, {"e"}, "Error while configuring TLS: e"},
        {Kind::CouldNotGenerateKeypair, {"e"}, "Error while generating PKCS#8 keypair: e"},
        {Kind::CouldNotGenerateCertParam, {"e"}, "Error while generating certificate param: e"},
        {Kind::CouldNotGenerateSelfSignedCert, {"e"}, "Error while generating self-signed certificate: e"},
        {Kind::CouldNotWriteFile, {"/p", "e"}, "Error while creating file at path=/p: e"},
        {Kind::InvalidDataDir, {"/p"}, "Data directory at path=/p doesn't exist or is not writable"},
        {Kind::CouldNotInitializeWallet, {"e"}, "Could not initialize wallet: e"},
        {Kind::CouldNotSetupWallet, {"e"}, "Could not setup wallet: e"},
        {Kind::CouldNotLoadCompactFiltersStore, {"e"}, "Could not load compact filters store: e"},
        {Kind::CouldNotCreateChainProvider, {"e"}, "Could not create chain provider: e"},
        {Kind::CouldNotCreateElectrumServer, {"e"}, "Could not create Electrum server: e"},
        {Kind::FailedToBindElectrumServer, {"e"}, "Failed to bind Electrum server: e"},
        {Kind::CouldNotCreateTlsDataDir, {"/p", "e"}, "Could not create TLS data directory at path=/p: e"},
        {Kind::CouldNotObtainWalletCache, {"e"}, "Could not obtain wallet cache: e"},
        {Kind::CouldNotPushDescriptor, {"e"}, "Could not push descriptor to wallet: e"},
        {Kind::InvalidIpAddress, {"e"}, "Invalid IP address: e"},
        {Kind::NoIpAddressesFound, {"h"}, "No IP Addresses found for h"},
        {Kind::CouldNotResolveHostname, {"e"}, "Could not resolve hostname: e"},
        {Kind::CouldNotLoadFlatChainStore, {"e"}, "Failure while loading flat chainstore: e"},
        {Kind::InvalidRpcAuth, {}, "Invalid -rpcauth argument."},
        {Kind::ConflictingCookieOptions, {"c"}, "--rpc-cookie-file=c conflicts with --no-rpc-cookie-file; pick one"},
        {Kind::NoAuthMethod, {"e"}, "no authentication method configured: e"},
        {Kind::NonAsciiCredential, {"--rpc-user"},
         "--rpc-user must be ASCII; non-ASCII credentials can never authenticate"},
        {Kind::InvalidRpcUser, {"a:b"},
         "--rpc-user 'a:b' must not contain ':'; it separates user from password in the Authorization header, so "
         "this can never authenticate"},
    };
    // Together with the position check in the loop, this proves that each kind has exactly one
    // row. A new kind needs its row at the same place as in the enumeration.
    ASSERT_EQ(cases.size(), DaemonError::kKindCount);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Row i must hold the kind whose value is i; Io, for instance, is the fourth row and has
        // the value 3. A mismatch ends the test, since the rows after a missing or extra one would
        // be off as well.
        ASSERT_EQ(static_cast<std::size_t>(cases[i].kind), i) << "cases in member order";
        EXPECT_EQ(DaemonError(cases[i].kind, cases[i].parts).to_string(), cases[i].text);
    }
}

TEST(DaemonError, CarriedValuesInTheirForms) {
    // The expected texts are built with ec.message() and not written out, because the wording of a
    // system error depends on the platform.
    const auto ec = std::make_error_code(std::errc::permission_denied);
    EXPECT_EQ(DaemonError::path_io(Kind::CouldNotWriteFile, "/d/.cookie", ec).to_string(),
              "Error while creating file at path=/d/.cookie: " + ec.message());
    // Invalid UTF-8 in a path is shown replaced.
    EXPECT_EQ(DaemonError::path(Kind::InvalidDataDir, "/d/\xff").to_string(),
              "Data directory at path=/d/\xEF\xBF\xBD doesn't exist or is not writable");
    EXPECT_EQ(DaemonError::io(Kind::FailedToBindElectrumServer, ec).to_string(),
              "Failed to bind Electrum server: " + ec.message());
    // A placeholder inside a carried text is not filled again.
    EXPECT_EQ(DaemonError(Kind::NoIpAddressesFound, {"{}"}).to_string(), "No IP Addresses found for {}");
    const chain::BlockchainError chain_error(chain::BlockchainError::Kind::ChainNotInitialized);
    // The chain error goes in by its debug() form. The caller chooses the kind, so the text in
    // front of the cause depends on where the failure happened and not on the chain error.
    EXPECT_EQ(DaemonError::blockchain(Kind::CouldNotLoadFlatChainStore, chain_error).to_string(),
              "Failure while loading flat chainstore: " + chain_error.debug());
}

}  // namespace
}  // namespace tarvenix::daemon
