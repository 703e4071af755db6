/*
 * Encodes compact sizes, reads length-prefixed byte strings and names decode errors. The encoder
 * asks compact_size_len for the width first, so the two can't disagree.
 */
#include "bitcoin/serialize.hpp"

namespace tarvenix::bitcoin {

const char* to_string(DecodeError e) {
    switch (e) {
        case DecodeError::UnexpectedEof: return "unexpected end of data";
        case DecodeError::NonCanonicalSize: return "non-canonical compact size";
        case DecodeError::OversizedLength: return "length exceeds the data or its limit";
        case DecodeError::InvalidData: return "invalid data";
        case DecodeError::TrailingBytes: return "unexpected trailing bytes";
    }
    return "unknown decode error";
}

std::size_t encode_compact_size(std::uint64_t v, std::uint8_t (&out)[9]) {
    const std::size_t n = compact_size_len(v);
    if (n == 1) {
        out[0] = static_cast<std::uint8_t>(v);
        return 1;
    }
    // The marker byte announces 2, 4 or 8 little-endian bytes: 515 is written as fd 03 02.
    out[0] = n == 3 ? 0xfd : n == 5 ? 0xfe : 0xff;
    for (std::size_t i = 1; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (i - 1)));
    return n;
}

// The limit is 0xfd and not 0xff because 0xfd to 0xff serve as markers.
std::size_t compact_size_len(std::uint64_t v) {
    if (v < 0xfd) return 1;
    if (v <= 0xffff) return 3;
    if (v <= 0xffffffff) return 5;
    return 9;
}

Bytes ByteReader::var_bytes(std::uint64_t max) {
    const std::uint64_t n = length(max);
    ByteSpan s = take(static_cast<std::size_t>(n));
    // Copies the bytes, so the result doesn't depend on the reader's input.
    return Bytes(s.begin(), s.end());
}

}  // namespace tarvenix::bitcoin
