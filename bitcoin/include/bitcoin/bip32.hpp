// BIP32 extended public keys: the 78-byte form, child derivation and derivation paths.
// Only public keys: the node never holds private keys, so private versions are refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/result.hpp"

namespace tarvenix::bitcoin {

enum class Bip32Error : std::uint8_t {
    InvalidBase58,
    InvalidChecksum,
    InvalidLength,  // the payload is not 78 bytes
    UnknownVersion,
    PrivateKey,  // a private version: only public keys are accepted
    ZeroDepthNonZeroParent,
    ZeroDepthNonZeroIndex,
    InvalidPublicKeyPrefix,
    InvalidPublicKey,    // not a point on the curve
    HardenedDerivation,  // a hardened step needs the private key
    InvalidChild,        // the derived tweak or key is invalid: use the next index
    DepthOverflow,
    InvalidPath,
};

const char* to_string(Bip32Error e);

inline constexpr std::uint32_t kHardened = 0x80000000u;

enum class KeyNetwork : std::uint8_t { Mainnet, Testnet };

// The output scripts a version announces (SLIP-132).
enum class ScriptHint : std::uint8_t {
    Legacy,                // P2PKH or P2SH
    NestedSegwit,          // P2WPKH in P2SH
    NativeSegwit,          // P2WPKH
    NestedSegwitMultisig,  // multisig P2WSH in P2SH
    NativeSegwitMultisig,  // multisig P2WSH
};

struct ExtendedKeyVersion {
    std::uint32_t version;
    std::string_view prefix;  // "xpub", "zprv", ...
    KeyNetwork network;
    ScriptHint hint;
    bool is_private;
};

// Every Bitcoin version of BIP32 and SLIP-132, public and private.
std::span<const ExtendedKeyVersion> extended_key_versions();
const ExtendedKeyVersion* find_extended_key_version(std::uint32_t version);

inline constexpr std::size_t kExtendedKeySize = 78;

struct DerivationPath {
    std::vector<std::uint32_t> steps;  // hardened steps carry kHardened

    // "m/0/1'/2h", "0/1H" or "m"; hardened as ', h or H; each index below 2^31.
    static Result<DerivationPath, Bip32Error> parse(std::string_view text);
    std::string to_string() const;  // "m/0/1'/2'"

    friend bool operator==(const DerivationPath&, const DerivationPath&) = default;
};

struct ExtendedPubKey {
    std::uint32_t version = 0;
    std::uint8_t depth = 0;
    std::array<std::uint8_t, 4> parent_fingerprint{};
    std::uint32_t child_number = 0;
    std::array<std::uint8_t, 32> chain_code{};
    std::array<std::uint8_t, 33> public_key{};  // compressed

    // The 78 bytes, checked as BIP32 asks (version, depth-0 fields, key on the curve).
    static Result<ExtendedPubKey, Bip32Error> decode(ByteSpan bytes);
    // Base58Check text of the 78 bytes.
    static Result<ExtendedPubKey, Bip32Error> parse(std::string_view text);

    std::array<std::uint8_t, kExtendedKeySize> encode() const;
    std::string to_string() const;

    // HASH160 of the key, first 4 bytes: the parent fingerprint of its children.
    std::array<std::uint8_t, 4> fingerprint() const;

    // CKDpub; hardened indices fail with HardenedDerivation.
    Result<ExtendedPubKey, Bip32Error> derive_child(std::uint32_t index) const;
    Result<ExtendedPubKey, Bip32Error> derive(const DerivationPath& path) const;

    friend bool operator==(const ExtendedPubKey&, const ExtendedPubKey&) = default;
};

}  // namespace tarvenix::bitcoin
