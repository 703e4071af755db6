// Base58 and Base58Check (legacy addresses, extended keys).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "base/result.hpp"

namespace tarvenix::bitcoin {

enum class Base58Error : std::uint8_t {
    InvalidCharacter,  // a character outside the Base58 alphabet (whitespace included)
    TooLong,           // decodes to more bytes than the caller allows
    TooShort,          // Base58Check text of fewer than the 4 checksum bytes
    InvalidChecksum,
};

const char* to_string(Base58Error e);

std::string base58_encode(ByteSpan data);
// Stops as soon as the result would exceed `max_len` bytes, so long inputs cost little.
Result<Bytes, Base58Error> base58_decode(std::string_view text, std::size_t max_len);

// Payload followed by the first 4 bytes of its double SHA-256.
std::string base58check_encode(ByteSpan payload);
Result<Bytes, Base58Error> base58check_decode(std::string_view text, std::size_t max_payload_len);

}  // namespace tarvenix::bitcoin
