/*
 * Converts node hashes to text and back and computes the hash of a parent node. Parsing stops at
 * the first fault and returns it as a HashParseError, which the two printing functions render
 * either as a sentence or in debugging form. Printing and parsing are inverse only for Present
 * nodes: the names printed for the other kinds fail to parse with InvalidLength.
 */
#include "accumulator/node_hash.hpp"

#include <cstring>

#include "base/hex.hpp"
#include "bitcoin/hash.hpp"

namespace tarvenix::accumulator {

namespace {
// A character as a quoted literal, with bytes outside printable ASCII escaped.
std::string quoted_char(char c) {
    // Unsigned, so that bytes from 0x80 up fail the range test and index the digit table with 0 to
    // 15, never a negative number.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\'' && c != '\\') return std::string{'\'', c, '\''};
    static constexpr char digits[] = "0123456789abcdef";
    // A newline, 0x0a, prints as '\x0a' and a single quote as '\x27'.
    return std::string{'\'', '\\', 'x', digits[u >> 4], digits[u & 0xf], '\''};
}
}  // namespace

std::string to_string(const HashParseError& e) {
    switch (e.kind) {
        case HashParseError::Kind::InvalidLength:
            return "invalid hex string length " + std::to_string(e.length) + " (expected " +
                   std::to_string(HashParseError::kExpectedLength) + ")";
        case HashParseError::Kind::InvalidChar:
            return "invalid hex character " + quoted_char(e.character) + " at index " + std::to_string(e.index);
    }
    return "invalid hex string";
}

std::string debug(const HashParseError& e) {
    switch (e.kind) {
        case HashParseError::Kind::InvalidLength:
            return "InvalidLength { expected: " + std::to_string(HashParseError::kExpectedLength) +
                   ", got: " + std::to_string(e.length) + " }";
        case HashParseError::Kind::InvalidChar:
            return "InvalidChar { char: " + quoted_char(e.character) + ", index: " + std::to_string(e.index) + " }";
    }
    return "InvalidHex";
}

Result<BitcoinNodeHash, HashParseError> BitcoinNodeHash::from_str(std::string_view text) {
    // The loop below relies on this: an even length keeps text[i + 1] in range, and 32 pairs fill
    // the array exactly.
    if (text.size() != HashParseError::kExpectedLength) {
        return fail(HashParseError{.kind = HashParseError::Kind::InvalidLength, .length = text.size()});
    }
    Bytes32 bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]);
        const int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            // When both digits of a pair are bad, the earlier one is reported.
            const std::size_t at = hi < 0 ? i : i + 1;
            return fail(HashParseError{.kind = HashParseError::Kind::InvalidChar, .character = text[at], .index = at});
        }
        bytes[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return BitcoinNodeHash(bytes);
}

std::string BitcoinNodeHash::to_string() const {
    switch (kind_) {
        case Kind::Empty: return "Empty";
        case Kind::Placeholder: return "Placeholder";
        case Kind::Present: break;
    }
    return to_hex(bytes_);
}

BitcoinNodeHash parent_hash(const BitcoinNodeHash& left, const BitcoinNodeHash& right) {
    // The kinds are not hashed, so Empty and Placeholder children give the same parent. Swapping
    // left and right gives a different one.
    std::uint8_t buf[64];
    std::memcpy(buf, left.bytes().data(), 32);
    std::memcpy(buf + 32, right.bytes().data(), 32);
    return BitcoinNodeHash(bitcoin::sha512_256_64(buf));
}

}  // namespace tarvenix::accumulator
