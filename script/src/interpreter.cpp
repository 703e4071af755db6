/*
 * Decides whether a transaction input may spend an output by running its scripts on a stack
 * machine. verify_script runs the signature script and the output's script on one stack, then, as
 * flags and script shape demand, a P2SH redeem script or a witness program. verify_witness_program
 * chooses script and signature version and goes through execute_witness_script back into
 * eval_script, the one interpreter loop. Whatever depends on the transaction is asked of the
 * SignatureChecker, while ExecutionData carries the leaf hash, code separator position and
 * signature budget between the steps.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "script/interpreter.hpp"

#include <openssl/sha.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <algorithm>

#include "bitcoin/hash.hpp"
#include "bitcoin/script.hpp"
#include "bitcoin/script_asm.hpp"
#include "bitcoin/secp256k1_context.hpp"
#include "bitcoin/standard.hpp"
#include "script/der.hpp"

namespace tarvenix::script {

using namespace bitcoin;  // opcodes
using bitcoin::uint256;

namespace {

constexpr std::uint32_t kSequenceFinal = 0xffffffff;
// Bit 31 switches the relative lock off, bit 22 selects time units instead of blocks, and the low
// 16 bits hold the amount, as BIP68 lays it out. The constants are signed 64-bit values so that
// they combine with script numbers without truncation.
constexpr std::int64_t kSequenceDisableFlag = 1LL << 31;
constexpr std::int64_t kSequenceTypeFlag = 1LL << 22;
constexpr std::int64_t kSequenceMask = 0x0000ffff;
constexpr std::uint8_t kAnnexTag = 0x50;
// The lowest bit of the control byte is the parity of the output key and not part of the version:
// 0xc1 masked gives 0xc0, a tapscript leaf with an odd key.
constexpr std::uint8_t kTaprootLeafMask = 0xfe;
constexpr std::uint8_t kTaprootLeafTapscript = 0xc0;
constexpr std::size_t kControlBaseSize = 33;
constexpr std::size_t kControlNodeSize = 32;
constexpr std::size_t kControlMaxSize = kControlBaseSize + kControlNodeSize * 128;

// Execution state of nested IF blocks, kept as a count and the depth of the first false
// branch so that deep nesting costs O(1) per opcode.
class ConditionStack {
public:
    bool empty() const { return size_ == 0; }
    bool all_true() const { return first_false_ == kNone; }
    // Only the outermost false is recorded. After pushing true, false, true the size is 3 and
    // first_false_ is 1, so the inner true cannot switch execution back on.
    void push(bool v) {
        if (first_false_ == kNone && !v) first_false_ = size_;
        ++size_;
    }
    // Callers must check empty() first, since size_ is unsigned and would wrap. Popping the level
    // at first_false_ leaves only true levels, because nothing below it was false.
    void pop() {
        --size_;
        if (first_false_ == size_) first_false_ = kNone;
    }
    // Needs a non-empty stack as well. When an outer level is already false, the flip is skipped:
    // the top's value cannot matter before the outer block closes, and it is popped by then. With
    // true, false, true open, an ELSE changes nothing; after the inner ENDIF, the next ELSE sets
    // first_false_ back to kNone.
    void toggle_top() {
        if (first_false_ == kNone)
            first_false_ = size_ - 1;
        else if (first_false_ == size_ - 1)
            first_false_ = kNone;
    }

private:
    static constexpr std::uint32_t kNone = 0xffffffff;
    std::uint32_t size_ = 0;
    std::uint32_t first_false_ = kNone;
};

const Bytes kFalse;
const Bytes kTrue{1};

// eval_script rejects these even in a branch that is not taken. A tapscript holding one never gets
// that far, since is_op_success covers them all.
bool is_disabled(std::uint8_t op) {
    switch (op) {
        case OP_CAT: case OP_SUBSTR: case OP_LEFT: case OP_RIGHT: case OP_INVERT: case OP_AND: case OP_OR:
        case OP_XOR: case OP_2MUL: case OP_2DIV: case OP_MUL: case OP_DIV: case OP_MOD: case OP_LSHIFT:
        case OP_RSHIFT:
            return true;
        default:
            return false;
    }
}

// The opcode numbers that BIP342 redefines to make a tapscript succeed outright. Giving one of
// them a meaning in tapscript requires taking its number out of here, or eval_script will never
// see it there.
bool is_op_success(std::uint8_t op) {
    return op == 80 || op == 98 || (op >= 126 && op <= 129) || (op >= 131 && op <= 134) ||
           (op >= 137 && op <= 138) || (op >= 141 && op <= 142) || (op >= 149 && op <= 153) ||
           (op >= 187 && op <= 254);
}

// Demands the shortest opcode for the data. The byte 0x05 should come from OP_5 and fails here, a
// 75-byte element needs opcode 75 itself, and one of 76 bytes needs OP_PUSHDATA1. The one-byte
// cases can fail outright because the caller passes opcodes up to OP_PUSHDATA4 only, so OP_1 to
// OP_16 never arrive here.
bool check_minimal_push(ByteSpan data, std::uint8_t opcode) {
    const std::size_t n = data.size();
    if (n == 0) return opcode == OP_0;
    if (n == 1 && data[0] >= 1 && data[0] <= 16) return false;  // OP_1..OP_16
    if (n == 1 && data[0] == 0x81) return false;                 // OP_1NEGATE
    if (n <= 75) return opcode == n;
    if (n <= 255) return opcode == OP_PUSHDATA1;
    if (n <= 65535) return opcode == OP_PUSHDATA2;
    return true;
}

bool is_compressed_or_uncompressed_pubkey(ByteSpan k) {
    if (k.size() < 33) return false;
    if (k[0] == 0x04) return k.size() == 65;
    if (k[0] == 0x02 || k[0] == 0x03) return k.size() == 33;
    return false;
}

bool is_compressed_pubkey(ByteSpan k) { return k.size() == 33 && (k[0] == 0x02 || k[0] == 0x03); }

// Works on the last byte with the ANYONECANPAY bit removed: 0x83 becomes 3 and passes, 0x84
// becomes 4 and fails. Zero fails too, as the default type exists for taproot only.
bool is_defined_hashtype(ByteSpan sig) {
    if (sig.empty()) return false;
    const int base = sig.back() & ~kSighashAnyoneCanPay;
    return base >= kSighashAll && base <= kSighashSingle;
}

bool check_signature_encoding(ByteSpan sig, std::uint32_t f, ScriptError& error) {
    // An empty signature is a valid way to fail a CHECK(MULTI)SIG.
    if (sig.empty()) return true;
    // Any of the three flags brings in the strict DER test, so the tests below work on a
    // well-formed signature. It takes the hash-type byte along, whereas is_low_s wants it cut off.
    if ((f & (flags::kDerSig | flags::kLowS | flags::kStrictEnc)) != 0 && !is_valid_signature_encoding(sig)) {
        error = ScriptError::SigDer;
        return false;
    }
    if ((f & flags::kLowS) != 0 && !is_low_s(sig.first(sig.size() - 1))) {
        error = ScriptError::SigHighS;
        return false;
    }
    if ((f & flags::kStrictEnc) != 0 && !is_defined_hashtype(sig)) {
        error = ScriptError::SigHashtype;
        return false;
    }
    return true;
}

bool check_pubkey_encoding(ByteSpan key, std::uint32_t f, SigVersion sv, ScriptError& error) {
    if ((f & flags::kStrictEnc) != 0 && !is_compressed_or_uncompressed_pubkey(key)) {
        error = ScriptError::PubkeyType;
        return false;
    }
    if ((f & flags::kWitnessPubkeyType) != 0 && sv == SigVersion::WitnessV0 && !is_compressed_pubkey(key)) {
        error = ScriptError::WitnessPubkeyType;
        return false;
    }
    return true;
}

// Callers compare these bytes with script bytes, to find a signature inside script code or to
// match a P2SH signature script, so a different push form here would change which spends are
// valid.
Bytes push_of(ByteSpan data) {
    Script s;
    s.push(data);
    return std::move(s.bytes());
}

// CHECKSIG outside tapscript. `code` is the script from the last OP_CODESEPARATOR on.
bool eval_checksig_pre_tapscript(ByteSpan sig, ByteSpan pubkey, ByteSpan code, std::uint32_t f,
                                 const SignatureChecker& checker, SigVersion sv, ScriptError& error,
                                 bool& success) {
    // code is only a view and may be pointed at this copy, so the copy has to live until the
    // signature check at the end.
    Bytes cleaned;
    if (sv == SigVersion::Base) {
        // Legacy signatures cannot sign themselves: they are removed from the script code.
        cleaned.assign(code.begin(), code.end());
        // Searches for the signature as a push, not as bare bytes. If nothing was removed, code
        // keeps viewing the original script. Witness version 0 skips this step, as BIP143 does not
        // remove signatures.
        if (find_and_delete(cleaned, push_of(sig)) > 0) {
            if (f & flags::kConstScriptCode) {
                error = ScriptError::SigFindAndDelete;
                return false;
            }
            code = cleaned;
        }
    }
    if (!check_signature_encoding(sig, f, error) || !check_pubkey_encoding(pubkey, f, sv, error)) return false;
    // A false result is not yet an error: success goes back to the opcode, which pushes it,
    // whereas the return value says whether the script may go on.
    success = checker.check_ecdsa_signature(sig, pubkey, code, sv);
    if (!success && (f & flags::kNullFail) && !sig.empty()) {
        error = ScriptError::SigNullFail;
        return false;
    }
    return true;
}

bool eval_checksig_tapscript(ByteSpan sig, ByteSpan pubkey, ExecutionData& exec, std::uint32_t f,
                             const SignatureChecker& checker, ScriptError& error, bool& success) {
    // Order matters for consensus: the budget is charged first, then the key type decides.
    success = !sig.empty();
    // Each signature that is not empty costs 50, whatever the key type. With 120 left, two are
    // paid for and the third ends the script at -30; an empty one is free.
    if (success) {
        exec.validation_weight_left -= kValidationWeightPerSigop;
        if (exec.validation_weight_left < 0) {
            error = ScriptError::TapscriptValidationWeight;
            return false;
        }
    }
    if (pubkey.empty()) {
        error = ScriptError::TapscriptEmptyPubkey;
        return false;
    }
    // With a 32-byte key a non-empty signature must verify or the script ends, while an empty one
    // skips the check and leaves success false. For other key lengths the signature is not
    // verified at all.
    if (pubkey.size() == 32) {
        if (success && !checker.check_schnorr_signature(sig, pubkey, SigVersion::Tapscript, exec, error)) return false;
    } else if (f & flags::kDiscourageUpgradablePubkeyType) {
        // Unknown key types succeed, reserved for future soft forks.
        error = ScriptError::DiscourageUpgradablePubkeyType;
        return false;
    }
    return true;
}

bool eval_checksig(ByteSpan sig, ByteSpan pubkey, ByteSpan code, ExecutionData& exec, std::uint32_t f,
                   const SignatureChecker& checker, SigVersion sv, ScriptError& error, bool& success) {
    if (sv == SigVersion::Tapscript) return eval_checksig_tapscript(sig, pubkey, exec, f, checker, error, success);
    return eval_checksig_pre_tapscript(sig, pubkey, code, f, checker, sv, error, success);
}

Bytes hash_op(std::uint8_t op, ByteSpan in) {
    switch (op) {
        case OP_RIPEMD160: {
            const auto h = ripemd160(in);
            return Bytes(h.begin(), h.end());
        }
        case OP_SHA1: {
            Bytes out(SHA_DIGEST_LENGTH);
            SHA1(in.data(), in.size(), out.data());
            return out;
        }
        case OP_SHA256: {
            const auto h = sha256(in);
            return Bytes(h.begin(), h.end());
        }
        case OP_HASH160: {
            const auto h = hash160(in);
            return Bytes(h.begin(), h.end());
        }
        default: {
            const auto h = sha256d(in);
            return Bytes(h.bytes.begin(), h.bytes.end());
        }
    }
}

}  // namespace

bool SignatureChecker::check_ecdsa_signature(ByteSpan, ByteSpan, ByteSpan, SigVersion) const { return false; }

bool SignatureChecker::check_schnorr_signature(ByteSpan, ByteSpan, SigVersion, ExecutionData&, ScriptError&) const {
    return false;
}

bool SignatureChecker::check_lock_time(const ScriptNum&) const { return false; }

bool SignatureChecker::check_sequence(const ScriptNum&) const { return false; }

bool TransactionSignatureChecker::verify_ecdsa(ByteSpan der_sig, ByteSpan pubkey, const uint256& sighash) const {
    const secp256k1_context* ctx = secp_context();
    secp256k1_pubkey key;
    if (!secp256k1_ec_pubkey_parse(ctx, &key, pubkey.data(), pubkey.size())) return false;
    secp256k1_ecdsa_signature sig;
    if (!parse_der_lax(der_sig, sig)) return false;
    // Consensus accepts high-S signatures; libsecp256k1 verifies only the lower form.
    secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
    return secp256k1_ecdsa_verify(ctx, &sig, sighash.data(), &key) == 1;
}

bool TransactionSignatureChecker::verify_schnorr(ByteSpan sig64, ByteSpan xonly, const uint256& sighash) const {
    const secp256k1_context* ctx = secp_context();
    secp256k1_xonly_pubkey key;
    // Reads 32 bytes for the key and 64 for the signature without being told their lengths, so
    // callers must check both. check_schnorr_signature trims the signature, and the key is either
    // a 32-byte program or a tapscript key tested for that size.
    if (!secp256k1_xonly_pubkey_parse(ctx, &key, xonly.data())) return false;
    return secp256k1_schnorrsig_verify(ctx, sig64.data(), sighash.data(), 32, &key) == 1;
}

bool TransactionSignatureChecker::check_ecdsa_signature(ByteSpan sig, ByteSpan pubkey, ByteSpan script_code,
                                                        SigVersion sv) const {
    if (!is_valid_public_key_size(pubkey)) return false;
    if (sig.empty()) return false;
    // The hash type is taken as it stands: undefined values are not rejected here, only by
    // check_signature_encoding under STRICTENC. Of the two digests, only the witness form receives
    // the amount.
    const std::int32_t hash_type = sig.back();
    const uint256 hash = sv == SigVersion::Base
                             ? legacy_signature_hash(script_code, tx_, input_, hash_type)
                             : segwit_v0_signature_hash(script_code, tx_, input_, hash_type, amount_, &txdata_);
    return verify_ecdsa(sig.first(sig.size() - 1), pubkey, hash);
}

bool TransactionSignatureChecker::check_schnorr_signature(ByteSpan sig, ByteSpan pubkey, SigVersion sv,
                                                          ExecutionData& exec, ScriptError& error) const {
    if (sig.size() != 64 && sig.size() != 65) {
        error = ScriptError::SchnorrSigSize;
        return false;
    }
    std::uint8_t hash_type = kSighashDefault;
    if (sig.size() == 65) {
        hash_type = sig.back();
        // An explicit default hash type would make a second valid encoding.
        if (hash_type == kSighashDefault) {
            error = ScriptError::SchnorrSigHashtype;
            return false;
        }
        sig = sig.first(64);
    }
    // exec goes along because the digest covers the annex and, for tapscript, the leaf hash and
    // code separator position. An empty result can also mean a SINGLE without its output or
    // missing spent outputs, yet it is reported as a hash-type error.
    const auto hash = taproot_signature_hash(exec, tx_, input_, hash_type, sv, txdata_);
    if (!hash) {
        error = ScriptError::SchnorrSigHashtype;
        return false;
    }
    if (!verify_schnorr(sig, pubkey, *hash)) {
        error = ScriptError::SchnorrSig;
        return false;
    }
    return true;
}

bool TransactionSignatureChecker::check_lock_time(const ScriptNum& lock_time) const {
    // Height and time lock times cannot be compared with each other.
    const std::int64_t tx_lock = tx_.lock_time;
    const std::int64_t n = lock_time.value();
    // Values below 500,000,000 are block heights, the rest are times. With a transaction lock of
    // 800,000 a script asking for 700,000 passes, one asking for 900,000 fails the next test, and
    // one asking for 1,700,000,000 fails here because the kinds differ.
    if (!((tx_lock < kLocktimeThreshold && n < kLocktimeThreshold) ||
          (tx_lock >= kLocktimeThreshold && n >= kLocktimeThreshold)))
        return false;
    if (n > tx_lock) return false;
    // A final input would make the transaction's lock time ineffective.
    return tx_.inputs[input_].sequence != kSequenceFinal;
}

bool TransactionSignatureChecker::check_sequence(const ScriptNum& sequence) const {
    const std::int64_t tx_sequence = tx_.inputs[input_].sequence;
    // The cast turns a negative version into a large number, so it counts as 2 or more. Below 2,
    // relative locks have no effect and the opcode cannot be satisfied.
    if (static_cast<std::uint32_t>(tx_.version) < 2) return false;
    if (tx_sequence & kSequenceDisableFlag) return false;
    // Bits outside the type flag and the 16-bit amount are ignored on both sides. An input
    // sequence of 10 satisfies a demand of 8 but not one of 0x400008, whose type bit asks for time
    // units.
    constexpr std::int64_t mask = kSequenceTypeFlag | kSequenceMask;
    const std::int64_t tx_masked = tx_sequence & mask;
    const std::int64_t n_masked = sequence.value() & mask;
    if (!((tx_masked < kSequenceTypeFlag && n_masked < kSequenceTypeFlag) ||
          (tx_masked >= kSequenceTypeFlag && n_masked >= kSequenceTypeFlag)))
        return false;
    return n_masked <= tx_masked;
}

// The bound OP_16 admits the data pushes and small numbers and also the reserved opcode 0x50,
// which counts as a push here. The final test is needed because next() also stops at a push that
// runs past the end.
bool is_push_only(ByteSpan script) {
    ScriptIterator it(script);
    Instruction op;
    while (it.next(op))
        if (op.opcode > OP_16) return false;
    return !it.failed();
}

// Copies the stretches between matches and looks for the pattern only where an instruction starts.
// Bytes inside the data of a push are therefore left alone, even if they equal the pattern.
std::size_t find_and_delete(Bytes& script, ByteSpan pattern) {
    if (pattern.empty()) return 0;
    std::size_t found = 0;
    Bytes result;
    const ByteSpan s = script;
    std::size_t pc = 0, kept_from = 0;
    ScriptIterator reader(s);
    Instruction op;
    bool more = true;
    while (more) {
        result.insert(result.end(), s.begin() + static_cast<std::ptrdiff_t>(kept_from),
                      s.begin() + static_cast<std::ptrdiff_t>(pc));
        // Repeats so that adjacent copies go together: with pattern P, the script P P X yields X
        // and a count of 2. The size comparison keeps std::equal inside the script.
        while (s.size() - pc >= pattern.size() && std::equal(pattern.begin(), pattern.end(), s.begin() + static_cast<std::ptrdiff_t>(pc))) {
            pc += pattern.size();
            ++found;
        }
        kept_from = pc;
        // A fresh iterator starts at pc, because the matches may have skipped bytes that the old
        // one never read. Its position is relative to pc, hence the addition below.
        reader = ScriptIterator(s.subspan(pc));
        more = reader.next(op);
        pc += reader.position();
    }
    // Without a match the script is left as it was. Otherwise the tail is kept even if it does not
    // parse as an instruction, and script is replaced last, since s views its bytes.
    if (found > 0) {
        result.insert(result.end(), s.begin() + static_cast<std::ptrdiff_t>(kept_from), s.end());
        script = std::move(result);
    }
    return found;
}

bool eval_script(Stack& stack, ByteSpan script, std::uint32_t f, const SignatureChecker& checker,
                 SigVersion sv, ExecutionData& exec, ScriptError& error) {
    auto fail = [&error](ScriptError e) {
        error = e;
        return false;
    };
    // A failure that names no rule of its own (a checker without a transaction) stays unknown.
    error = ScriptError::UnknownError;
    const bool legacy_limits = sv == SigVersion::Base || sv == SigVersion::WitnessV0;
    if (legacy_limits && script.size() > kMaxScriptSize) return fail(ScriptError::ScriptSize);

    const bool require_minimal = (f & flags::kMinimalData) != 0;
    auto num = [require_minimal](ByteSpan b, std::size_t max_size = kDefaultMaxNumSize) {
        return ScriptNum::decode(b, require_minimal, max_size);
    };
    // Indexes from the top with negative numbers: the cast makes -1 a huge value and the unsigned
    // sum wraps to size - 1. There is no range check, so an opcode must test the stack size before
    // using it.
    auto top = [&stack](int i) -> Bytes& { return stack[stack.size() + static_cast<std::size_t>(i)]; };

    ScriptIterator reader(script);
    std::size_t codehash_begin = 0;
    ConditionStack exec_stack;
    Stack altstack;
    int op_count = 0;
    // Counts instructions, not bytes, including those in branches not taken, because BIP342
    // commits to the position in that unit.
    std::uint32_t opcode_pos = 0;
    // One exec can serve several runs, as in verify_script, so the marker for "no separator yet"
    // is restored here.
    exec.codeseparator_pos = 0xffffffff;
    Instruction ins;

    for (; reader.position() < script.size(); ++opcode_pos) {
        const bool executing = exec_stack.all_true();
        if (!reader.next(ins)) return fail(ScriptError::BadOpcode);
        const std::uint8_t opcode = ins.opcode;
        // The tests from here to the dispatch apply even in a branch that is not taken, so an
        // oversized push or a disabled opcode fails the script wherever it stands.
        if (ins.push.size() > kMaxElementSize) return fail(ScriptError::PushSize);
        // OP_RESERVED and the pushes do not count towards the operation limit.
        if (legacy_limits && opcode > OP_16 && ++op_count > kMaxOpsPerScript) return fail(ScriptError::OpCount);
        if (is_disabled(opcode)) return fail(ScriptError::DisabledOpcode);
        if (opcode == OP_CODESEPARATOR && sv == SigVersion::Base && (f & flags::kConstScriptCode))
            return fail(ScriptError::OpCodeSeparator);

        if (executing && opcode <= OP_PUSHDATA4) {
            if (require_minimal && !check_minimal_push(ins.push, opcode)) return fail(ScriptError::MinimalData);
            stack.emplace_back(ins.push.begin(), ins.push.end());
        } else if (executing || (opcode >= OP_IF && opcode <= OP_ENDIF)) {
            // Conditionals come here even when skipped, so that nesting stays balanced. The range
            // also takes in OP_VERIF and OP_VERNOTIF, which have no case below and so fail as
            // BadOpcode even in a branch not taken.
            switch (opcode) {
                case OP_1NEGATE: case OP_1: case OP_2: case OP_3: case OP_4: case OP_5: case OP_6: case OP_7:
                case OP_8: case OP_9: case OP_10: case OP_11: case OP_12: case OP_13: case OP_14: case OP_15:
                case OP_16:
                    // OP_1 - 1 is the zero point: OP_1 gives 1, OP_16 gives 16, and OP_1NEGATE,
                    // two below OP_1, gives -1.
                    stack.push_back(ScriptNum::encode(static_cast<int>(opcode) - static_cast<int>(OP_1 - 1)));
                    break;

                case OP_NOP:
                    break;

                case OP_CHECKLOCKTIMEVERIFY: {
                    // The operand is read but never popped, so after success the stack is the same
                    // whether the flag is set or not.
                    if (!(f & flags::kCheckLockTimeVerify)) break;  // still OP_NOP2
                    if (stack.empty()) return fail(ScriptError::InvalidStackOperation);
                    // Five bytes: lock times reach 2^32 - 1.
                    const auto lock_time = num(top(-1), 5);
                    if (!lock_time) return fail(ScriptError::UnknownError);
                    if (lock_time->value() < 0) return fail(ScriptError::NegativeLocktime);
                    if (!checker.check_lock_time(*lock_time)) return fail(ScriptError::UnsatisfiedLocktime);
                    break;
                }

                case OP_CHECKSEQUENCEVERIFY: {
                    if (!(f & flags::kCheckSequenceVerify)) break;  // still OP_NOP3
                    if (stack.empty()) return fail(ScriptError::InvalidStackOperation);
                    const auto sequence = num(top(-1), 5);
                    if (!sequence) return fail(ScriptError::UnknownError);
                    if (sequence->value() < 0) return fail(ScriptError::NegativeLocktime);
                    // The disable bit keeps the opcode a NOP for future soft forks.
                    if (sequence->value() & kSequenceDisableFlag) break;
                    if (!checker.check_sequence(*sequence)) return fail(ScriptError::UnsatisfiedLocktime);
                    break;
                }

                case OP_NOP1: case OP_NOP4: case OP_NOP5: case OP_NOP6: case OP_NOP7: case OP_NOP8: case OP_NOP9:
                case OP_NOP10:
                    if (f & flags::kDiscourageUpgradableNops) return fail(ScriptError::DiscourageUpgradableNops);
                    break;

                case OP_IF: case OP_NOTIF: {
                    // In a skipped branch the stack is not touched, and the false pushed below
                    // only keeps the depth right for the matching ENDIF.
                    bool value = false;
                    if (executing) {
                        if (stack.empty()) return fail(ScriptError::UnbalancedConditional);
                        const Bytes& v = top(-1);
                        const bool minimal = v.size() == 0 || (v.size() == 1 && v[0] == 1);
                        // Tapscript demands an empty element or 0x01 unconditionally, witness
                        // version 0 only under a flag. Legacy scripts take other values too: 0x02
                        // counts as true there.
                        if (sv == SigVersion::Tapscript && !minimal) return fail(ScriptError::TapscriptMinimalIf);
                        if (sv == SigVersion::WitnessV0 && (f & flags::kMinimalIf) && !minimal)
                            return fail(ScriptError::MinimalIf);
                        value = cast_to_bool(v);
                        if (opcode == OP_NOTIF) value = !value;
                        stack.pop_back();
                    }
                    exec_stack.push(value);
                    break;
                }

                case OP_ELSE:
                    if (exec_stack.empty()) return fail(ScriptError::UnbalancedConditional);
                    exec_stack.toggle_top();
                    break;

                case OP_ENDIF:
                    if (exec_stack.empty()) return fail(ScriptError::UnbalancedConditional);
                    exec_stack.pop();
                    break;

                case OP_VERIFY:
                    if (stack.empty()) return fail(ScriptError::InvalidStackOperation);
                    if (!cast_to_bool(top(-1))) return fail(ScriptError::Verify);
                    stack.pop_back();
                    break;

                case OP_RETURN:
                    return fail(ScriptError::OpReturn);

                case OP_TOALTSTACK:
                    if (stack.empty()) return fail(ScriptError::InvalidStackOperation);
                    altstack.push_back(std::move(top(-1)));
                    stack.pop_back();
                    break;

                case OP_FROMALTSTACK:
                    if (altstack.empty()) return fail(ScriptError::InvalidAltstackOperation);
                    stack.push_back(std::move(altstack.back()));
                    altstack.pop_back();
                    break;

                case OP_2DROP:
                    if (stack.size() < 2) return fail(ScriptError::InvalidStackOperation);
                    stack.pop_back();
                    stack.pop_back();
                    break;

                case OP_2DUP: {
                    if (stack.size() < 2) return fail(ScriptError::InvalidStackOperation);
                    Bytes a = top(-2), b = top(-1);
                    stack.push_back(std::move(a));
                    stack.push_back(std::move(b));
                    break;
                }

                case OP_3DUP: {
                    if (stack.size() < 3) return fail(ScriptError::InvalidStackOperation);
                    Bytes a = top(-3), b = top(-2), c = top(-1);
                    stack.push_back(std::move(a));
                    stack.push_back(std::move(b));
                    stack.push_back(std::move(c));
                    break;
                }

                case OP_2OVER: {
                    if (stack.size() < 4) return fail(ScriptError::InvalidStackOperation);
                    Bytes a = top(-4), b = top(-3);
                    stack.push_back(std::move(a));
                    stack.push_back(std::move(b));
                    break;
                }

                case OP_2ROT: {
                    if (stack.size() < 6) return fail(ScriptError::InvalidStackOperation);
                    // x1 x2 x3 x4 x5 x6 becomes x3 x4 x5 x6 x1 x2. The values are moved out before
                    // the erase removes their slots.
                    Bytes a = std::move(top(-6)), b = std::move(top(-5));
                    stack.erase(stack.end() - 6, stack.end() - 4);
                    stack.push_back(std::move(a));
                    stack.push_back(std::move(b));
                    break;
                }

                case OP_2SWAP:
                    if (stack.size() < 4) return fail(ScriptError::InvalidStackOperation);
                    std::swap(top(-4), top(-2));
                    std::swap(top(-3), top(-1));
                    break;

                case OP_IFDUP:
                    if (stack.empty()) return fail(ScriptError::InvalidStackOperation);
                    if (cast_to_bool(top(-1))) {
                        Bytes a = top(-1);
                        stack.push_back(std::move(a));
                    }
                    break;

                case OP_DEPTH:
                    stack.push_back(ScriptNum::encode(static_cast<std::int64_t>(stack.size())));
                    break;

                case OP_DROP:
                    if (stack.empty()) return fail(ScriptError::InvalidStackOperation);
                    stack.pop_back();
                    break;

                case OP_DUP: {
                    if (stack.empty()) return fail(ScriptError::InvalidStackOperation);
                    Bytes a = top(-1);
                    stack.push_back(std::move(a));
                    break;
                }

                case OP_NIP:
                    if (stack.size() < 2) return fail(ScriptError::InvalidStackOperation);
                    stack.erase(stack.end() - 2);
                    break;

                case OP_OVER: {
                    if (stack.size() < 2) return fail(ScriptError::InvalidStackOperation);
                    Bytes a = top(-2);
                    stack.push_back(std::move(a));
                    break;
                }

                case OP_PICK: case OP_ROLL: {
                    if (stack.size() < 2) return fail(ScriptError::InvalidStackOperation);
                    const auto n_num = num(top(-1));
                    if (!n_num) return fail(ScriptError::UnknownError);
                    const int n = n_num->to_int();
                    stack.pop_back();
                    // Checked after the index itself was popped, so n refers to the remaining
                    // elements: 0 is the new top, and n equal to the size is already too deep.
                    if (n < 0 || static_cast<std::size_t>(n) >= stack.size())
                        return fail(ScriptError::InvalidStackOperation);
                    // With a b c left on the stack and n = 2, v is a. PICK leaves a b c a, while
                    // ROLL removes the original and leaves b c a.
                    Bytes v = top(-n - 1);
                    if (opcode == OP_ROLL) stack.erase(stack.end() - n - 1);
                    stack.push_back(std::move(v));
                    break;
                }

                case OP_ROT:
                    if (stack.size() < 3) return fail(ScriptError::InvalidStackOperation);
                    // Two swaps rotate the three: a b c becomes b a c, then b c a.
                    std::swap(top(-3), top(-2));
                    std::swap(top(-2), top(-1));
                    break;

                case OP_SWAP:
                    if (stack.size() < 2) return fail(ScriptError::InvalidStackOperation);
                    std::swap(top(-2), top(-1));
                    break;

                case OP_TUCK: {
                    if (stack.size() < 2) return fail(ScriptError::InvalidStackOperation);
                    Bytes v = top(-1);
                    stack.insert(stack.end() - 2, std::move(v));
                    break;
                }

                case OP_SIZE:
                    if (stack.empty()) return fail(ScriptError::InvalidStackOperation);
                    stack.push_back(ScriptNum::encode(static_cast<std::int64_t>(top(-1).size())));
                    break;

                case OP_EQUAL: case OP_EQUALVERIFY: {
                    if (stack.size() < 2) return fail(ScriptError::InvalidStackOperation);
                    // Compares bytes, not numbers: an empty element and a zero byte differ here,
                    // although OP_NUMEQUAL treats both as zero when minimal encoding is not
                    // required.
                    const bool equal = top(-2) == top(-1);
                    stack.pop_back();
                    stack.pop_back();
                    stack.push_back(equal ? kTrue : kFalse);
                    if (opcode == OP_EQUALVERIFY) {
                        if (!equal) return fail(ScriptError::EqualVerify);
                        stack.pop_back();
                    }
                    break;
                }

                case OP_1ADD: case OP_1SUB: case OP_NEGATE: case OP_ABS: case OP_NOT: case OP_0NOTEQUAL: {
                    if (stack.empty()) return fail(ScriptError::InvalidStackOperation);
                    const auto a = num(top(-1));
                    if (!a) return fail(ScriptError::UnknownError);
                    // Operands have at most four bytes, so 64-bit arithmetic cannot overflow. The
                    // result may need five: 2147483647 plus 1 is pushed as such, but num() would
                    // refuse it as the operand of another arithmetic opcode.
                    std::int64_t v = a->value();
                    switch (opcode) {
                        case OP_1ADD: v += 1; break;
                        case OP_1SUB: v -= 1; break;
                        case OP_NEGATE: v = -v; break;
                        case OP_ABS: if (v < 0) v = -v; break;
                        case OP_NOT: v = v == 0; break;
                        default: v = v != 0; break;
                    }
                    stack.pop_back();
                    stack.push_back(ScriptNum::encode(v));
                    break;
                }

                case OP_ADD: case OP_SUB: case OP_BOOLAND: case OP_BOOLOR: case OP_NUMEQUAL: case OP_NUMEQUALVERIFY:
                case OP_NUMNOTEQUAL: case OP_LESSTHAN: case OP_GREATERTHAN: case OP_LESSTHANOREQUAL:
                case OP_GREATERTHANOREQUAL: case OP_MIN: case OP_MAX: {
                    if (stack.size() < 2) return fail(ScriptError::InvalidStackOperation);
                    // a is the deeper operand, so 5 3 OP_SUB gives 2. Both are decoded before
                    // anything is popped.
                    const auto a_num = num(top(-2));
                    const auto b_num = num(top(-1));
                    if (!a_num || !b_num) return fail(ScriptError::UnknownError);
                    const std::int64_t a = a_num->value(), b = b_num->value();
                    std::int64_t r = 0;
                    switch (opcode) {
                        case OP_ADD: r = a + b; break;
                        case OP_SUB: r = a - b; break;
                        case OP_BOOLAND: r = a != 0 && b != 0; break;
                        case OP_BOOLOR: r = a != 0 || b != 0; break;
                        case OP_NUMEQUAL: case OP_NUMEQUALVERIFY: r = a == b; break;
                        case OP_NUMNOTEQUAL: r = a != b; break;
                        case OP_LESSTHAN: r = a < b; break;
                        case OP_GREATERTHAN: r = a > b; break;
                        case OP_LESSTHANOREQUAL: r = a <= b; break;
                        case OP_GREATERTHANOREQUAL: r = a >= b; break;
                        case OP_MIN: r = std::min(a, b); break;
                        default: r = std::max(a, b); break;
                    }
                    stack.pop_back();
                    stack.pop_back();
                    stack.push_back(ScriptNum::encode(r));
                    if (opcode == OP_NUMEQUALVERIFY) {
                        if (!cast_to_bool(top(-1))) return fail(ScriptError::NumEqualVerify);
                        stack.pop_back();
                    }
                    break;
                }

                case OP_WITHIN: {
                    if (stack.size() < 3) return fail(ScriptError::InvalidStackOperation);
                    const auto x = num(top(-3)), lo = num(top(-2)), hi = num(top(-1));
                    if (!x || !lo || !hi) return fail(ScriptError::UnknownError);
                    // The lower bound is included, the upper one is not: with bounds 3 and 5, the
                    // value 3 is within and 5 is not.
                    const bool within = lo->value() <= x->value() && x->value() < hi->value();
                    stack.resize(stack.size() - 3);
                    stack.push_back(within ? kTrue : kFalse);
                    break;
                }

                case OP_RIPEMD160: case OP_SHA1: case OP_SHA256: case OP_HASH160: case OP_HASH256: {
                    if (stack.empty()) return fail(ScriptError::InvalidStackOperation);
                    // hash_op returns the digest in a new buffer, so the element can be replaced
                    // although it was also the input.
                    top(-1) = hash_op(opcode, top(-1));
                    break;
                }

                case OP_CODESEPARATOR:
                    // The position lies behind the opcode, so the separator is not part of the
                    // code that later signatures cover. Tapscript uses the instruction index
                    // stored next to it instead.
                    codehash_begin = reader.position();
                    exec.codeseparator_pos = opcode_pos;
                    break;

                case OP_CHECKSIG: case OP_CHECKSIGVERIFY: {
                    if (stack.size() < 2) return fail(ScriptError::InvalidStackOperation);
                    bool success = true;
                    // The signature lies under the key. Both are passed as views into the stack,
                    // so they are popped only after the check has finished.
                    if (!eval_checksig(top(-2), top(-1), script.subspan(codehash_begin), exec, f, checker, sv, error,
                                       success))
                        return false;
                    stack.pop_back();
                    stack.pop_back();
                    stack.push_back(success ? kTrue : kFalse);
                    if (opcode == OP_CHECKSIGVERIFY) {
                        if (!success) return fail(ScriptError::CheckSigVerify);
                        stack.pop_back();
                    }
                    break;
                }

                case OP_CHECKSIGADD: {
                    if (legacy_limits) return fail(ScriptError::BadOpcode);
                    if (stack.size() < 3) return fail(ScriptError::InvalidStackOperation);
                    const auto n = num(top(-2));
                    if (!n) return fail(ScriptError::UnknownError);
                    bool success = true;
                    if (!eval_checksig(top(-3), top(-1), script.subspan(codehash_begin), exec, f, checker, sv, error,
                                       success))
                        return false;
                    stack.resize(stack.size() - 3);
                    // Adds 1 for a valid signature and nothing for an empty one; a wrong signature
                    // for a 32-byte key has already stopped the script. Chained over several keys,
                    // this yields a count that the script can compare with a threshold.
                    stack.push_back(ScriptNum::encode(n->value() + (success ? 1 : 0)));
                    break;
                }

                case OP_CHECKMULTISIG: case OP_CHECKMULTISIGVERIFY: {
                    if (sv == SigVersion::Tapscript) return fail(ScriptError::TapscriptCheckMultisig);
                    // Stack, top first: key count, keys, signature count, signatures, dummy.
                    int i = 1;
                    if (static_cast<int>(stack.size()) < i) return fail(ScriptError::InvalidStackOperation);
                    // i is the depth, counted from 1 at the top, of the item being read. With 2
                    // signatures and 3 keys, the key count is at 1, the keys at 2 to 4, the
                    // signature count at 5, the signatures at 6 and 7, and the dummy at 8. The
                    // stack size is tested again each time i has grown.
                    const auto keys_num = num(top(-i));
                    if (!keys_num) return fail(ScriptError::UnknownError);
                    int keys = keys_num->to_int();
                    if (keys < 0 || keys > kMaxPubkeysPerMultisig) return fail(ScriptError::PubkeyCount);
                    // Each listed key counts as an operation on top of the one for the opcode
                    // itself, whether or not it gets tried.
                    op_count += keys;
                    if (op_count > kMaxOpsPerScript) return fail(ScriptError::OpCount);
                    int ikey = ++i;
                    // Depth of the last key: below it lie the items that NULLFAIL checks.
                    int ikey2 = keys + 2;
                    i += keys;
                    if (static_cast<int>(stack.size()) < i) return fail(ScriptError::InvalidStackOperation);
                    const auto sigs_num = num(top(-i));
                    if (!sigs_num) return fail(ScriptError::UnknownError);
                    int sigs = sigs_num->to_int();
                    if (sigs < 0 || sigs > keys) return fail(ScriptError::SigCount);
                    int isig = ++i;
                    i += sigs;
                    if (static_cast<int>(stack.size()) < i) return fail(ScriptError::InvalidStackOperation);

                    ByteSpan code = script.subspan(codehash_begin);
                    Bytes cleaned;
                    if (sv == SigVersion::Base) {
                        cleaned.assign(code.begin(), code.end());
                        for (int k = 0; k < sigs; ++k) {
                            // All signatures are removed before the first one is checked, so each
                            // check hashes the same script code.
                            if (find_and_delete(cleaned, push_of(top(-isig - k))) > 0 && (f & flags::kConstScriptCode))
                                return fail(ScriptError::SigFindAndDelete);
                        }
                        code = cleaned;
                    }

                    bool success = true;
                    // One pass over both lists tries each key at most once, so signatures must
                    // stand in the order of their keys. With 2 signatures and 3 keys, a first miss
                    // leaves 2 signatures against 2 keys and the loop goes on; a second miss
                    // leaves 2 against 1 and ends it. With no signatures the loop is skipped and
                    // the result is true.
                    while (success && sigs > 0) {
                        const Bytes& sig = top(-isig);
                        const Bytes& key = top(-ikey);
                        // With STRICTENC the evaluation order of keys and signatures is observable.
                        if (!check_signature_encoding(sig, f, error) || !check_pubkey_encoding(key, f, sv, error))
                            return false;
                        if (checker.check_ecdsa_signature(sig, key, code, sv)) {
                            ++isig;
                            --sigs;
                        }
                        ++ikey;
                        --keys;
                        // More signatures left than keys: it cannot succeed any more.
                        if (sigs > keys) success = false;
                    }

                    // Pops everything above the dummy. ikey2 counts down over the key count, the
                    // keys and the signature count; once it is 0 the items being popped are
                    // signatures, which NULLFAIL wants empty after a failure.
                    while (i-- > 1) {
                        if (!success && (f & flags::kNullFail) && ikey2 == 0 && !top(-1).empty())
                            return fail(ScriptError::SigNullFail);
                        if (ikey2 > 0) --ikey2;
                        stack.pop_back();
                    }
                    // The historical off-by-one consumes one more item; NULLDUMMY requires it empty.
                    if (stack.empty()) return fail(ScriptError::InvalidStackOperation);
                    if ((f & flags::kNullDummy) && !top(-1).empty()) return fail(ScriptError::SigNullDummy);
                    stack.pop_back();
                    stack.push_back(success ? kTrue : kFalse);
                    if (opcode == OP_CHECKMULTISIGVERIFY) {
                        if (!success) return fail(ScriptError::CheckMultisigVerify);
                        stack.pop_back();
                    }
                    break;
                }

                default:
                    return fail(ScriptError::BadOpcode);
            }
        }
        // Both stacks share the limit of 1000, so moving items to the alt stack frees no room. The
        // test follows every instruction, pushes included.
        if (stack.size() + altstack.size() > kMaxStackSize) return fail(ScriptError::StackSize);
    }
    // The condition stack belongs to this run, so a block cannot be opened in the signature script
    // and closed in the output's script.
    if (!exec_stack.empty()) return fail(ScriptError::UnbalancedConditional);
    error = ScriptError::Ok;
    return true;
}

namespace {

bool execute_witness_script(std::span<const Bytes> items, ByteSpan script, std::uint32_t f, SigVersion sv,
                            const SignatureChecker& checker, ExecutionData& exec, ScriptError& error) {
    if (sv == SigVersion::Tapscript) {
        // An OP_SUCCESSx anywhere makes the spend valid, before any other rule applies.
        ScriptIterator reader(script);
        Instruction op;
        while (reader.position() < script.size()) {
            // The order within the script decides: a truncated push fails the spend only if no
            // success opcode comes before it.
            if (!reader.next(op)) {
                error = ScriptError::BadOpcode;
                return false;
            }
            // The caller has already proven the commitment to this leaf, so only a script that the
            // output commits to can succeed this way.
            if (is_op_success(op.opcode)) {
                if (f & flags::kDiscourageOpSuccess) {
                    error = ScriptError::DiscourageOpSuccess;
                    return false;
                }
                error = ScriptError::Ok;
                return true;
            }
        }
        // eval_script tests the stack size only after an instruction, so the initial stack of a
        // tapscript needs its own check.
        if (items.size() > kMaxStackSize) {
            error = ScriptError::StackSize;
            return false;
        }
    }
    // Witness items do not pass the push check in eval_script, so the element limit is applied
    // here. The script itself was split off by the caller and may be longer than 520 bytes.
    for (const Bytes& item : items) {
        if (item.size() > kMaxElementSize) {
            error = ScriptError::PushSize;
            return false;
        }
    }
    Stack stack(items.begin(), items.end());
    if (!eval_script(stack, script, f, checker, sv, exec, error)) return false;
    // Witness scripts must leave exactly one true element.
    if (stack.size() != 1) {
        error = ScriptError::CleanStack;
        return false;
    }
    if (!cast_to_bool(stack.back())) {
        error = ScriptError::EvalFalse;
        return false;
    }
    return true;
}

// The state after the tag is computed once and copied for each call. The leaf commits to the
// version, then to the length and bytes of the script, so changing either changes the hash.
Digest32 tapleaf_hash(std::uint8_t leaf_version, ByteSpan script) {
    static const Sha256 tag = tagged_hasher("TapLeaf");
    Sha256 h = tag;
    h.write(ByteSpan(&leaf_version, 1));
    ByteWriter w;
    w.compact_size(script.size());
    h.write(w.data());
    h.write(script);
    return h.finalize();
}

// Proves that the output key commits to this leaf. The path in the control block is folded upwards
// into k; then the internal key, tweaked with the hash of itself and k, has to give the program
// with the parity in the lowest control bit. A 33-byte control block has no nodes, and the leaf is
// then the root. The caller must have checked the control size, as the slices assume whole nodes.
bool verify_taproot_commitment(ByteSpan control, ByteSpan program, const Digest32& leaf) {
    static const Sha256 branch_tag = tagged_hasher("TapBranch");
    static const Sha256 tweak_tag = tagged_hasher("TapTweak");
    const ByteSpan internal = control.subspan(1, 32);
    Digest32 k = leaf;
    for (std::size_t pos = kControlBaseSize; pos < control.size(); pos += kControlNodeSize) {
        const ByteSpan node = control.subspan(pos, kControlNodeSize);
        Sha256 h = branch_tag;
        // Branches hash their children in lexicographic order.
        if (std::lexicographical_compare(k.begin(), k.end(), node.begin(), node.end())) {
            h.write(k);
            h.write(node);
        } else {
            h.write(node);
            h.write(k);
        }
        k = h.finalize();
    }
    const secp256k1_context* ctx = secp_context();
    secp256k1_xonly_pubkey internal_key;
    if (!secp256k1_xonly_pubkey_parse(ctx, &internal_key, internal.data())) return false;
    Sha256 t = tweak_tag;
    t.write(internal);
    t.write(k);
    const Digest32 tweak = t.finalize();
    return secp256k1_xonly_pubkey_tweak_add_check(ctx, program.data(), control[0] & 1, &internal_key,
                                                  tweak.data()) == 1;
}

std::size_t witness_serialized_size(const Witness& w) { return w.encoded().size(); }

bool verify_witness_program(const Witness& witness, int version, ByteSpan program, std::uint32_t f,
                            const SignatureChecker& checker, bool is_p2sh, ScriptError& error) {
    auto fail = [&error](ScriptError e) {
        error = e;
        return false;
    };
    auto succeed = [&error]() {
        error = ScriptError::Ok;
        return true;
    };
    // items owns the witness elements and stack is a window on it. Narrowing the window drops the
    // script, annex or control block without copying, and references taken from it stay valid
    // because items does not change.
    const std::vector<Bytes> items = witness;
    std::span<const Bytes> stack(items);
    ExecutionData exec;

    if (version == 0) {
        if (program.size() == 32) {
            if (stack.empty()) return fail(ScriptError::WitnessProgramWitnessEmpty);
            const Bytes& script = stack.back();
            stack = stack.first(stack.size() - 1);
            const Digest32 h = sha256(script);
            if (!std::equal(h.begin(), h.end(), program.begin())) return fail(ScriptError::WitnessProgramMismatch);
            return execute_witness_script(stack, script, f, SigVersion::WitnessV0, checker, exec, error);
        }
        if (program.size() == 20) {
            if (stack.size() != 2) return fail(ScriptError::WitnessProgramMismatch);
            // A 20-byte program has no script in the witness, so the usual pay-to-pubkey-hash
            // script is built around it and run on the two items, signature and key.
            Bytes script{OP_DUP, OP_HASH160, 20};
            script.insert(script.end(), program.begin(), program.end());
            script.push_back(OP_EQUALVERIFY);
            script.push_back(OP_CHECKSIG);
            return execute_witness_script(stack, script, f, SigVersion::WitnessV0, checker, exec, error);
        }
        return fail(ScriptError::WitnessProgramWrongLength);
    }
    // Inside P2SH a version 1 program is not taproot and falls through to the rules for unknown
    // programs below.
    if (version == 1 && program.size() == 32 && !is_p2sh) {
        if (!(f & flags::kTaproot)) return succeed();
        if (stack.empty()) return fail(ScriptError::WitnessProgramWitnessEmpty);
        // An annex needs at least two items, so a lone element starting with 0x50 is treated as a
        // key path signature. The hash covers the length prefix as well as the bytes.
        if (stack.size() >= 2 && !stack.back().empty() && stack.back()[0] == kAnnexTag) {
            const Bytes& annex = stack.back();
            Sha256 h;
            ByteWriter len;
            len.compact_size(annex.size());
            h.write(len.data());
            h.write(annex);
            exec.annex_hash = h.finalize();
            exec.annex_present = true;
            stack = stack.first(stack.size() - 1);
        }
        // Counted after the annex is gone: one item left means key path, two or more mean script
        // path.
        if (stack.size() == 1) {
            // Key path.
            if (!checker.check_schnorr_signature(stack.front(), program, SigVersion::Taproot, exec, error))
                return false;
            return succeed();
        }
        // Script path: the last two items are the control block and the leaf script.
        const Bytes& control = stack.back();
        const Bytes& script = stack[stack.size() - 2];
        stack = stack.first(stack.size() - 2);
        // Needs 33 bytes plus a whole number of 32-byte nodes: 33, 65 and 97 pass, 64 does not.
        // The test must precede the use of control[0] and the slicing in
        // verify_taproot_commitment.
        if (control.size() < kControlBaseSize || control.size() > kControlMaxSize ||
            (control.size() - kControlBaseSize) % kControlNodeSize != 0)
            return fail(ScriptError::TaprootWrongControlSize);
        const std::uint8_t leaf_version = control[0] & kTaprootLeafMask;
        exec.tapleaf_hash = tapleaf_hash(leaf_version, script);
        if (!verify_taproot_commitment(control, program, exec.tapleaf_hash))
            return fail(ScriptError::WitnessProgramMismatch);
        if (leaf_version == kTaprootLeafTapscript) {
            // The budget grows with the whole witness, counting the annex and control block that
            // were split off above. A witness of 150 bytes gives 200, enough for four signatures.
            exec.validation_weight_left =
                static_cast<std::int64_t>(witness_serialized_size(witness)) + kValidationWeightOffset;
            return execute_witness_script(stack, script, f, SigVersion::Tapscript, checker, exec, error);
        }
        // Unknown leaf versions succeed without running the script, though only after the
        // commitment has been proven.
        if (f & flags::kDiscourageUpgradableTaprootVersion) return fail(ScriptError::DiscourageUpgradableTaprootVersion);
        return succeed();
    }
    // Pay-to-anchor: version 1 with the two-byte program 0x4e73, spendable by anyone.
    if (version == 1 && !is_p2sh && program.size() == 2 && program[0] == 0x4e && program[1] == 0x73) return succeed();
    if (f & flags::kDiscourageUpgradableWitnessProgram) return fail(ScriptError::DiscourageUpgradableWitnessProgram);
    // Other versions and sizes are reserved for future soft forks and succeed.
    return succeed();
}

}  // namespace

ScriptError verify_script(ByteSpan script_sig, ByteSpan script_pubkey, const Witness& witness, std::uint32_t f,
                          const SignatureChecker& checker) {
    ScriptError error = ScriptError::UnknownError;
    if ((f & flags::kSigPushOnly) && !is_push_only(script_sig)) return ScriptError::SigPushOnly;

    // The two scripts run one after the other on one stack, never concatenated.
    ExecutionData exec;
    Stack stack;
    if (!eval_script(stack, script_sig, f, checker, SigVersion::Base, exec, error)) return error;
    Stack stack_copy;
    // Keeps what the signature script left, because the output's script consumes the serialized
    // redeem script when it hashes it.
    if (f & flags::kP2sh) stack_copy = stack;
    if (!eval_script(stack, script_pubkey, f, checker, SigVersion::Base, exec, error)) return error;
    if (stack.empty() || !cast_to_bool(stack.back())) return ScriptError::EvalFalse;

    bool had_witness = false;
    // Without the WITNESS flag no script counts as a witness program, and such an output is judged
    // by the legacy result alone.
    const auto witness_program = [f](ByteSpan s) -> std::optional<WitnessProgram> {
        if (!(f & flags::kWitness)) return std::nullopt;
        return match_witness_program(s);
    };
    if (const auto w = witness_program(script_pubkey)) {
        had_witness = true;
        // Any signature script would make the spend malleable.
        if (!script_sig.empty()) return ScriptError::WitnessMalleated;
        if (!verify_witness_program(witness, w->version, w->program, f, checker, false, error)) return error;
        // The stack is not inspected further for witness spends.
        stack.resize(1);
    }

    if ((f & flags::kP2sh) && match_pay_to_script_hash(script_pubkey)) {
        // The test at the top depends on its own flag; a P2SH spend needs a push-only signature
        // script even without it.
        if (!is_push_only(script_sig)) return ScriptError::SigPushOnly;
        std::swap(stack, stack_copy);
        // The hash comparison above consumed an element, so this cannot be empty.
        if (stack.empty()) return ScriptError::EvalFalse;
        // Taken out before the run, since eval_script changes the stack that held it. What remains
        // are the redeem script's arguments.
        const Bytes redeem = std::move(stack.back());
        stack.pop_back();
        if (!eval_script(stack, redeem, f, checker, SigVersion::Base, exec, error)) return error;
        if (stack.empty() || !cast_to_bool(stack.back())) return ScriptError::EvalFalse;

        if (const auto w = witness_program(redeem)) {
            had_witness = true;
            // The signature script must be exactly one push of the redeem script.
            if (push_of(redeem) != Bytes(script_sig.begin(), script_sig.end())) return ScriptError::WitnessMalleatedP2sh;
            if (!verify_witness_program(witness, w->version, w->program, f, checker, true, error)) return error;
            // The witness program did not use this stack; cutting it to one element lets the
            // CLEANSTACK test below pass.
            stack.resize(1);
        }
    }

    // Only after P2SH and witness evaluation, which leave their inputs on a bare run's stack.
    if ((f & flags::kCleanStack) && stack.size() != 1) return ScriptError::CleanStack;
    // A witness that no program consumed is refused, otherwise data could be attached to a legacy
    // spend without affecting its validity.
    if ((f & flags::kWitness) && !had_witness && !witness.empty()) return ScriptError::WitnessUnexpected;
    return ScriptError::Ok;
}

}  // namespace tarvenix::script
