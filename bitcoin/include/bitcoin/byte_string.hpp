// A byte string with the vector members that scripts and witnesses use, whose bytes either
// belong to it or lie in the storage of the decoded block that holds it.
//
// Bytes in block storage are the string's alone (each range of the storage belongs to one
// string), so they may be written in place; any change of size first moves them into a
// buffer of the string's own. A copy or a move always owns its bytes, so nothing that leaves
// a block refers to the block's storage.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>

#include "base/hex.hpp"

namespace tarvenix::bitcoin {

class ByteString {
public:
    using value_type = std::uint8_t;
    using size_type = std::size_t;
    using iterator = std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    ByteString() = default;
    ByteString(ByteSpan bytes) { assign(bytes); }
    ByteString(const Bytes& bytes) : ByteString(ByteSpan(bytes)) {}
    ByteString(std::initializer_list<std::uint8_t> bytes) : ByteString(ByteSpan(bytes.begin(), bytes.size())) {}
    ByteString(const ByteString& other) : ByteString(other.span()) {}
    ByteString(ByteString&& other) { take(other); }
    ByteString& operator=(const ByteString& other) {
        if (this != &other) assign(other.span());
        return *this;
    }
    ByteString& operator=(ByteString&& other) {
        if (this != &other) take(other);
        return *this;
    }
    ~ByteString() {
        if (owns()) std::allocator<std::uint8_t>{}.deallocate(data_, cap_);
    }

    // Makes the string the `size` bytes at `data` in a block's storage, which outlives it.
    void borrow(std::uint8_t* data, std::size_t size) {
        release();
        if (size == 0) return;
        data_ = data;
        size_ = static_cast<std::uint32_t>(size);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return cap_ != 0 ? cap_ : size_; }
    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    iterator begin() { return data_; }
    iterator end() { return data_ + size_; }
    const_iterator begin() const { return data_; }
    const_iterator end() const { return data_ + size_; }
    std::uint8_t& operator[](std::size_t i) { return data_[i]; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }
    std::uint8_t& front() { return data_[0]; }
    std::uint8_t front() const { return data_[0]; }
    std::uint8_t& back() { return data_[size_ - 1]; }
    std::uint8_t back() const { return data_[size_ - 1]; }
    ByteSpan span() const { return {data_, size_}; }
    operator Bytes() const { return Bytes(begin(), end()); }

    void reserve(std::size_t n);
    void clear() { size_ = 0; }
    void push_back(std::uint8_t b) {
        if (size_ >= cap_) reserve(grown(size_ + 1));  // also when the bytes are borrowed
        data_[size_++] = b;
    }
    void pop_back() { --size_; }
    void resize(std::size_t n, std::uint8_t fill = 0);
    void assign(ByteSpan bytes);
    // Inserts the bytes of [first, last), which may lie in this string, before `pos`.
    template <class It>
    iterator insert(const_iterator pos, It first, It last) {
        if constexpr (std::contiguous_iterator<It>) {
            const ByteSpan bytes(std::to_address(first), static_cast<std::size_t>(last - first));
            if (!overlaps(bytes)) return insert_span(pos, bytes);
        }
        const Bytes copy(first, last);
        return insert_span(pos, copy);
    }
    iterator insert(const_iterator pos, std::uint8_t b) { return insert_span(pos, ByteSpan(&b, 1)); }
    iterator insert(const_iterator pos, std::initializer_list<std::uint8_t> bytes) {
        return insert_span(pos, ByteSpan(bytes.begin(), bytes.size()));
    }
    iterator erase(const_iterator first, const_iterator last);

    friend bool operator==(const ByteString& a, const ByteString& b) { return std::ranges::equal(a, b); }
    friend bool operator==(const ByteString& a, const Bytes& b) { return std::ranges::equal(a, b); }
    friend std::strong_ordering operator<=>(const ByteString& a, const ByteString& b) {
        return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    bool owns() const { return cap_ != 0; }
    std::size_t grown(std::size_t need) const { return std::max<std::size_t>(need, std::size_t{cap_} * 2); }
    bool overlaps(ByteSpan bytes) const {
        const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
        const auto own = reinterpret_cast<std::uintptr_t>(data_);
        return at < own + capacity() && own < at + bytes.size();
    }
    void take(ByteString& other);
    void release() {
        if (owns()) std::allocator<std::uint8_t>{}.deallocate(data_, cap_);
        data_ = nullptr;
        size_ = cap_ = 0;
    }
    iterator insert_span(const_iterator pos, ByteSpan bytes);

    std::uint8_t* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t cap_ = 0;  // 0: no buffer of its own (empty, or bytes in block storage)
};

}  // namespace tarvenix::bitcoin
