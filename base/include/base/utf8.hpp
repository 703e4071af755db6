// UTF-8 validation with the position and length of the first fault, and the lossy text form
// that shows invalid bytes as U+FFFD (one per maximal invalid subpart).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvenix {

struct Utf8Error {
    // Bytes before the faulty sequence, all valid.
    std::size_t valid_up_to = 0;
    // Length of the invalid sequence (1 to 3); nullopt when the text ends inside a sequence
    // that was valid so far.
    std::optional<std::size_t> error_len;

    // "invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from
    // index 3".
    std::string to_string() const;
    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first fault of `bytes` as UTF-8 (no surrogates, no overlong forms, nothing above
// U+10FFFF), or nullopt when all of it is valid.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarvenix
