/*
 * Converts bytes to Base58 text and back, with or without a four-byte checksum. Each direction
 * treats its input as one big number and changes its base by long multiplication, while leading
 * zero bytes are kept apart and written as '1' characters. The check variants wrap the plain ones:
 * encoding appends the checksum to the payload first, and decoding verifies it and cuts it off.
 */
#include "bitcoin/base58.hpp"

#include <algorithm>
#include <array>

#include "bitcoin/hash.hpp"

namespace tarvenix::bitcoin {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps a character to its digit, or -1 outside the alphabet. With 256 entries, any character cast
// to an unsigned byte is a valid index.
constexpr std::array<std::int8_t, 256> make_reverse() {
    std::array<std::int8_t, 256> r{};
    r.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        r[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return r;
}

constexpr auto kReverse = make_reverse();

std::array<std::uint8_t, 4> checksum(ByteSpan payload) {
    const uint256 h = sha256d(payload);
    return {h.bytes[0], h.bytes[1], h.bytes[2], h.bytes[3]};
}

}  // namespace

const char* to_string(Base58Error e) {
    switch (e) {
        case Base58Error::InvalidCharacter: return "invalid Base58 character";
        case Base58Error::TooLong: return "Base58 data too long";
        case Base58Error::TooShort: return "Base58Check data shorter than its checksum";
        case Base58Error::InvalidChecksum: return "invalid Base58Check checksum";
    }
    return "unknown Base58 error";
}

std::string base58_encode(ByteSpan data) {
    std::size_t zeroes = 0;
    while (zeroes < data.size() && data[zeroes] == 0) ++zeroes;
    data = data.subspan(zeroes);
    // Big-endian base-58 digits; log(256)/log(58) < 1.38.
    std::vector<std::uint8_t> digits(data.size() * 138 / 100 + 1);
    std::size_t length = 0;
    for (const std::uint8_t byte : data) {
        unsigned carry = byte;
        std::size_t i = 0;
        // Multiplies the number so far by 256 and adds the byte, lowest digit first. The i <
        // length test keeps going through digits already in use even when the carry is zero. For
        // bytes 01 00 the digits go from 1 to 4, 24 (4 * 58 + 24 = 256), which is "5R".
        for (auto it = digits.rbegin(); (carry != 0 || i < length) && it != digits.rend(); ++it, ++i) {
            carry += 256u * *it;
            *it = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        length = i;
    }
    auto it = digits.end() - static_cast<std::ptrdiff_t>(length);
    while (it != digits.end() && *it == 0) ++it;
    std::string out(zeroes, '1');
    out.reserve(zeroes + static_cast<std::size_t>(digits.end() - it));
    for (; it != digits.end(); ++it) out += kAlphabet[*it];
    return out;
}

Result<Bytes, Base58Error> base58_decode(std::string_view text, std::size_t max_len) {
    std::size_t zeroes = 0;
    while (zeroes < text.size() && text[zeroes] == '1') {
        // Stopping here also keeps max_len - zeroes below from wrapping around.
        if (++zeroes > max_len) return fail(Base58Error::TooLong);
    }
    text.remove_prefix(zeroes);
    // Big-endian base-256 bytes; log(58)/log(256) < 0.733. Never more than the caller allows.
    std::vector<std::uint8_t> bytes(std::min(text.size() * 733 / 1000 + 1, max_len - zeroes + 1));
    std::size_t length = 0;
    for (const char c : text) {
        int carry = kReverse[static_cast<std::uint8_t>(c)];
        if (carry < 0) return fail(Base58Error::InvalidCharacter);
        std::size_t i = 0;
        // The same multiplication with the bases swapped: "5R" gives 4, then 4 * 58 + 24 = 256,
        // stored as 01 00.
        for (auto it = bytes.rbegin(); (carry != 0 || i < length) && it != bytes.rend(); ++it, ++i) {
            carry += 58 * *it;
            *it = static_cast<std::uint8_t>(carry % 256);
            carry /= 256;
        }
        length = i;
        // A carry left over means the buffer is full. Testing after each character ends the work
        // on oversized text early instead of reading all of it.
        if (carry != 0 || length + zeroes > max_len) return fail(Base58Error::TooLong);
    }
    auto it = bytes.end() - static_cast<std::ptrdiff_t>(length);
    while (it != bytes.end() && *it == 0) ++it;
    Bytes out(zeroes, 0);
    out.insert(out.end(), it, bytes.end());
    return out;
}

std::string base58check_encode(ByteSpan payload) {
    Bytes data(payload.begin(), payload.end());
    const auto sum = checksum(payload);
    data.insert(data.end(), sum.begin(), sum.end());
    return base58_encode(data);
}

Result<Bytes, Base58Error> base58check_decode(std::string_view text, std::size_t max_payload_len) {
    // The extra 4 bytes hold the checksum, so the caller's limit applies to the payload alone.
    auto decoded = base58_decode(text, max_payload_len + 4);
    if (!decoded) return fail(decoded.error());
    Bytes data = std::move(*decoded);
    // Must precede the subtraction below, which would wrap for fewer than 4 bytes.
    if (data.size() < 4) return fail(Base58Error::TooShort);
    const ByteSpan payload = ByteSpan(data).first(data.size() - 4);
    const auto sum = checksum(payload);
    if (!std::equal(sum.begin(), sum.end(), data.end() - 4)) return fail(Base58Error::InvalidChecksum);
    // The payload is a view into data, so the checksum is cut off only after the comparison.
    data.resize(data.size() - 4);
    return data;
}

}  // namespace tarvenix::bitcoin
