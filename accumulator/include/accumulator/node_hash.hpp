// The value held by each node of the accumulator's hash forest, and its parent-hash rule.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tarvenix::accumulator {

// Why a text did not parse as a node hash.
struct HashParseError {
    enum class Kind : std::uint8_t {
        InvalidLength,  // the text is not exactly 64 characters
        InvalidChar,    // a character that is not a hexadecimal digit
    };
    static constexpr std::size_t kExpectedLength = 64;

    Kind kind = Kind::InvalidLength;
    std::size_t length = 0;  // InvalidLength: the length found
    char character = 0;      // InvalidChar: the offending character
    std::size_t index = 0;   // InvalidChar: its index in the text

    friend bool operator==(const HashParseError&, const HashParseError&) = default;
};

// "invalid hex string length 63 (expected 64)", "invalid hex character 'g' at index 5".
std::string to_string(const HashParseError& e);
// "InvalidLength { expected: 64, got: 63 }", "InvalidChar { char: 'g', index: 5 }".
std::string debug(const HashParseError& e);

// A node: Empty (deleted or never existed), Placeholder (stands in for an absent hash) or
// Present with its 32 bytes. The bytes of a node that is not Present are all zero, which is
// what the parent hash feeds in for it and what lets equality and order be memberwise: nodes
// of different kinds order by kind (Empty < Placeholder < Present), two Present nodes by
// their bytes.
class BitcoinNodeHash {
public:
    enum class Kind : std::uint8_t { Empty = 0, Placeholder = 1, Present = 2 };
    using Bytes32 = std::array<std::uint8_t, 32>;

    constexpr BitcoinNodeHash() = default;
    constexpr explicit BitcoinNodeHash(const Bytes32& bytes) : kind_(Kind::Present), bytes_(bytes) {}

    static constexpr BitcoinNodeHash empty() { return {}; }
    static constexpr BitcoinNodeHash placeholder() {
        BitcoinNodeHash h;
        h.kind_ = Kind::Placeholder;
        return h;
    }
    // Exactly 64 hexadecimal digits of either case, first byte first (no reversal).
    static Result<BitcoinNodeHash, HashParseError> from_str(std::string_view text);

    constexpr Kind kind() const { return kind_; }
    // Empty is the only kind that counts as empty: a Placeholder is a node.
    constexpr bool is_empty() const { return kind_ == Kind::Empty; }
    constexpr bool is_present() const { return kind_ == Kind::Present; }
    constexpr const Bytes32& bytes() const { return bytes_; }

    // 64 lowercase hexadecimal digits for a Present node, "Empty" or "Placeholder" otherwise.
    std::string to_string() const;

    friend constexpr bool operator==(const BitcoinNodeHash&, const BitcoinNodeHash&) = default;
    friend constexpr std::strong_ordering operator<=>(const BitcoinNodeHash&, const BitcoinNodeHash&) = default;

private:
    Kind kind_ = Kind::Empty;
    Bytes32 bytes_{};
};

// SHA-512/256 of the left node's 32 bytes followed by the right node's; always Present.
BitcoinNodeHash parent_hash(const BitcoinNodeHash& left, const BitcoinNodeHash& right);

}  // namespace tarvenix::accumulator
