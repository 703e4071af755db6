// SLIP-132 extended public keys (xpub, ypub, zpub and their test-network forms) turned into
// the descriptors the wallet stores.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "bitcoin/base58.hpp"
#include "bitcoin/bip32.hpp"

namespace tarvenix::watch_only::descriptor {

class Slip132Error {
public:
    enum class Kind : std::uint8_t { Bip32, Base58, UnknownSlip32Prefix, XprivUnsupported, XpubMultisigUnsupported };

    static Slip132Error bip32(bitcoin::Bip32Error e) { return Slip132Error(Kind::Bip32, bitcoin::to_string(e)); }
    static Slip132Error base58(bitcoin::Base58Error e) { return Slip132Error(Kind::Base58, bitcoin::to_string(e)); }
    explicit Slip132Error(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind() const { return kind_; }
    std::string to_string() const;
    friend bool operator==(const Slip132Error&, const Slip132Error&) = default;

private:
    Kind kind_;
    std::string detail_;  // the BIP32 or Base58 reason
};

// The 4 version bytes (big-endian) of an accepted public prefix.
Result<std::uint32_t, Slip132Error> extract_slip132_prefix(std::string_view key);

// The descriptor text (without checksum) of one chain of the key: pkh for xpub and tpub,
// sh(wpkh) for ypub and upub, wpkh for zpub and vpub, with the key re-encoded as xpub or tpub.
Result<std::string, Slip132Error> generate_descriptor_from_xpub(std::string_view key, std::int32_t change_index);

}  // namespace tarvenix::watch_only::descriptor
