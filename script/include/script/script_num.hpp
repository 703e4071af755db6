// Script numbers: little-endian sign-magnitude integers that arithmetic opcodes read from
// the stack (at most 4 bytes, 5 for lock times) and write back in minimal form.
#pragma once

#include <cstdint>
#include <optional>

#include "base/hex.hpp"

namespace tarvenix::script {

inline constexpr std::size_t kDefaultMaxNumSize = 4;

class ScriptNum {
public:
    constexpr explicit ScriptNum(std::int64_t v) : value_(v) {}

    // Reads a stack element; nullopt when it is longer than max_size or, with
    // require_minimal, not in its shortest encoding.
    static std::optional<ScriptNum> decode(ByteSpan bytes, bool require_minimal,
                                           std::size_t max_size = kDefaultMaxNumSize);

    std::int64_t value() const { return value_; }
    // The value clamped to the int range, as counts and indexes use it.
    int to_int() const;
    Bytes encode() const { return encode(value_); }
    static Bytes encode(std::int64_t v);

private:
    std::int64_t value_;
};

// True when the bytes, read as a number, are not zero (negative zero is false).
bool cast_to_bool(ByteSpan bytes);

}  // namespace tarvenix::script
