// Scripts: the byte string, the opcode values and the instruction iterator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/hex.hpp"
#include "bitcoin/byte_string.hpp"

namespace tarvenix::bitcoin {

enum Opcode : std::uint8_t {
    OP_0 = 0x00, OP_FALSE = OP_0,
    OP_PUSHDATA1 = 0x4c, OP_PUSHDATA2 = 0x4d, OP_PUSHDATA4 = 0x4e,
    OP_1NEGATE = 0x4f, OP_RESERVED = 0x50,
    OP_1 = 0x51, OP_TRUE = OP_1, OP_2, OP_3, OP_4, OP_5, OP_6, OP_7, OP_8,
    OP_9, OP_10, OP_11, OP_12, OP_13, OP_14, OP_15, OP_16,
    OP_NOP = 0x61, OP_VER, OP_IF, OP_NOTIF, OP_VERIF, OP_VERNOTIF, OP_ELSE, OP_ENDIF,
    OP_VERIFY, OP_RETURN,
    OP_TOALTSTACK = 0x6b, OP_FROMALTSTACK, OP_2DROP, OP_2DUP, OP_3DUP, OP_2OVER, OP_2ROT,
    OP_2SWAP, OP_IFDUP, OP_DEPTH, OP_DROP, OP_DUP, OP_NIP, OP_OVER, OP_PICK, OP_ROLL,
    OP_ROT, OP_SWAP, OP_TUCK,
    OP_CAT = 0x7e, OP_SUBSTR, OP_LEFT, OP_RIGHT, OP_SIZE,
    OP_INVERT = 0x83, OP_AND, OP_OR, OP_XOR, OP_EQUAL, OP_EQUALVERIFY, OP_RESERVED1,
    OP_RESERVED2,
    OP_1ADD = 0x8b, OP_1SUB, OP_2MUL, OP_2DIV, OP_NEGATE, OP_ABS, OP_NOT, OP_0NOTEQUAL,
    OP_ADD, OP_SUB, OP_MUL, OP_DIV, OP_MOD, OP_LSHIFT, OP_RSHIFT, OP_BOOLAND, OP_BOOLOR,
    OP_NUMEQUAL, OP_NUMEQUALVERIFY, OP_NUMNOTEQUAL, OP_LESSTHAN, OP_GREATERTHAN,
    OP_LESSTHANOREQUAL, OP_GREATERTHANOREQUAL, OP_MIN, OP_MAX, OP_WITHIN,
    OP_RIPEMD160 = 0xa6, OP_SHA1, OP_SHA256, OP_HASH160, OP_HASH256, OP_CODESEPARATOR,
    OP_CHECKSIG, OP_CHECKSIGVERIFY, OP_CHECKMULTISIG, OP_CHECKMULTISIGVERIFY,
    OP_NOP1 = 0xb0, OP_CHECKLOCKTIMEVERIFY = 0xb1, OP_NOP2 = OP_CHECKLOCKTIMEVERIFY,
    OP_CHECKSEQUENCEVERIFY = 0xb2, OP_NOP3 = OP_CHECKSEQUENCEVERIFY,
    OP_NOP4 = 0xb3, OP_NOP5, OP_NOP6, OP_NOP7, OP_NOP8, OP_NOP9, OP_NOP10,
    OP_CHECKSIGADD = 0xba,
    OP_INVALIDOPCODE = 0xff,
};

// Small-integer opcode of n in 0..16.
constexpr Opcode small_int_opcode(int n) {
    return n == 0 ? OP_0 : static_cast<Opcode>(OP_1 + n - 1);
}
// Value of OP_0..OP_16, or nullopt for any other opcode.
constexpr std::optional<int> small_int_value(std::uint8_t op) {
    if (op == OP_0) return 0;
    if (op >= OP_1 && op <= OP_16) return op - OP_1 + 1;
    return std::nullopt;
}

// One instruction: its opcode and, for pushes (opcodes 0x00..0x4e), the pushed bytes.
struct Instruction {
    std::uint8_t opcode = 0;
    ByteSpan push;
    bool is_push() const { return opcode <= OP_PUSHDATA4; }
};

class Script {
public:
    Script() = default;
    explicit Script(ByteString bytes) : bytes_(std::move(bytes)) {}
    Script(std::initializer_list<std::uint8_t> bytes) : bytes_(bytes) {}

    const ByteString& bytes() const { return bytes_; }
    ByteString& bytes() { return bytes_; }
    ByteSpan span() const { return bytes_.span(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

    // Builders: an opcode; a push of data in its minimal push form.
    Script& op(std::uint8_t opcode) {
        bytes_.push_back(opcode);
        return *this;
    }
    Script& push(ByteSpan data);
    Script& push_int(std::int64_t n);

    friend bool operator==(const Script&, const Script&) = default;
    friend auto operator<=>(const Script& a, const Script& b) { return a.bytes_ <=> b.bytes_; }

private:
    ByteString bytes_;
};

// Walks the instructions of a script. `next` returns false at the end or, with `failed()`
// set, at a truncated push.
class ScriptIterator {
public:
    explicit ScriptIterator(ByteSpan script) : s_(script) {}
    bool next(Instruction& out);
    bool failed() const { return failed_; }
    std::size_t position() const { return pos_; }  // offset of the next instruction

private:
    ByteSpan s_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace tarvenix::bitcoin
