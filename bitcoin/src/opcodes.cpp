/*
 * Maps each opcode byte to its printable name through a 256-entry table that is computed at
 * compile time. The table starts out filled with a fallback name, then single entries and two
 * consecutive runs, the small integers and the range from OP_NOP to OP_CHECKSIGADD, are written
 * over it. Lookups are a plain array index with no branch for unknown values.
 */
#include "bitcoin/opcodes.hpp"

#include <array>

#include "bitcoin/script.hpp"

namespace tarvenix::bitcoin {
namespace {

// Direct pushes (0x01..0x4b) and unassigned values are "OP_UNKNOWN", as in Core.
constexpr std::array<std::string_view, 256> make_names() {
    // The size covers the whole range of a byte, which is what lets op_name index without a bounds
    // check.
    std::array<std::string_view, 256> n{};
    // Must come before the specific names, which overwrite it. A default string_view is empty, so
    // without this fill an unassigned opcode would print as nothing.
    for (auto& s : n) s = "OP_UNKNOWN";
    // Constants are named by their value and not by their opcode name, so OP_0 prints as 0.
    n[OP_0] = "0";
    n[OP_PUSHDATA1] = "OP_PUSHDATA1";
    n[OP_PUSHDATA2] = "OP_PUSHDATA2";
    n[OP_PUSHDATA4] = "OP_PUSHDATA4";
    // Another constant printed by value, in line with OP_0 above and the small integers below.
    n[OP_1NEGATE] = "-1";
    n[OP_RESERVED] = "OP_RESERVED";
    // The texts are in ascending order because the position in this array is added to OP_1:
    // position 0 is "1" and position 15 is "16".
    constexpr std::string_view small[] = {"1", "2",  "3",  "4",  "5",  "6",  "7",  "8",
                                          "9", "10", "11", "12", "13", "14", "15", "16"};
    // Relies on OP_1 to OP_16 being consecutive: 0x51 + 0 gets "1" and 0x51 + 15 = 0x60 gets "16".
    for (int i = 0; i < 16; ++i) n[OP_1 + i] = small[i];
    // One name for each opcode from OP_NOP upward, without gaps. The position is the offset from
    // OP_NOP, so an entry in the wrong place gives wrong names to the opcodes involved. For
    // example, OP_DUP is at position 21, and 0x61 + 21 = 0x76 is its opcode.
    constexpr std::string_view from_nop[] = {"OP_NOP",
                                             "OP_VER",
                                             "OP_IF",
                                             "OP_NOTIF",
                                             "OP_VERIF",
                                             "OP_VERNOTIF",
                                             "OP_ELSE",
                                             "OP_ENDIF",
                                             "OP_VERIFY",
                                             "OP_RETURN",
                                             "OP_TOALTSTACK",
                                             "OP_FROMALTSTACK",
                                             "OP_2DROP",
                                             "OP_2DUP",
                                             "OP_3DUP",
                                             "OP_2OVER",
                                             "OP_2ROT",
                                             "OP_2SWAP",
                                             "OP_IFDUP",
                                             "OP_DEPTH",
                                             "OP_DROP",
                                             "OP_DUP",
                                             "OP_NIP",
                                             "OP_OVER",
                                             "OP_PICK",
                                             "OP_ROLL",
                                             "OP_ROT",
                                             "OP_SWAP",
                                             "OP_TUCK",
                                             "OP_CAT",
                                             "OP_SUBSTR",
                                             "OP_LEFT",
                                             "OP_RIGHT",
                                             "OP_SIZE",
                                             "OP_INVERT",
                                             "OP_AND",
                                             "OP_OR",
                                             "OP_XOR",
                                             "OP_EQUAL",
                                             "OP_EQUALVERIFY",
                                             "OP_RESERVED1",
                                             "OP_RESERVED2",
                                             "OP_1ADD",
                                             "OP_1SUB",
                                             "OP_2MUL",
                                             "OP_2DIV",
                                             "OP_NEGATE",
                                             "OP_ABS",
                                             "OP_NOT",
                                             "OP_0NOTEQUAL",
                                             "OP_ADD",
                                             "OP_SUB",
                                             "OP_MUL",
                                             "OP_DIV",
                                             "OP_MOD",
                                             "OP_LSHIFT",
                                             "OP_RSHIFT",
                                             "OP_BOOLAND",
                                             "OP_BOOLOR",
                                             "OP_NUMEQUAL",
                                             "OP_NUMEQUALVERIFY",
                                             "OP_NUMNOTEQUAL",
                                             "OP_LESSTHAN",
                                             "OP_GREATERTHAN",
                                             "OP_LESSTHANOREQUAL",
                                             "OP_GREATERTHANOREQUAL",
                                             "OP_MIN",
                                             "OP_MAX",
                                             "OP_WITHIN",
                                             "OP_RIPEMD160",
                                             "OP_SHA1",
                                             "OP_SHA256",
                                             "OP_HASH160",
                                             "OP_HASH256",
                                             "OP_CODESEPARATOR",
                                             "OP_CHECKSIG",
                                             "OP_CHECKSIGVERIFY",
                                             "OP_CHECKMULTISIG",
                                             "OP_CHECKMULTISIGVERIFY",
                                             "OP_NOP1",
                                             "OP_CHECKLOCKTIMEVERIFY",
                                             "OP_CHECKSEQUENCEVERIFY",
                                             "OP_NOP4",
                                             "OP_NOP5",
                                             "OP_NOP6",
                                             "OP_NOP7",
                                             "OP_NOP8",
                                             "OP_NOP9",
                                             "OP_NOP10",
                                             "OP_CHECKSIGADD"};
    // Catches a missing or surplus name at compile time, since the run must end exactly at
    // OP_CHECKSIGADD: 0x61 + 90 = 0xba + 1. Two swapped names keep the count and would pass, so
    // the order has to be checked by eye when editing.
    static_assert(OP_NOP + std::size(from_nop) == OP_CHECKSIGADD + 1);
    // Opcodes above OP_CHECKSIGADD are not reached by this loop and keep the fallback name, apart
    // from the one set next.
    for (std::size_t i = 0; i < std::size(from_nop); ++i) n[OP_NOP + i] = from_nop[i];
    // This is the last slot, 0xff, well beyond the run above, so it needs an assignment of its
    // own.
    n[OP_INVALIDOPCODE] = "OP_INVALIDOPCODE";
    return n;
}

// Being constexpr, the table needs no initialization at run time and can be used from other static
// initializers.
constexpr auto kNames = make_names();

}  // namespace

// The returned view refers to a string literal, so it stays valid for the life of the program. A
// direct push length such as 0x14 gives OP_UNKNOWN.
std::string_view op_name(std::uint8_t opcode) { return kNames[opcode]; }

}  // namespace tarvenix::bitcoin
