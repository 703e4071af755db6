/*
 * Decodes, prints and derives BIP32 extended public keys, and parses and prints derivation paths.
 * Text passes through base58check_decode() into a 78-byte payload, which decode() splits into
 * fields and checks against the version table; encode() and to_string() go the other way. derive()
 * walks a path by calling derive_child() once per step, each child being the parent of the next.
 * Private keys are recognised by their version and refused, so hardened steps cannot be taken.
 */
#include "bitcoin/bip32.hpp"

#include <algorithm>

#include "bitcoin/base58.hpp"
#include "bitcoin/hash.hpp"
#include "bitcoin/secp256k1_context.hpp"

namespace tarvenix::bitcoin {
namespace {

// Lookup is by the numeric version and stops at the first match, so versions must stay unique. The
// private rows are needed too: they let decode() answer PrivateKey instead of UnknownVersion.
constexpr ExtendedKeyVersion kVersions[] = {
    {0x0488b21e, "xpub", KeyNetwork::Mainnet, ScriptHint::Legacy, false},
    {0x0488ade4, "xprv", KeyNetwork::Mainnet, ScriptHint::Legacy, true},
    {0x049d7cb2, "ypub", KeyNetwork::Mainnet, ScriptHint::NestedSegwit, false},
    {0x049d7878, "yprv", KeyNetwork::Mainnet, ScriptHint::NestedSegwit, true},
    {0x04b24746, "zpub", KeyNetwork::Mainnet, ScriptHint::NativeSegwit, false},
    {0x04b2430c, "zprv", KeyNetwork::Mainnet, ScriptHint::NativeSegwit, true},
    {0x0295b43f, "Ypub", KeyNetwork::Mainnet, ScriptHint::NestedSegwitMultisig, false},
    {0x0295b005, "Yprv", KeyNetwork::Mainnet, ScriptHint::NestedSegwitMultisig, true},
    {0x02aa7ed3, "Zpub", KeyNetwork::Mainnet, ScriptHint::NativeSegwitMultisig, false},
    {0x02aa7a99, "Zprv", KeyNetwork::Mainnet, ScriptHint::NativeSegwitMultisig, true},
    {0x043587cf, "tpub", KeyNetwork::Testnet, ScriptHint::Legacy, false},
    {0x04358394, "tprv", KeyNetwork::Testnet, ScriptHint::Legacy, true},
    {0x044a5262, "upub", KeyNetwork::Testnet, ScriptHint::NestedSegwit, false},
    {0x044a4e28, "uprv", KeyNetwork::Testnet, ScriptHint::NestedSegwit, true},
    {0x045f1cf6, "vpub", KeyNetwork::Testnet, ScriptHint::NativeSegwit, false},
    {0x045f18bc, "vprv", KeyNetwork::Testnet, ScriptHint::NativeSegwit, true},
    {0x024289ef, "Upub", KeyNetwork::Testnet, ScriptHint::NestedSegwitMultisig, false},
    {0x024285b5, "Uprv", KeyNetwork::Testnet, ScriptHint::NestedSegwitMultisig, true},
    {0x02575483, "Vpub", KeyNetwork::Testnet, ScriptHint::NativeSegwitMultisig, false},
    {0x02575048, "Vprv", KeyNetwork::Testnet, ScriptHint::NativeSegwitMultisig, true},
};

std::uint32_t read_be32(const std::uint8_t* p) {
    // The casts come before the shifts because a plain byte promotes to int, where a value of 0x80
    // or more shifted by 24 would reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void write_be32(std::uint8_t* p, std::uint32_t v) {
    // The shifts run 24, 16, 8, 0, so 0x0488b21e is written as 04 88 b2 1e.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Parses the decimal index of one path step (below 2^31).
std::optional<std::uint32_t> parse_index(std::string_view digits) {
    // Ten digits are enough for the highest index, 2147483647, and keep v at or below 9999999999,
    // so the 64-bit sum cannot overflow.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The top bit is kept free for the hardened marker, which the caller adds: 2147483647 passes
    // and 2147483648 fails.
    if (v >= kHardened) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

const char* to_string(Bip32Error e) {
    switch (e) {
        case Bip32Error::InvalidBase58: return "invalid Base58 in extended key";
        case Bip32Error::InvalidChecksum: return "invalid extended key checksum";
        case Bip32Error::InvalidLength: return "extended key is not 78 bytes";
        case Bip32Error::UnknownVersion: return "unknown extended key version";
        case Bip32Error::PrivateKey: return "extended private keys are not accepted, only extended public keys";
        case Bip32Error::ZeroDepthNonZeroParent: return "master key (depth 0) with a non-zero parent fingerprint";
        case Bip32Error::ZeroDepthNonZeroIndex: return "master key (depth 0) with a non-zero child number";
        case Bip32Error::InvalidPublicKeyPrefix: return "extended public key does not start with 02 or 03";
        case Bip32Error::InvalidPublicKey: return "extended public key is not a point on the curve";
        case Bip32Error::HardenedDerivation: return "hardened derivation needs the private key";
        case Bip32Error::InvalidChild: return "derived child key is invalid; use the next index";
        case Bip32Error::DepthOverflow: return "derivation deeper than 255 levels";
        case Bip32Error::InvalidPath: return "invalid derivation path";
    }
    return "unknown BIP32 error";
}

std::span<const ExtendedKeyVersion> extended_key_versions() { return kVersions; }

// Returns a pointer into the static table, or null when no row has this version.
const ExtendedKeyVersion* find_extended_key_version(std::uint32_t version) {
    for (const auto& v : kVersions)
        if (v.version == version) return &v;
    return nullptr;
}

// The leading m is optional: "m/0/1" and "0/1" give the same steps, and a lone "m" gives none. An
// empty text, a trailing slash or a double slash leaves an empty step, which parse_index()
// refuses.
Result<DerivationPath, Bip32Error> DerivationPath::parse(std::string_view text) {
    DerivationPath path;
    if (text == "m") return path;
    if (text.starts_with("m/")) text.remove_prefix(2);
    while (true) {
        const std::size_t slash = text.find('/');
        std::string_view step = text.substr(0, slash);
        std::uint32_t hardened = 0;
        // The three markers mean the same, so "84'" and "84h" both become 0x80000054. One marker
        // is stripped per step; a second one fails as a non-digit.
        if (!step.empty() && (step.back() == '\'' || step.back() == 'h' || step.back() == 'H')) {
            hardened = kHardened;
            step.remove_suffix(1);
        }
        const auto index = parse_index(step);
        if (!index) return fail(Bip32Error::InvalidPath);
        path.steps.push_back(*index | hardened);
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    return path;
}

// Hardened steps get a quote whichever marker was parsed, so "m/84h/0" comes back as "m/84'/0".
std::string DerivationPath::to_string() const {
    std::string out = "m";
    for (const std::uint32_t step : steps) {
        out += '/';
        out += std::to_string(step & ~kHardened);
        if (step & kHardened) out += '\'';
    }
    return out;
}

Result<ExtendedPubKey, Bip32Error> ExtendedPubKey::decode(ByteSpan b) {
    // With the size fixed here, the offsets below need no bounds checks: version at 0, depth at 4,
    // parent fingerprint at 5, child number at 9, chain code at 13 and key at 45, ending at 45 +
    // 33 = 78.
    if (b.size() != kExtendedKeySize) return fail(Bip32Error::InvalidLength);
    ExtendedPubKey k;
    k.version = read_be32(b.data());
    const ExtendedKeyVersion* v = find_extended_key_version(k.version);
    if (v == nullptr) return fail(Bip32Error::UnknownVersion);
    if (v->is_private) return fail(Bip32Error::PrivateKey);
    k.depth = b[4];
    std::copy_n(b.begin() + 5, 4, k.parent_fingerprint.begin());
    k.child_number = read_be32(b.data() + 9);
    std::copy_n(b.begin() + 13, 32, k.chain_code.begin());
    std::copy_n(b.begin() + 45, 33, k.public_key.begin());
    // A master key has no parent, so both fields that describe its place under one must be zero.
    if (k.depth == 0) {
        if (k.parent_fingerprint != std::array<std::uint8_t, 4>{}) return fail(Bip32Error::ZeroDepthNonZeroParent);
        if (k.child_number != 0) return fail(Bip32Error::ZeroDepthNonZeroIndex);
    }
    // Testing the prefix first gives a wrong one its own error, apart from an x coordinate that
    // has no point on the curve.
    if (k.public_key[0] != 0x02 && k.public_key[0] != 0x03) return fail(Bip32Error::InvalidPublicKeyPrefix);
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_parse(secp_context(), &point, k.public_key.data(), k.public_key.size()))
        return fail(Bip32Error::InvalidPublicKey);
    return k;
}

Result<ExtendedPubKey, Bip32Error> ExtendedPubKey::parse(std::string_view text) {
    auto payload = base58check_decode(text, kExtendedKeySize);
    if (!payload) {
        switch (payload.error()) {
            case Base58Error::InvalidChecksum: return fail(Bip32Error::InvalidChecksum);
            // Either way the payload is not 78 bytes, so the error is the one decode() gives for a
            // wrong size.
            case Base58Error::TooLong:
            case Base58Error::TooShort: return fail(Bip32Error::InvalidLength);
            case Base58Error::InvalidCharacter: return fail(Bip32Error::InvalidBase58);
        }
    }
    return decode(*payload);
}

// Uses the same offsets as decode(), so a decoded key encodes back to the same 78 bytes. The
// fields are written as they stand, without checks.
std::array<std::uint8_t, kExtendedKeySize> ExtendedPubKey::encode() const {
    std::array<std::uint8_t, kExtendedKeySize> out{};
    write_be32(out.data(), version);
    out[4] = depth;
    std::copy(parent_fingerprint.begin(), parent_fingerprint.end(), out.begin() + 5);
    write_be32(out.data() + 9, child_number);
    std::copy(chain_code.begin(), chain_code.end(), out.begin() + 13);
    std::copy(public_key.begin(), public_key.end(), out.begin() + 45);
    return out;
}

std::string ExtendedPubKey::to_string() const { return base58check_encode(encode()); }

std::array<std::uint8_t, 4> ExtendedPubKey::fingerprint() const {
    const Hash160 id = hash160(public_key);
    return {id[0], id[1], id[2], id[3]};
}

Result<ExtendedPubKey, Bip32Error> ExtendedPubKey::derive_child(std::uint32_t index) const {
    if (index & kHardened) return fail(Bip32Error::HardenedDerivation);
    // Without this test depth + 1 would wrap to 0 in its one byte, and the child would pass for a
    // master key.
    if (depth == 0xff) return fail(Bip32Error::DepthOverflow);
    std::array<std::uint8_t, 37> data{};
    std::copy(public_key.begin(), public_key.end(), data.begin());
    write_be32(data.data() + 33, index);
    // The chain code is the HMAC key; the message is the 33-byte public key followed by the
    // big-endian index. Of the 64 bytes that result, the first 32 are the tweak added to the
    // parent point and the last 32 become the child's chain code.
    const auto i = hmac_sha512(chain_code, data);
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_parse(secp_context(), &point, public_key.data(), public_key.size()))
        return fail(Bip32Error::InvalidPublicKey);
    // Fails when the tweak is not below the group order or the sum is the point at infinity.
    if (!secp256k1_ec_pubkey_tweak_add(secp_context(), &point, i.data())) return fail(Bip32Error::InvalidChild);
    ExtendedPubKey child;
    child.version = version;
    child.depth = static_cast<std::uint8_t>(depth + 1);
    child.parent_fingerprint = fingerprint();
    child.child_number = index;
    std::copy(i.begin() + 32, i.end(), child.chain_code.begin());
    // len goes in as the buffer size and comes back as the bytes written, 33 for a compressed
    // point.
    std::size_t len = child.public_key.size();
    secp256k1_ec_pubkey_serialize(secp_context(), child.public_key.data(), &len, &point, SECP256K1_EC_COMPRESSED);
    return child;
}

// An empty path returns a copy of this key. The first step that fails ends the walk with its own
// error and no partial key. From a key at depth 3, the path m/0/5 gives depth 5 and child number
// 5.
Result<ExtendedPubKey, Bip32Error> ExtendedPubKey::derive(const DerivationPath& path) const {
    ExtendedPubKey key = *this;
    for (const std::uint32_t step : path.steps) {
        auto next = key.derive_child(step);
        if (!next) return next;
        key = std::move(*next);
    }
    return key;
}

}  // namespace tarvenix::bitcoin
