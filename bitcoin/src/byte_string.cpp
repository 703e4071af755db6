/*
 * Manages the storage of a byte string that either owns a heap buffer or refers to bytes it does
 * not own. Without ownership, only the current size_ bytes may be overwritten in place; growing
 * moves the content to an owned buffer. Code that reallocates fills the new buffer before it calls
 * release(), as the source may lie in the old one.
 */
#include "bitcoin/byte_string.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace tarvenix::bitcoin {

namespace {
std::uint8_t* allocate(std::size_t n) {
    // Size and capacity are kept in 32 bits, so a longer request must fail here before a cast cuts
    // it short.
    if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("byte string too long");
    return std::allocator<std::uint8_t>{}.allocate(n);
}
}  // namespace

void ByteString::take(ByteString& other) {
    // Bytes that other does not own are copied and other stays as it was; an owned buffer changes
    // hands and leaves other empty.
    if (!other.owns()) {
        assign(other.span());
        return;
    }
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    cap_ = std::exchange(other.cap_, 0);
}

void ByteString::reserve(std::size_t n) {
    if (n <= capacity() && (owns() || n <= size_)) return;
    std::uint8_t* fresh = allocate(n);
    if (size_ != 0) std::memcpy(fresh, data_, size_);
    const std::uint32_t size = size_;
    release();
    data_ = fresh;
    size_ = size;
    cap_ = static_cast<std::uint32_t>(n);
}

void ByteString::resize(std::size_t n, std::uint8_t fill) {
    if (n > size_) {
        reserve(n);
        std::memset(data_ + size_, fill, n - size_);
    }
    size_ = static_cast<std::uint32_t>(n);
}

void ByteString::assign(ByteSpan bytes) {
    const bool fits = owns() ? bytes.size() <= cap_ : bytes.size() <= size_;
    if (!fits) {
        std::uint8_t* fresh = allocate(bytes.size());
        std::memcpy(fresh, bytes.data(), bytes.size());
        release();
        data_ = fresh;
        cap_ = static_cast<std::uint32_t>(bytes.size());
    } else if (!bytes.empty()) {
        // The source may overlap this string's own bytes, hence memmove.
        std::memmove(data_, bytes.data(), bytes.size());
    }
    size_ = static_cast<std::uint32_t>(bytes.size());
}

ByteString::iterator ByteString::insert_span(const_iterator pos, ByteSpan bytes) {
    // The position is kept as an offset because pos no longer points into the string once the
    // buffer is replaced.
    const std::size_t at = static_cast<std::size_t>(pos - data_);
    const std::size_t need = size_ + bytes.size();
    if (bytes.empty()) return data_ + at;
    if (!owns() || need > cap_) {
        const std::size_t cap = grown(need);
        std::uint8_t* fresh = allocate(cap);
        if (at != 0) std::memcpy(fresh, data_, at);
        std::memcpy(fresh + at, bytes.data(), bytes.size());
        if (size_ != at) std::memcpy(fresh + at + bytes.size(), data_ + at, size_ - at);
        release();
        data_ = fresh;
        cap_ = static_cast<std::uint32_t>(cap);
    } else {
        // The tail moves first to open the gap: two bytes inserted at 1 in a four-byte string
        // shift three bytes from 1 to 3.
        std::memmove(data_ + at + bytes.size(), data_ + at, size_ - at);
        std::memcpy(data_ + at, bytes.data(), bytes.size());
    }
    size_ = static_cast<std::uint32_t>(need);
    return data_ + at;
}

ByteString::iterator ByteString::erase(const_iterator first, const_iterator last) {
    const std::size_t at = static_cast<std::size_t>(first - data_);
    const std::size_t n = static_cast<std::size_t>(last - first);
    // Closes the gap in place: erasing offsets 1 and 2 of five bytes moves the last two from 3 to
    // 1.
    if (n != 0) std::memmove(data_ + at, data_ + at + n, size_ - at - n);
    size_ -= static_cast<std::uint32_t>(n);
    return data_ + at;
}

}  // namespace tarvenix::bitcoin
