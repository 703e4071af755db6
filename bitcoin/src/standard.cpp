/*
 * Recognizes and builds the standard output scripts. The match functions compare raw bytes with
 * one template and return the hash, key or program inside it; classify tries them in turn and
 * reduces the outcome to a ScriptType. The builders produce the same templates from their parts
 * and return an error where the input could break the form.
 */
#include "bitcoin/standard.hpp"

#include <algorithm>

namespace tarvenix::bitcoin {
namespace {

constexpr std::size_t kMinWitnessProgram = 2;
constexpr std::size_t kMaxWitnessProgram = 40;

// The span must not be longer than the hash, since the copy has no bound of its own; callers pass
// exactly 20 bytes.
Hash160 copy_hash160(ByteSpan s) {
    Hash160 h;
    std::copy(s.begin(), s.end(), h.begin());
    return h;
}

// A multisig count: OP_1..OP_16, or the minimal push of a number up to kMaxMultisigKeys
// (only 17..20 qualify, as smaller values have an opcode of their own).
std::optional<int> multisig_count(const Instruction& ins) {
    // OP_0 also has a small integer value, so the test for at least 1 keeps a zero count out.
    if (auto v = small_int_value(ins.opcode); v && *v >= 1) return *v;
    // Opcode 1 is a direct push of one byte, which ensures that push[0] exists. A count of 17 is
    // the bytes 01 11.
    if (ins.opcode == 1 && ins.push[0] >= 17 && ins.push[0] <= kMaxMultisigKeys) return ins.push[0];
    return std::nullopt;
}

}  // namespace

const char* to_string(ScriptType t) {
    switch (t) {
        case ScriptType::NonStandard: return "nonstandard";
        case ScriptType::PubKey: return "pubkey";
        case ScriptType::PubKeyHash: return "pubkeyhash";
        case ScriptType::ScriptHash: return "scripthash";
        case ScriptType::Multisig: return "multisig";
        case ScriptType::NullData: return "nulldata";
        case ScriptType::WitnessV0KeyHash: return "witness_v0_keyhash";
        case ScriptType::WitnessV0ScriptHash: return "witness_v0_scripthash";
        case ScriptType::WitnessV1Taproot: return "witness_v1_taproot";
        case ScriptType::Anchor: return "anchor";
        case ScriptType::WitnessUnknown: return "witness_unknown";
    }
    return "nonstandard";
}

const char* to_string(StandardError e) {
    switch (e) {
        case StandardError::InvalidPublicKeySize: return "public key has an invalid size for its prefix";
        case StandardError::InvalidMultisigThreshold:
            return "multisig threshold must be between 1 and the number of keys";
        case StandardError::TooManyMultisigKeys: return "multisig takes 1 to 20 keys";
        case StandardError::InvalidWitnessVersion: return "witness version must be between 0 and 16";
        case StandardError::InvalidWitnessProgramSize:
            return "witness program must be 2 to 40 bytes (20 or 32 for version 0)";
    }
    return "unknown standard script error";
}

// The prefix decides the size: 33 bytes for 02 and 03, 65 for 04, 06 and 07. Whether the bytes are
// a point on the curve is not tested.
bool is_valid_public_key_size(ByteSpan key) {
    if (key.empty()) return false;
    switch (key[0]) {
        case 0x02:
        case 0x03: return key.size() == 33;
        case 0x04:
        case 0x06:
        case 0x07: return key.size() == 65;
        default: return false;
    }
}

std::optional<WitnessProgram> match_witness_program(ByteSpan s) {
    // Two extra bytes hold the version opcode and the length, so the script is 4 to 42 bytes long.
    if (s.size() < kMinWitnessProgram + 2 || s.size() > kMaxWitnessProgram + 2) return std::nullopt;
    const auto version = small_int_value(s[0]);
    // The single push must fill the rest of the script exactly: with a length byte of 20, the
    // script has to be 22 bytes.
    if (!version || s[1] + 2u != s.size()) return std::nullopt;
    return WitnessProgram{*version, s.subspan(2)};
}

std::optional<ByteSpan> match_pay_to_pubkey(ByteSpan s) {
    // The first byte is the push length; adding itself and OP_CHECKSIG must give the script size,
    // so 33 needs 35 bytes.
    if (s.size() < 2 || s.back() != OP_CHECKSIG || s[0] + 2u != s.size()) return std::nullopt;
    const ByteSpan key = s.subspan(1, s[0]);
    if (!is_valid_public_key_size(key)) return std::nullopt;
    // This is a view into s and is valid only as long as the script bytes are.
    return key;
}

std::optional<Hash160> match_pay_to_pubkey_hash(ByteSpan s) {
    // The size is tested first, which makes the fixed indexes up to 24 valid.
    if (s.size() != 25 || s[0] != OP_DUP || s[1] != OP_HASH160 || s[2] != 20 || s[23] != OP_EQUALVERIFY ||
        s[24] != OP_CHECKSIG)
        return std::nullopt;
    return copy_hash160(s.subspan(3, 20));
}

std::optional<Hash160> match_pay_to_script_hash(ByteSpan s) {
    if (s.size() != 23 || s[0] != OP_HASH160 || s[1] != 20 || s[22] != OP_EQUAL) return std::nullopt;
    return copy_hash160(s.subspan(2, 20));
}

// Parses the threshold, the keys, the key count and the final opcode in that order, and rejects
// the script at the first deviation.
std::optional<MultisigTemplate> match_multisig(ByteSpan s) {
    if (s.empty() || s.back() != OP_CHECKMULTISIG) return std::nullopt;
    ScriptIterator it(s);
    Instruction ins;
    if (!it.next(ins)) return std::nullopt;
    const auto required = multisig_count(ins);
    if (!required) return std::nullopt;
    MultisigTemplate out{*required, {}};
    bool more = it.next(ins);
    // Stops at the first instruction that isn't a key, which leaves the key count in ins. A count
    // pushed as one byte also ends the loop, as no key has that size.
    while (more && ins.is_push() && is_valid_public_key_size(ins.push)) {
        out.keys.push_back(ins.push);
        more = it.next(ins);
    }
    // The script ended or was cut short before a key count appeared.
    if (!more) return std::nullopt;
    const auto count = multisig_count(ins);
    // The stated count must equal the keys found and must not be below the threshold.
    if (!count || *count < out.required || out.keys.size() != static_cast<std::size_t>(*count)) return std::nullopt;
    // Only OP_CHECKMULTISIG may follow.
    if (it.position() + 1 != s.size()) return std::nullopt;
    return out;
}

// After OP_RETURN only opcodes up to OP_16 may follow, that is pushes and small constants; a bare
// OP_RETURN qualifies too.
bool is_null_data(ByteSpan s) {
    if (s.empty() || s[0] != OP_RETURN) return false;
    ScriptIterator it(s.subspan(1));
    Instruction ins;
    while (it.next(ins))
        if (ins.opcode > OP_16) return false;
    // The loop also ends on a truncated push, which must not pass as null data.
    return !it.failed();
}

ScriptType classify(ByteSpan s) {
    if (match_pay_to_script_hash(s)) return ScriptType::ScriptHash;
    // A witness match is final: version 0 with a size other than 20 or 32 is nonstandard, and none
    // of the later templates is tried.
    if (const auto w = match_witness_program(s)) {
        if (w->version == 0) {
            if (w->program.size() == 20) return ScriptType::WitnessV0KeyHash;
            if (w->program.size() == 32) return ScriptType::WitnessV0ScriptHash;
            return ScriptType::NonStandard;
        }
        if (w->version == 1 && w->program.size() == 32) return ScriptType::WitnessV1Taproot;
        // A two-byte version 1 program counts as an anchor for this one value only; other
        // unassigned programs fall through to WitnessUnknown.
        if (w->version == 1 && w->program.size() == 2 && w->program[0] == 0x4e && w->program[1] == 0x73)
            return ScriptType::Anchor;
        return ScriptType::WitnessUnknown;
    }
    if (is_null_data(s)) return ScriptType::NullData;
    if (match_pay_to_pubkey(s)) return ScriptType::PubKey;
    if (match_pay_to_pubkey_hash(s)) return ScriptType::PubKeyHash;
    if (match_multisig(s)) return ScriptType::Multisig;
    return ScriptType::NonStandard;
}

Result<Script, StandardError> pay_to_pubkey(ByteSpan key) {
    if (!is_valid_public_key_size(key)) return fail(StandardError::InvalidPublicKeySize);
    Script s;
    s.push(key).op(OP_CHECKSIG);
    return s;
}

Script pay_to_pubkey_hash(const Hash160& hash) {
    Script s;
    s.op(OP_DUP).op(OP_HASH160).push(hash).op(OP_EQUALVERIFY).op(OP_CHECKSIG);
    return s;
}

Script pay_to_script_hash(const Hash160& hash) {
    Script s;
    s.op(OP_HASH160).push(hash).op(OP_EQUAL);
    return s;
}

// Dereferencing without a check is valid in these three builders because the versions are fixed
// and the hash sizes, 20 or 32 bytes, are accepted for them.
Script pay_to_witness_pubkey_hash(const Hash160& hash) { return *witness_program_script(0, hash); }
Script pay_to_witness_script_hash(const Digest32& hash) { return *witness_program_script(0, hash); }
Script pay_to_taproot(const Digest32& output_key) { return *witness_program_script(1, output_key); }

Result<Script, StandardError> witness_program_script(int version, ByteSpan program) {
    if (version < 0 || version > 16) return fail(StandardError::InvalidWitnessVersion);
    // Version 0 is limited to the two defined sizes; later versions may use any from 2 to 40. At
    // these lengths push emits a single length byte, which match_witness_program relies on.
    if (program.size() < kMinWitnessProgram || program.size() > kMaxWitnessProgram ||
        (version == 0 && program.size() != 20 && program.size() != 32))
        return fail(StandardError::InvalidWitnessProgramSize);
    Script s;
    s.op(small_int_opcode(version)).push(program);
    return s;
}

Script null_data(ByteSpan data) {
    Script s;
    s.op(OP_RETURN);
    // Empty data leaves a bare OP_RETURN instead of adding an empty push.
    if (!data.empty()) s.push(data);
    return s;
}

Result<Script, StandardError> multisig(int required, std::span<const ByteSpan> keys) {
    if (keys.empty() || keys.size() > kMaxMultisigKeys) return fail(StandardError::TooManyMultisigKeys);
    // The sign is tested first, since a negative threshold cast to size_t would become a huge
    // number.
    if (required < 1 || static_cast<std::size_t>(required) > keys.size())
        return fail(StandardError::InvalidMultisigThreshold);
    Script s;
    // Values up to 16 become one opcode, while 17 to 20 become a one-byte push; multisig_count
    // accepts both forms.
    s.push_int(required);
    for (const ByteSpan key : keys) {
        // A bad key drops the partly built script. Keys are written in the order given, and a
        // different order gives a different script.
        if (!is_valid_public_key_size(key)) return fail(StandardError::InvalidPublicKeySize);
        s.push(key);
    }
    s.push_int(static_cast<std::int64_t>(keys.size())).op(OP_CHECKMULTISIG);
    return s;
}

}  // namespace tarvenix::bitcoin
