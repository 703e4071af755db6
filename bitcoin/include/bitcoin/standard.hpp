// Standard output script templates: recognising them and building them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "bitcoin/hash.hpp"
#include "bitcoin/script.hpp"

namespace tarvenix::bitcoin {

enum class ScriptType : std::uint8_t {
    NonStandard,
    PubKey,               // <33 or 65-byte key> OP_CHECKSIG
    PubKeyHash,           // OP_DUP OP_HASH160 <20> OP_EQUALVERIFY OP_CHECKSIG
    ScriptHash,           // OP_HASH160 <20> OP_EQUAL
    Multisig,             // m <keys...> n OP_CHECKMULTISIG
    NullData,             // OP_RETURN followed by pushes only
    WitnessV0KeyHash,     // 0 <20>
    WitnessV0ScriptHash,  // 0 <32>
    WitnessV1Taproot,     // 1 <32>
    Anchor,               // 1 <4e73>: pay-to-anchor
    WitnessUnknown,       // any other version 1..16 program
};

// Core's names for the script types ("pubkeyhash", "witness_v0_keyhash", ...).
const char* to_string(ScriptType t);

enum class StandardError : std::uint8_t {
    InvalidPublicKeySize,
    InvalidMultisigThreshold,
    TooManyMultisigKeys,
    InvalidWitnessVersion,
    InvalidWitnessProgramSize,
};

const char* to_string(StandardError e);

inline constexpr std::size_t kMaxMultisigKeys = 20;

struct WitnessProgram {
    int version = 0;   // 0..16
    ByteSpan program;  // 2..40 bytes, a view into the script
};

struct MultisigTemplate {
    int required = 0;
    std::vector<ByteSpan> keys;  // views into the script
};

// A public key of a plausible size for its first byte: 33 bytes after 02/03, 65 after
// 04/06/07 (the point itself is not checked).
bool is_valid_public_key_size(ByteSpan key);

// BIP141 witness program: a version push (OP_0, OP_1..OP_16) and one direct push of 2..40 bytes.
std::optional<WitnessProgram> match_witness_program(ByteSpan script);
std::optional<ByteSpan> match_pay_to_pubkey(ByteSpan script);
std::optional<Hash160> match_pay_to_pubkey_hash(ByteSpan script);
std::optional<Hash160> match_pay_to_script_hash(ByteSpan script);
// Key counts and thresholds 1..16 as OP_1..OP_16, 17..20 as minimal number pushes.
std::optional<MultisigTemplate> match_multisig(ByteSpan script);
bool is_null_data(ByteSpan script);

ScriptType classify(ByteSpan script);

Result<Script, StandardError> pay_to_pubkey(ByteSpan key);
Script pay_to_pubkey_hash(const Hash160& hash);
Script pay_to_script_hash(const Hash160& hash);
Script pay_to_witness_pubkey_hash(const Hash160& hash);
Script pay_to_witness_script_hash(const Digest32& hash);
Script pay_to_taproot(const Digest32& output_key);  // x-only key
Result<Script, StandardError> witness_program_script(int version, ByteSpan program);
// OP_RETURN followed by one push of `data` (none when empty).
Script null_data(ByteSpan data);
Result<Script, StandardError> multisig(int required, std::span<const ByteSpan> keys);

}  // namespace tarvenix::bitcoin
