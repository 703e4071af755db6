// Hexadecimal text of byte strings, in text order (no reversal).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvenix {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

std::string to_hex(ByteSpan bytes);

// Value of one hexadecimal digit (either case), or -1.
int hex_digit(char c);

// Parses an even number of hexadecimal digits; nullopt on any other input.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace tarvenix
