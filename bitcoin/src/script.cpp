/*
 * Writes scripts as opcodes and length-prefixed pushes, and walks raw script bytes back into
 * instructions. Script and ScriptIterator use the same push forms, with lengths in little-endian
 * order.
 */
#include "bitcoin/script.hpp"

namespace tarvenix::bitcoin {

Script& Script::push(ByteSpan data) {
    const std::size_t n = data.size();
    // Picks the shortest length prefix, but does not turn small values into number opcodes: the
    // byte 4 becomes 01 04.
    if (n < OP_PUSHDATA1) {
        bytes_.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xff) {
        bytes_.push_back(OP_PUSHDATA1);
        bytes_.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
        bytes_.push_back(OP_PUSHDATA2);
        bytes_.push_back(static_cast<std::uint8_t>(n));
        bytes_.push_back(static_cast<std::uint8_t>(n >> 8));
    } else {
        bytes_.push_back(OP_PUSHDATA4);
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
}

Script& Script::push_int(std::int64_t n) {
    if (n == -1 || (n >= 1 && n <= 16)) return op(n == -1 ? OP_1NEGATE : small_int_opcode(static_cast<int>(n)));
    if (n == 0) return op(OP_0);
    // Script number encoding: little-endian magnitude with a sign bit in the last byte.
    Bytes enc;
    const bool negative = n < 0;
    // Negating as unsigned keeps the most negative value well defined.
    std::uint64_t abs = negative ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
    while (abs != 0) {
        enc.push_back(static_cast<std::uint8_t>(abs & 0xff));
        abs >>= 8;
    }
    // The top bit is reserved for the sign, so 255 becomes ff 00 and -255 becomes ff 80.
    if (enc.back() & 0x80)
        enc.push_back(negative ? 0x80 : 0x00);
    else if (negative)
        enc.back() |= 0x80;
    return push(enc);
}

// False means either the end or a truncated push; failed() tells them apart.
bool ScriptIterator::next(Instruction& out) {
    if (failed_ || pos_ >= s_.size()) return false;
    const std::uint8_t op = s_[pos_++];
    out.opcode = op;
    out.push = {};
    if (op > OP_PUSHDATA4) return true;
    std::size_t len = op;
    std::size_t len_bytes = op == OP_PUSHDATA1 ? 1 : op == OP_PUSHDATA2 ? 2 : op == OP_PUSHDATA4 ? 4 : 0;
    if (len_bytes != 0) {
        // Compares against the bytes left, which avoids overflow in pos_ + len.
        if (s_.size() - pos_ < len_bytes) {
            failed_ = true;
            return false;
        }
        len = 0;
        for (std::size_t i = 0; i < len_bytes; ++i) len |= static_cast<std::size_t>(s_[pos_ + i]) << (8 * i);
        pos_ += len_bytes;
    }
    if (s_.size() - pos_ < len) {
        failed_ = true;
        return false;
    }
    out.push = s_.subspan(pos_, len);
    pos_ += len;
    return true;
}

}  // namespace tarvenix::bitcoin
