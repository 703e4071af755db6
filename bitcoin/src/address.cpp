/*
 * Turns address text into output scripts and scripts back into address text, using one set of
 * version bytes and hrp per group of networks. Decoding picks a single path from the start of the
 * text: Bech32 when it begins with the network's hrp, Base58Check otherwise, and a failure on one
 * path never falls back to the other. Both paths end in the script builders of standard.hpp, and
 * encoding runs the matchers of the same header in turn. Lower-level errors are mapped to
 * AddressError on the way out.
 */
#include "bitcoin/address.hpp"

#include <algorithm>

#include "bitcoin/base58.hpp"
#include "bitcoin/bech32.hpp"
#include "bitcoin/standard.hpp"

namespace tarvenix::bitcoin {
namespace {

constexpr AddressPrefixes kMain{0x00, 0x05, "bc"};
constexpr AddressPrefixes kTest{0x6f, 0xc4, "tb"};
// Regtest shares both version bytes with the test networks, so a Base58 address cannot tell them
// apart; only the hrp does.
constexpr AddressPrefixes kRegtest{0x6f, 0xc4, "bcrt"};

// Largest Base58 text worth decoding without a checksum to tell a bad checksum from garbage.
constexpr std::size_t kMaxBase58Probe = 100;

// Folds the case of the text alone, so hrp must be lower case: "BC1Q" matches "bc". Text shorter
// than hrp is refused before the comparison could read past its end.
bool starts_with_hrp(std::string_view text, std::string_view hrp) {
    if (text.size() < hrp.size()) return false;
    return std::equal(hrp.begin(), hrp.end(), text.begin(), [](char h, char c) {
        return h == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    });
}

// Maps what segwit_from_bech32 reports. WrongVariant is handled by the caller, which knows the
// version, and would end up as InvalidBech32 here.
AddressError segwit_error(Bech32Error e) {
    switch (e) {
        case Bech32Error::EmptyData: return AddressError::EmptyBech32Data;
        case Bech32Error::InvalidV0ProgramLength: return AddressError::InvalidV0ProgramSize;
        case Bech32Error::InvalidWitnessVersion: return AddressError::InvalidWitnessVersion;
        case Bech32Error::InvalidProgramLength: return AddressError::InvalidProgramSize;
        case Bech32Error::InvalidPadding: return AddressError::InvalidPadding;
        default: return AddressError::InvalidBech32;
    }
}

Result<Script, AddressError> decode_base58(std::string_view text, const AddressPrefixes& p) {
    // 21 is the version byte plus a 20-byte hash. A longer payload already fails here, so the
    // length check further down catches only shorter ones.
    auto data = base58check_decode(text, 21);
    if (!data) {
        // Decoding again without the checksum separates text that is Base58 at all from garbage. A
        // payload that is too long also lands here, so InvalidBase58Checksum covers length errors
        // as well.
        if (base58_decode(text, kMaxBase58Probe)) return fail(AddressError::InvalidBase58Checksum);
        return fail(AddressError::InvalidEncoding);
    }
    // The prefix is judged before the length, so a short payload with an unknown first byte
    // reports the prefix. The empty test must come first because front() needs a byte.
    if (data->empty() || (data->front() != p.pubkey_hash && data->front() != p.script_hash))
        return fail(AddressError::UnknownBase58Prefix);
    if (data->size() != 21) return fail(AddressError::InvalidBase58Length);
    Hash160 hash;
    std::copy(data->begin() + 1, data->end(), hash.begin());
    return data->front() == p.pubkey_hash ? pay_to_pubkey_hash(hash) : pay_to_script_hash(hash);
}

Result<Script, AddressError> decode_segwit(std::string_view text, const AddressPrefixes& p) {
    auto decoded = bech32_decode(text);
    if (!decoded) return fail(AddressError::InvalidBech32);
    if (decoded->values.empty()) return fail(AddressError::EmptyBech32Data);
    // The caller compared only the start of the text. With mainnet prefixes, "bcrt1..." gets this
    // far and is refused here because its whole hrp is "bcrt".
    if (decoded->hrp != p.hrp) return fail(AddressError::WrongHrp);
    // Read now because the values are moved away on the next line.
    const bool v0 = decoded->values[0] == 0;
    auto segwit = segwit_from_bech32(std::move(*decoded));
    if (!segwit) {
        if (segwit.error() == Bech32Error::WrongVariant)
            return fail(v0 ? AddressError::V0RequiresBech32 : AddressError::V1RequiresBech32m);
        return fail(segwit_error(segwit.error()));
    }
    // Dereferenced without a test: segwit_from_bech32 has already limited the version to 0..16 and
    // the program to 2..40 bytes.
    return *witness_program_script(segwit->version, segwit->program);
}

Result<Script, AddressError> decode_with(std::string_view text, const AddressPrefixes& p) {
    // Text starting with this network's hrp is Bech32 or nothing; any other is Base58 or nothing.
    if (starts_with_hrp(text, p.hrp)) return decode_segwit(text, p);
    return decode_base58(text, p);
}

}  // namespace

const char* to_string(AddressError e) {
    switch (e) {
        case AddressError::InvalidEncoding: return "Invalid or unsupported Segwit (Bech32) or Base58 encoding.";
        case AddressError::InvalidBase58Checksum: return "Invalid checksum or length of Base58 address (P2PKH or P2SH)";
        case AddressError::InvalidBase58Length: return "Invalid length for Base58 address (P2PKH or P2SH)";
        case AddressError::UnknownBase58Prefix: return "Invalid or unsupported Base58-encoded address.";
        case AddressError::WrongHrp: return "Invalid or unsupported prefix for Segwit (Bech32) address";
        case AddressError::InvalidBech32: return "Invalid Bech32 string";
        case AddressError::EmptyBech32Data: return "Empty Bech32 data section";
        case AddressError::V0RequiresBech32: return "Version 0 witness address must use Bech32 checksum";
        case AddressError::V1RequiresBech32m: return "Version 1+ witness address must use Bech32m checksum";
        case AddressError::InvalidV0ProgramSize: return "Invalid Bech32 v0 address program size, per BIP141";
        case AddressError::InvalidWitnessVersion: return "Invalid Bech32 address witness version";
        case AddressError::InvalidProgramSize: return "Invalid Bech32 address program size";
        case AddressError::InvalidPadding: return "Invalid padding in Bech32 data section";
        case AddressError::NoAddressForm: return "Script has no address form";
    }
    return "unknown address error";
}

const AddressPrefixes& address_prefixes(Network n) {
    switch (n) {
        case Network::Bitcoin: return kMain;
        case Network::Testnet:
        case Network::Testnet4:
        case Network::Signet: return kTest;
        case Network::Regtest: return kRegtest;
    }
    return kMain;
}

Result<Script, AddressError> decode_address(std::string_view text, Network network) {
    return decode_with(text, address_prefixes(network));
}

Result<Script, AddressError> decode_address_any_network(std::string_view text) {
    // Regtest first: its hrp "bcrt" also starts with mainnet's "bc".
    const AddressPrefixes* order[] = {&kRegtest, &kMain, &kTest};
    // The error of a network whose hrp matches wins over the first error seen. For "bc1..." with a
    // bad checksum, regtest tries Base58 and gives an unhelpful error, then mainnet supplies
    // InvalidBech32. For "bcrt1..." with bad padding, regtest's InvalidPadding is kept and
    // mainnet's later WrongHrp is ignored.
    std::optional<AddressError> first_error;
    std::optional<AddressError> bech32_error;
    for (const AddressPrefixes* p : order) {
        auto script = decode_with(text, *p);
        if (script) return script;
        if (!first_error) first_error = script.error();
        if (!bech32_error && starts_with_hrp(text, p->hrp)) bech32_error = script.error();
    }
    // Reaching this point means every attempt failed, so first_error is set.
    return fail(bech32_error.value_or(*first_error));
}

Result<std::string, AddressError> encode_address(ByteSpan script, Network network) {
    const AddressPrefixes& p = address_prefixes(network);
    const auto base58 = [](std::uint8_t version, const Hash160& hash) {
        Bytes payload{version};
        payload.insert(payload.end(), hash.begin(), hash.end());
        return base58check_encode(payload);
    };
    if (const auto h = match_pay_to_pubkey_hash(script)) return base58(p.pubkey_hash, *h);
    if (const auto h = match_pay_to_script_hash(script)) return base58(p.script_hash, *h);
    // Covers all witness versions, including the two-byte anchor program. A version 0 program that
    // is neither 20 nor 32 bytes matches but is refused by segwit_encode, and so has no address
    // form.
    if (const auto w = match_witness_program(script)) {
        auto text = segwit_encode(p.hrp, w->version, w->program);
        if (text) return std::move(*text);
    }
    return fail(AddressError::NoAddressForm);
}

}  // namespace tarvenix::bitcoin
