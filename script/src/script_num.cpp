/*
 * Converts between integers and the script number format, which is little endian with the sign in
 * the top bit of the last byte and zero as no bytes at all, and reads the same format as a truth
 * value.
 */
#include "script/script_num.hpp"

#include <climits>

namespace tarvenix::script {

std::optional<ScriptNum> ScriptNum::decode(ByteSpan bytes, bool require_minimal, std::size_t max_size) {
    if (bytes.size() > max_size) return std::nullopt;
    if (bytes.empty()) return ScriptNum(0);
    // The top byte may only be 0x00 or 0x80 when the byte below needs its sign bit.
    if (require_minimal && (bytes.back() & 0x7f) == 0 &&
        (bytes.size() <= 1 || (bytes[bytes.size() - 2] & 0x80) == 0))
        return std::nullopt;
    std::int64_t result = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) result |= static_cast<std::int64_t>(bytes[i]) << (8 * i);
    if (bytes.back() & 0x80) {
        // The sign bit is cleared before negating: ff 80 gives 0x80ff, then 0xff, then -255.
        const std::int64_t sign = static_cast<std::int64_t>(0x80) << (8 * (bytes.size() - 1));
        return ScriptNum(-(result & ~sign));
    }
    return ScriptNum(result);
}

int ScriptNum::to_int() const {
    if (value_ > INT_MAX) return INT_MAX;
    if (value_ < INT_MIN) return INT_MIN;
    return static_cast<int>(value_);
}

Bytes ScriptNum::encode(std::int64_t v) {
    Bytes out;
    if (v == 0) return out;
    const bool negative = v < 0;
    // Negated as unsigned, because the magnitude of the smallest int64 does not fit an int64.
    std::uint64_t abs = negative ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
    while (abs != 0) {
        out.push_back(static_cast<std::uint8_t>(abs & 0xff));
        abs >>= 8;
    }
    // If the magnitude already uses the top bit, the sign needs a byte of its own: 255 is ff 00,
    // -255 is ff 80.
    if (out.back() & 0x80)
        out.push_back(negative ? 0x80 : 0x00);
    else if (negative)
        out.back() |= 0x80;
    return out;
}

bool cast_to_bool(ByteSpan bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Negative zero is false, so 00 80 is false but 80 00 is true.
        if (bytes[i] != 0) return !(i == bytes.size() - 1 && bytes[i] == 0x80);
    }
    return false;
}

}  // namespace tarvenix::script
