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
    out[0] = n == 3 ? 0xfd : n == 5 ? 0xfe : 0xff;
    for (std::size_t i = 1; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (i - 1)));
    return n;
}

std::size_t compact_size_len(std::uint64_t v) {
    if (v < 0xfd) return 1;
    if (v <= 0xffff) return 3;
    if (v <= 0xffffffff) return 5;
    return 9;
}

uint256 ByteReader::hash() {
    uint256 h;
    read_into(h.data(), 32);
    return h;
}

std::uint64_t ByteReader::compact_size() {
    const std::uint8_t first = u8();
    std::uint64_t v = first;
    std::uint64_t min = 0;
    if (first == 0xfd) {
        v = u16();
        min = 0xfd;
    } else if (first == 0xfe) {
        v = u32();
        min = 0x10000;
    } else if (first == 0xff) {
        v = u64();
        min = 0x100000000ULL;
    }
    if (!ok()) return 0;
    if (v < min) {
        set_error(DecodeError::NonCanonicalSize);
        return 0;
    }
    return v;
}

std::uint64_t ByteReader::length(std::uint64_t max, std::size_t min_element_size) {
    const std::uint64_t n = compact_size();
    if (!ok()) return 0;
    const std::uint64_t fit = min_element_size == 0 ? UINT64_MAX : remaining() / min_element_size;
    if (n > max || n > fit) {
        set_error(n > fit ? DecodeError::UnexpectedEof : DecodeError::OversizedLength);
        return 0;
    }
    return n;
}

ByteSpan ByteReader::take(std::size_t n) {
    if (failed_ || in_.size() - pos_ < n) {
        set_error(DecodeError::UnexpectedEof);
        return {};
    }
    ByteSpan s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
}

Bytes ByteReader::var_bytes(std::uint64_t max) {
    const std::uint64_t n = length(max);
    ByteSpan s = take(static_cast<std::size_t>(n));
    return Bytes(s.begin(), s.end());
}

}  // namespace tarvenix::bitcoin
