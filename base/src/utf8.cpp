/*
 * Decodes UTF-8 one sequence at a time. check_utf8 and utf8_lossy both start at index 0 and call
 * step_at, which reports either a valid length or a fault; the first stops at a fault, the second
 * writes a replacement and goes on behind it. Both loops end because a valid length is at least 1,
 * and so is a fault's length where it has one.
 */
#include "base/utf8.hpp"

#include <cstdint>

namespace tarvenix {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Range of the second byte allowed after a lead byte (excluding overlong forms, surrogates
// and code points above U+10FFFF); nullopt for a byte that cannot lead.
struct Lead {
    std::size_t width;
    std::uint8_t second_min;
    std::uint8_t second_max;
};

std::optional<Lead> lead_of(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return Lead{2, 0x80, 0xBF};
    if (b == 0xE0) return Lead{3, 0xA0, 0xBF};
    // Must come before the E1 to EF test, which also covers ED: a second byte of A0 or more would
    // encode a surrogate, from U+D800 on.
    if (b == 0xED) return Lead{3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return Lead{3, 0x80, 0xBF};
    if (b == 0xF0) return Lead{4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return Lead{4, 0x80, 0xBF};
    if (b == 0xF4) return Lead{4, 0x80, 0x8F};
    return std::nullopt;
}

// Length of the valid sequence at `at`, or the fault found there.
struct Step {
    std::size_t valid = 0;          // > 0: a valid sequence of this length
    std::optional<Utf8Error> error;  // otherwise
};

Step step_at(std::string_view s, std::size_t at) {
    // char may be signed, and then bytes from 0x80 up would compare as negative.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t first = byte(at);
    if (first < 0x80) return {1, std::nullopt};
    const auto lead = lead_of(first);
    if (!lead) return {0, Utf8Error{at, 1}};
    for (std::size_t k = 1; k < lead->width; ++k) {
        // Reached only when the bytes so far were good, so E2 82 at the end is incomplete, but E0
        // 80 already failed at its second byte.
        if (at + k >= s.size()) return {0, Utf8Error{at, std::nullopt}};
        const std::uint8_t b = byte(at + k);
        const bool ok = k == 1 ? (b >= lead->second_min && b <= lead->second_max) : is_continuation(b);
        // The length k leaves out the offending byte, which may begin a sequence of its own: E2 82
        // followed by "(" gives 2.
        if (!ok) return {0, Utf8Error{at, k}};
    }
    return {lead->width, std::nullopt};
}

}  // namespace

std::string Utf8Error::to_string() const {
    if (error_len)
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const Step step = step_at(bytes, at);
        if (step.error) return step.error;
        at += step.valid;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const Step step = step_at(bytes, at);
        if (step.error) {
            out += kReplacement;
            // A sequence cut off by the end has no length, so the whole rest is skipped under one
            // replacement.
            at += step.error->error_len.value_or(bytes.size() - at);
        } else {
            out.append(bytes.substr(at, step.valid));
            at += step.valid;
        }
    }
    return out;
}

}  // namespace tarvenix
