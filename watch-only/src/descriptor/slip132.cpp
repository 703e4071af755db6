/*
 * Turns an extended public key, whatever accepted prefix it carries, into an output descriptor
 * ending in a wildcard child. Both public functions first pass through decode_and_classify, which
 * undoes the base58check text, looks up the four-byte version and refuses multisig and private
 * keys. The matched table entry then supplies either the prefix to report or the network and
 * script form of the descriptor.
 */
#include "watch_only/descriptor/slip132.hpp"

#include <algorithm>

namespace tarvenix::watch_only::descriptor {
namespace {

constexpr std::uint32_t kXpub = 0x0488b21e;
constexpr std::uint32_t kTpub = 0x043587cf;

struct Decoded {
    Bytes payload;
    // Describes the key as it was given, and still does after the payload's first four bytes have
    // been overwritten.
    const bitcoin::ExtendedKeyVersion* version;
};

Result<Decoded, Slip132Error> decode_and_classify(std::string_view key) {
    auto payload = bitcoin::base58check_decode(key, bitcoin::kExtendedKeySize);
    if (!payload) return fail(Slip132Error::base58(payload.error()));
    // The version is read by indexing bytes 0 to 3, so a shorter payload has to stop here.
    if (payload->size() < 4) return fail(Slip132Error::bip32(bitcoin::Bip32Error::InvalidLength));
    const std::uint32_t version = static_cast<std::uint32_t>((*payload)[0]) << 24 |
                                  static_cast<std::uint32_t>((*payload)[1]) << 16 |
                                  static_cast<std::uint32_t>((*payload)[2]) << 8 | (*payload)[3];
    const auto* v = bitcoin::find_extended_key_version(version);
    if (v == nullptr) return fail(Slip132Error(Slip132Error::Kind::UnknownSlip32Prefix));
    // Multisig versions are refused as such, private or not.
    if (v->hint == bitcoin::ScriptHint::NestedSegwitMultisig || v->hint == bitcoin::ScriptHint::NativeSegwitMultisig)
        return fail(Slip132Error(Slip132Error::Kind::XpubMultisigUnsupported));
    if (v->is_private) return fail(Slip132Error(Slip132Error::Kind::XprivUnsupported));
    return Decoded{std::move(*payload), v};
}

}  // namespace

std::string Slip132Error::to_string() const {
    switch (kind_) {
        case Kind::Bip32: return "BIP32 error: " + detail_;
        case Kind::Base58: return "Base58 error: " + detail_;
        case Kind::UnknownSlip32Prefix: return "Unknown SLIP-132 prefix";
        case Kind::XprivUnsupported: return "Extended private keys are unsupported";
        case Kind::XpubMultisigUnsupported:
            return "Extended public keys for multisig are unsupported. Use descriptors instead";
    }
    return {};
}

Result<std::uint32_t, Slip132Error> extract_slip132_prefix(std::string_view key) {
    TVX_TRY(decoded, decode_and_classify(key));
    return decoded.version->version;
}

Result<std::string, Slip132Error> generate_descriptor_from_xpub(std::string_view key, std::int32_t change_index) {
    TVX_TRY(decoded, decode_and_classify(key));
    const std::uint32_t written = decoded.version->network == bitcoin::KeyNetwork::Mainnet ? kXpub : kTpub;
    // Writes the version most significant byte first: kXpub gives 04, 88, b2, 1e for the shifts
    // 24, 16, 8 and 0. The rest of the payload stays as decoded.
    for (int i = 0; i < 4; ++i) decoded.payload[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(written >> (24 - 8 * i));
    auto xpub = bitcoin::ExtendedPubKey::decode(decoded.payload);
    if (!xpub) return fail(Slip132Error::bip32(xpub.error()));
    const std::string body = xpub->to_string() + "/" + std::to_string(change_index) + "/*";
    switch (decoded.version->hint) {
        case bitcoin::ScriptHint::NestedSegwit: return "sh(wpkh(" + body + "))";
        case bitcoin::ScriptHint::NativeSegwit: return "wpkh(" + body + ")";
        // Takes each hint that names no segwit form; the multisig hints were already refused while
        // classifying.
        default: return "pkh(" + body + ")";
    }
}

}  // namespace tarvenix::watch_only::descriptor
