// Consensus encoding: little-endian integers, CompactSize lengths and byte strings.
//
// `ByteReader` keeps a sticky error: after the first failure every read returns a zero
// value and the caller checks `ok()` once at a convenient point. Lengths read from input are
// checked against the bytes left (and a caller's maximum) before anything is allocated.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "bitcoin/uint256.hpp"

namespace tarvenix::bitcoin {

enum class DecodeError {
    UnexpectedEof,         // the input ended inside a value
    NonCanonicalSize,      // a CompactSize not in its shortest form
    OversizedLength,       // a length above the bytes left or the allowed maximum
    InvalidData,           // a value that the format does not allow
    TrailingBytes,         // bytes left after a value that must fill its input
};

const char* to_string(DecodeError e);

// The largest CompactSize accepted as a length (as Bitcoin Core's MAX_SIZE).
inline constexpr std::uint64_t kMaxCompactSize = 0x02000000;

// Writes the CompactSize form of v into out and returns its length (1, 3, 5 or 9).
std::size_t encode_compact_size(std::uint64_t v, std::uint8_t (&out)[9]);
std::size_t compact_size_len(std::uint64_t v);

// The encoding operations over any byte sink: `Sink::put(const std::uint8_t*, std::size_t)`.
// ByteWriter collects the bytes; HashWriter (hash.hpp) hashes them and SizeCounter only
// counts them, so ids and sizes need no intermediate buffer.
template <class Sink>
class WriterOps {
public:
    void u8(std::uint8_t v) { sink().put(&v, 1); }
    void u16(std::uint16_t v) { le<2>(v); }
    void u32(std::uint32_t v) { le<4>(v); }
    void u64(std::uint64_t v) { le<8>(v); }
    void i32(std::int32_t v) { le<4>(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { le<8>(static_cast<std::uint64_t>(v)); }
    void compact_size(std::uint64_t v) {
        std::uint8_t b[9];
        sink().put(b, encode_compact_size(v, b));
    }
    void bytes(ByteSpan b) {
        if (!b.empty()) sink().put(b.data(), b.size());
    }
    // CompactSize length followed by the bytes.
    void var_bytes(ByteSpan b) {
        compact_size(b.size());
        bytes(b);
    }
    void hash(const uint256& h) { sink().put(h.data(), h.size()); }

private:
    Sink& sink() { return static_cast<Sink&>(*this); }
    template <int N>
    void le(std::uint64_t v) {
        std::uint8_t b[N];
        for (int i = 0; i < N; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        sink().put(b, N);
    }
};

class ByteWriter : public WriterOps<ByteWriter> {
public:
    ByteWriter() = default;
    explicit ByteWriter(Bytes& out) : out_(&out) {}

    void put(const std::uint8_t* p, std::size_t n) { buf().insert(buf().end(), p, p + n); }

    Bytes& data() { return buf(); }
    Bytes take() { return std::move(buf()); }
    std::size_t size() const { return out_ ? out_->size() : own_.size(); }

private:
    Bytes& buf() { return out_ ? *out_ : own_; }
    Bytes own_;
    Bytes* out_ = nullptr;
};

// The bytes that `value.serialize(ByteWriter&, args...)` writes.
template <class T, class... Args>
Bytes serialize_to_bytes(const T& value, const Args&... args) {
    ByteWriter w;
    value.serialize(w, args...);
    return w.take();
}

class SizeCounter : public WriterOps<SizeCounter> {
public:
    void put(const std::uint8_t*, std::size_t n) { size_ += n; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_ = 0;
};


class ByteReader {
public:
    explicit ByteReader(ByteSpan input) : in_(input) {}

    bool ok() const { return !failed_; }
    DecodeError error() const { return error_; }
    std::size_t remaining() const { return failed_ ? 0 : in_.size() - pos_; }
    std::size_t position() const { return pos_; }
    bool at_end() const { return remaining() == 0; }
    ByteSpan rest() const { return failed_ ? ByteSpan{} : in_.subspan(pos_); }

    // Marks the reader failed (first error wins); reads return zero values from then on.
    void set_error(DecodeError e) {
        if (!failed_) {
            failed_ = true;
            error_ = e;
        }
    }

    std::uint8_t u8() { return static_cast<std::uint8_t>(le(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(le(4)); }
    std::uint64_t u64() { return le(8); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    uint256 hash();

    std::uint64_t compact_size();
    // A CompactSize used as a count or length: at most `max` and at most the bytes left
    // divided by `min_element_size`, so that no allocation can exceed the input.
    std::uint64_t length(std::uint64_t max = kMaxCompactSize, std::size_t min_element_size = 1);

    // A view of the next n bytes (empty and failed when fewer are left).
    ByteSpan take(std::size_t n);
    void read_into(std::uint8_t* dst, std::size_t n) {
        ByteSpan s = take(n);
        if (!s.empty()) std::memcpy(dst, s.data(), n);
    }
    // CompactSize length then that many bytes.
    Bytes var_bytes(std::uint64_t max = kMaxCompactSize);

private:
    std::uint64_t le(int n) {
        if (failed_ || in_.size() - pos_ < static_cast<std::size_t>(n)) {
            set_error(DecodeError::UnexpectedEof);
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = (v << 8) | in_[pos_ + i];
        pos_ += n;
        return v;
    }

    ByteSpan in_;
    std::size_t pos_ = 0;
    bool failed_ = false;
    DecodeError error_ = DecodeError::UnexpectedEof;
};

inline uint256 ByteReader::hash() {
    uint256 h;
    read_into(h.data(), 32);
    return h;
}

inline std::uint64_t ByteReader::compact_size() {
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

inline std::uint64_t ByteReader::length(std::uint64_t max, std::size_t min_element_size) {
    const std::uint64_t n = compact_size();
    if (!ok()) return 0;
    const std::uint64_t fit = min_element_size == 0 ? UINT64_MAX : remaining() / min_element_size;
    if (n > max || n > fit) {
        set_error(n > fit ? DecodeError::UnexpectedEof : DecodeError::OversizedLength);
        return 0;
    }
    return n;
}

inline ByteSpan ByteReader::take(std::size_t n) {
    if (failed_ || in_.size() - pos_ < n) {
        set_error(DecodeError::UnexpectedEof);
        return {};
    }
    ByteSpan s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
}

// Reads a whole value with `read(ByteReader&) -> T`; the input must be consumed exactly.
template <class T, class F>
Result<T, DecodeError> decode_all(ByteSpan input, F&& read) {
    ByteReader r(input);
    T value = read(r);
    if (!r.ok()) return fail(r.error());
    if (!r.at_end()) return fail(DecodeError::TrailingBytes);
    return value;
}

}  // namespace tarvenix::bitcoin
