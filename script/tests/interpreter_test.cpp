// Interpreter building blocks and hostile scripts: numbers, signature encodings, limits.
#include <gtest/gtest.h>

#include <cstring>

#include "bitcoin/script_asm.hpp"
#include "script/der.hpp"
#include "script/interpreter.hpp"
#include "script/script_num.hpp"

namespace tarvenix::script {
namespace {

using namespace bitcoin;

// Numbers are little-endian with the sign in the top bit of the last byte. So 128 needs two bytes,
// 0x80 0x00, because 0x80 alone reads as negative zero.
TEST(ScriptNum, DecodesAndEncodesWithTheMinimalRules) {
    struct Case {
        Bytes bytes;
        bool minimal_ok;
        std::int64_t value;
    };
    const Case cases[] = {
        {{}, true, 0},
        {{0x01}, true, 1},
        {{0x81}, true, -1},
        {{0x7f}, true, 127},
        {{0x80, 0x00}, true, 128},
        {{0x80, 0x80}, true, -128},
        {{0xff, 0xff, 0xff, 0x7f}, true, 2147483647},
        {{0x00}, false, 0},          // zero with a needless byte
        {{0x80}, false, 0},          // negative zero
        {{0x01, 0x00}, false, 1},    // padded
        {{0x7f, 0x80}, false, -127}, // padded negative
    };
    for (const auto& c : cases) {
        // The lax decoder must take every case, so value is checked even where minimal_ok is
        // false. Only minimal cases can round-trip, as encode gives the shortest form.
        const auto lax = ScriptNum::decode(c.bytes, false);
        ASSERT_TRUE(lax);
        EXPECT_EQ(lax->value(), c.value);
        EXPECT_EQ(ScriptNum::decode(c.bytes, true).has_value(), c.minimal_ok) << to_hex(c.bytes);
        if (c.minimal_ok) {
            EXPECT_EQ(ScriptNum::encode(c.value), c.bytes);
        }
    }
    // The default limit is below five bytes. The third argument raises it for callers that need
    // longer numbers.
    EXPECT_FALSE(ScriptNum::decode(Bytes(5, 1), false));
    EXPECT_TRUE(ScriptNum::decode(Bytes(5, 1), false, 5));
    // to_int clamps to the int range. Plain truncation of 2^40 to 32 bits would give 0.
    EXPECT_EQ(ScriptNum(std::int64_t{1} << 40).to_int(), 2147483647);
    // Negative zero is false at any length, but the sign bit counts only in the last byte: 0x80
    // 0x00 is 128 and therefore true.
    EXPECT_FALSE(cast_to_bool(Bytes{0x00, 0x80}));
    EXPECT_TRUE(cast_to_bool(Bytes{0x80, 0x00}));
}

TEST(Der, StrictAndLaxParsingDiffer) {
    // A valid low-S signature with hash type 0x01.
    const Bytes strict = *from_hex(
        "3044022067288ea50aa799543a536ff9306f8e1cba05b9c6b10951175b924f96732555ed022026d7b5265f38d21541519e4a1e55044d5b"
        "9e17e15cdbaf29ae3792e99e883e7a01");
    EXPECT_TRUE(is_valid_signature_encoding(strict));
    secp256k1_ecdsa_signature sig;
    // The strict check wants the hash type byte at the end, while the lax parser and the low-S
    // check take the bare DER signature, so the last byte is cut off for them.
    EXPECT_TRUE(parse_der_lax(ByteSpan(strict).first(strict.size() - 1), sig));
    EXPECT_TRUE(is_low_s(ByteSpan(strict).first(strict.size() - 1)));

    // The same with a padded R (a zero byte the strict form forbids) and a long-form length.
    Bytes padded = {0x30, 0x81, 0x45, 0x02, 0x21, 0x00};
    // The first four bytes of strict (30 44 02 20) are replaced by the new header. One padding
    // byte lengthens R from 32 to 33 (0x21) and the body from 68 to 69 (0x45), with 0x81
    // announcing a one-byte length.
    padded.insert(padded.end(), strict.begin() + 4, strict.end());
    EXPECT_FALSE(is_valid_signature_encoding(padded));
    secp256k1_ecdsa_signature lax;
    ASSERT_TRUE(parse_der_lax(ByteSpan(padded).first(padded.size() - 1), lax));
    // Padding and length form must not change the parsed values, so both signatures end up as the
    // same bytes in the library's struct.
    EXPECT_EQ(std::memcmp(&lax, &sig, sizeof sig), 0);

    // Structurally broken encodings.
    for (const char* hex : {"", "31", "30", "3006", "300602", "30060201", "3006020101", "300602010102",
                            "3006020101020201", "3084ffffffff"}) {
        EXPECT_FALSE(parse_der_lax(*from_hex(hex), lax)) << hex;
    }
}

// Folds a run into one error code: the evaluator's own error if it fails, otherwise Ok only when
// exactly one item is left and it is true. Scripts expected to pass must therefore clean up their
// stack.
ScriptError run(const Bytes& script, SigVersion sv = SigVersion::Base, std::uint32_t f = 0) {
    Stack stack;
    ExecutionData exec;
    // BIP342 charges 50 units for a check with a non-empty signature. The budget covers the
    // empty-key case below, whose signature is the single byte pushed by OP_1.
    exec.validation_weight_left = 1000;
    // Starts as an error, so a failure that left it untouched would still not read as Ok.
    ScriptError e = ScriptError::UnknownError;
    const SignatureChecker none;
    if (!eval_script(stack, script, f, none, sv, exec, e)) return e;
    return stack.size() == 1 && cast_to_bool(stack[0]) ? ScriptError::Ok : ScriptError::EvalFalse;
}

// Appends unit n times and then tail once: repeat({OP_1, OP_IF}, 2, {OP_1}) gives OP_1 OP_IF OP_1
// OP_IF OP_1.
Bytes repeat(std::initializer_list<std::uint8_t> unit, std::size_t n, std::initializer_list<std::uint8_t> tail = {}) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), unit);
    out.insert(out.end(), tail);
    return out;
}

