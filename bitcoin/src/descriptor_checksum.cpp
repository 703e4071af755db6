/*
 * Computes the eight-character checksum of an output descriptor and appends it after a '#'. Each
 * character feeds its position within a group of 32 into a 40-bit polynomial remainder, and the
 * group numbers follow, packed three at a time. A character outside the input set yields no
 * result.
 */
#include "bitcoin/descriptor_checksum.hpp"

#include <array>
#include <cstdint>

namespace tarvenix::bitcoin {
namespace {

// The characters a descriptor may hold, grouped so that case errors and the common
// confusions land in the same symbol class.
constexpr std::string_view kInputCharset =
    "0123456789()[],'/*abcdefgh@:$%{}"
    "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
    "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ ";
constexpr std::string_view kChecksumCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint64_t poly_mod(std::uint64_t c, int value) {
    // The five bits about to leave the 40-bit state choose which constants are folded back in.
    const std::uint8_t c0 = static_cast<std::uint8_t>(c >> 35);
    c = ((c & 0x7ffffffffULL) << 5) ^ static_cast<std::uint64_t>(value);
    if (c0 & 1) c ^= 0xf5dee51989ULL;
    if (c0 & 2) c ^= 0xa9fdca3312ULL;
    if (c0 & 4) c ^= 0x1bab10e32dULL;
    if (c0 & 8) c ^= 0x3706b1677aULL;
    if (c0 & 16) c ^= 0x644d626ffdULL;
    return c;
}

}  // namespace

std::optional<std::string> descriptor_checksum(std::string_view descriptor) {
    std::uint64_t c = 1;
    int cls = 0;
    int class_count = 0;
    for (const char ch : descriptor) {
        const auto pos = kInputCharset.find(ch);
        if (pos == std::string_view::npos) return std::nullopt;
        c = poly_mod(c, static_cast<int>(pos & 31));
        cls = cls * 3 + static_cast<int>(pos >> 5);
        if (++class_count == 3) {
            // Three groups of 0 to 2 make one base-3 symbol: "pkh" has groups 2, 2, 0, so 2 * 9 +
            // 2 * 3 + 0 = 24.
            c = poly_mod(c, cls);
            cls = 0;
            class_count = 0;
        }
    }
    if (class_count > 0) c = poly_mod(c, cls);
    for (int j = 0; j < 8; ++j) c = poly_mod(c, 0);
    c ^= 1;
    std::string out(8, ' ');
    // Takes five bits per character from the top: j = 0 reads bits 35-39 and j = 7 bits 0-4.
    for (int j = 0; j < 8; ++j) out[static_cast<std::size_t>(j)] = kChecksumCharset[(c >> (5 * (7 - j))) & 31];
    return out;
}

std::optional<std::string> add_descriptor_checksum(std::string_view descriptor) {
    auto sum = descriptor_checksum(descriptor);
    if (!sum) return std::nullopt;
    std::string out(descriptor);
    out += '#';
    out += *sum;
    return out;
}

}  // namespace tarvenix::bitcoin
