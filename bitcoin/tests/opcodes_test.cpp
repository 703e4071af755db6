/*
 * Checks op_name against a table of opcodes taken mostly from the edges of their ranges, including
 * number pushes shown as bare digits and bytes that have no name.
 */
#include "bitcoin/opcodes.hpp"

#include <gtest/gtest.h>

#include "bitcoin/script.hpp"

namespace tarvenix::bitcoin {
namespace {

TEST(Opcodes, NamesFollowCore) {
    struct Case {
        std::uint8_t op;
        const char* name;
    };
    // 0x01 and 0x4b are the ends of the direct pushes; 0xbb follows OP_CHECKSIGADD and 0xfe
    // precedes OP_INVALIDOPCODE. NOP2 and NOP3 report their later lock-time names.
    const Case cases[] = {
        {OP_0, "0"},
        {0x01, "OP_UNKNOWN"},  // direct pushes have no name
        {0x4b, "OP_UNKNOWN"},
        {OP_PUSHDATA1, "OP_PUSHDATA1"},
        {OP_PUSHDATA4, "OP_PUSHDATA4"},
        {OP_1NEGATE, "-1"},
        {OP_RESERVED, "OP_RESERVED"},
        {OP_1, "1"},
        {OP_16, "16"},
        {OP_NOP, "OP_NOP"},
        {OP_VERIF, "OP_VERIF"},
        {OP_RETURN, "OP_RETURN"},
        {OP_TUCK, "OP_TUCK"},
        {OP_CAT, "OP_CAT"},
        {OP_RESERVED2, "OP_RESERVED2"},
        {OP_0NOTEQUAL, "OP_0NOTEQUAL"},
        {OP_WITHIN, "OP_WITHIN"},
        {OP_CHECKMULTISIGVERIFY, "OP_CHECKMULTISIGVERIFY"},
        {OP_NOP1, "OP_NOP1"},
        {OP_NOP2, "OP_CHECKLOCKTIMEVERIFY"},
        {OP_NOP3, "OP_CHECKSEQUENCEVERIFY"},
        {OP_NOP4, "OP_NOP4"},
        {OP_NOP10, "OP_NOP10"},
        {OP_CHECKSIGADD, "OP_CHECKSIGADD"},
        {0xbb, "OP_UNKNOWN"},
        {0xfe, "OP_UNKNOWN"},
        {OP_INVALIDOPCODE, "OP_INVALIDOPCODE"},
    };
    // The cast makes a failure print the opcode as a number; a std::uint8_t would be streamed as a
    // character.
    for (const auto& c : cases) EXPECT_EQ(op_name(c.op), c.name) << int(c.op);
}

}  // namespace
}  // namespace tarvenix::bitcoin