TEST(Interpreter, HostileScriptsFailWithTheirRule) {
    struct Case {
        const char* what;
        Bytes script;
        SigVersion sv;
        ScriptError expected;
    };
    // The two length bytes are little-endian: 0x09 0x02 is 0x0209, or 521. The resize below counts
    // them and the opcode as 3 extra bytes, and its 0x01 filler makes the pushed item true, so the
    // 520-byte push can end in Ok.
    Bytes big_push = {OP_PUSHDATA2, 0x09, 0x02};  // 521 bytes
    big_push.resize(3 + 521, 0x01);
    Bytes max_push = {OP_PUSHDATA2, 0x08, 0x02};  // 520 bytes
    max_push.resize(3 + 520, 0x01);
    // Limits are tested on both sides where it matters: 520 and 521 bytes, 201 and 202 opcodes.
    // The oversized script would also overfill the stack, so expecting ScriptSize fixes that the
    // size is checked before anything runs. OP_2 is true, yet tapscript allows only an empty item
    // or 0x01 as the IF argument.
    const Case cases[] = {
        {"truncated direct push", {0x05, 0x01, 0x02}, SigVersion::Base, ScriptError::BadOpcode},
        {"truncated PUSHDATA4 length", {OP_PUSHDATA4, 0xff, 0xff}, SigVersion::Base, ScriptError::BadOpcode},
        {"PUSHDATA4 claiming 4 GB", {OP_PUSHDATA4, 0xff, 0xff, 0xff, 0xff, 0x00}, SigVersion::Base,
         ScriptError::BadOpcode},
        {"push of 521 bytes", big_push, SigVersion::Base, ScriptError::PushSize},
        {"push of 520 bytes", max_push, SigVersion::Base, ScriptError::Ok},
        {"script over 10000 bytes", Bytes(10'001, OP_1), SigVersion::Base, ScriptError::ScriptSize},
        {"202 non-push opcodes", repeat({OP_NOP}, 202, {OP_1}), SigVersion::Base, ScriptError::OpCount},
        {"201 non-push opcodes", repeat({OP_NOP}, 201, {OP_1}), SigVersion::Base, ScriptError::Ok},
        {"1001 stack items", repeat({OP_1}, 1001), SigVersion::Tapscript, ScriptError::StackSize},
        {"unbalanced IF", {OP_1, OP_IF, OP_1}, SigVersion::Base, ScriptError::UnbalancedConditional},
        {"ENDIF alone", {OP_ENDIF}, SigVersion::Base, ScriptError::UnbalancedConditional},
        {"VERIF in a dead branch", {OP_0, OP_IF, OP_VERIF, OP_ENDIF, OP_1}, SigVersion::Base,
         ScriptError::BadOpcode},
        {"disabled CAT in a dead branch", {OP_0, OP_IF, OP_CAT, OP_ENDIF, OP_1}, SigVersion::Base,
         ScriptError::DisabledOpcode},
        {"CHECKSIGADD outside tapscript", {OP_0, OP_0, OP_0, OP_CHECKSIGADD}, SigVersion::WitnessV0,
         ScriptError::BadOpcode},
        {"CHECKMULTISIG in tapscript", {OP_0, OP_0, OP_0, OP_CHECKMULTISIG}, SigVersion::Tapscript,
         ScriptError::TapscriptCheckMultisig},
        {"non-minimal IF in tapscript", {OP_2, OP_IF, OP_ENDIF, OP_1}, SigVersion::Tapscript,
         ScriptError::TapscriptMinimalIf},
        {"number of 5 bytes", {0x05, 1, 2, 3, 4, 5, OP_1ADD}, SigVersion::Base, ScriptError::UnknownError},
        {"PICK past the stack", {OP_1, OP_5, OP_PICK}, SigVersion::Base, ScriptError::InvalidStackOperation},
        {"empty tapscript key", {OP_1, OP_0, OP_CHECKSIG}, SigVersion::Tapscript, ScriptError::TapscriptEmptyPubkey},
    };
    // Comparing names instead of enum values makes a failure readable.
    for (const auto& c : cases) EXPECT_EQ(name(run(c.script, c.sv)), name(c.expected)) << c.what;
}

TEST(Interpreter, DeepIfNestingRunsInLinearTime) {
    // 200,000 nested IFs in a tapscript (no size or operation limit there).
    constexpr std::size_t depth = 200'000;
    // Each OP_IF consumes the OP_1 before it, so the stack stays shallow while the conditions pile
    // up. An evaluator that rescanned the open conditions at each of the 600,001 opcodes would
    // need billions of steps. No timer is set, so that would show only as a very slow test.
    Bytes script = repeat({OP_1, OP_IF}, depth);
    script.push_back(OP_1);
    script.insert(script.end(), depth, OP_ENDIF);
    EXPECT_EQ(run(script, SigVersion::Tapscript), ScriptError::Ok);
    // A false branch at the bottom makes everything inside it dead, ELSE revives it.
    Bytes dead = {OP_0, OP_IF};
    // One OP_RETURN that ran would fail the script, so Ok proves that all of them were skipped.
    dead.insert(dead.end(), depth, OP_RETURN);
    dead.insert(dead.end(), {OP_ELSE, OP_1, OP_ENDIF});
    EXPECT_EQ(run(dead, SigVersion::Tapscript), ScriptError::Ok);
}

// The pattern is compared only where an instruction starts. The script is edited in place and the
// number of removals returned.
TEST(Interpreter, FindAndDeleteRemovesOnlyWholeInstructions) {
    struct Case {
        const char* script;
        const char* pattern;
        const char* result;
        std::size_t found;
    };
    // Example: 02feed5169 is a push of fe ed, then 51, then 69. The pattern feed51 begins inside
    // the push and is not found, while 02feed51 begins at the boundary and leaves 69. An empty
    // pattern matches nothing.
    const Case cases[] = {
        {"0302ff030302ff03", "0302ff03", "", 2},
        {"0302ff030302ff03", "02", "0302ff030302ff03", 0},  // inside a push
        {"0302ff03", "0302ff03ff", "0302ff03", 0},
        {"02feed5169", "feed51", "02feed5169", 0},
        {"02feed5169", "02feed51", "69", 1},
        {"516902feed5169", "feed51", "516902feed5169", 0},
        {"516902feed5169", "02feed51", "516969", 1},
        {"0003feed", "03feed", "00", 1},
        {"0003feed", "00", "03feed", 1},
        {"ab", "", "ab", 0},
        {"4c", "4c", "", 1},  // truncated PUSHDATA1 still matches at the boundary
    };
    for (const auto& c : cases) {
        Bytes s = *from_hex(c.script);
        EXPECT_EQ(find_and_delete(s, *from_hex(c.pattern)), c.found) << c.script << " - " << c.pattern;
        EXPECT_EQ(to_hex(s), c.result) << c.script << " - " << c.pattern;
    }
}

}  // namespace
}  // namespace tarvenix::script
