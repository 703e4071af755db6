// Storage of a decoded block: one arena holds its transactions' input and output lists and
// the bytes of their scripts and witnesses, so that decoding allocates a few chunks per block
// rather than several buffers per transaction.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/hex.hpp"

namespace tarvenix::bitcoin {

class ArenaRef;

// Chunks of memory handed out in order and released together when the last reference goes.
class Arena {
public:
    // An arena whose first chunk has `first_chunk` bytes, held by the returned reference.
    static ArenaRef create(std::size_t first_chunk);

    explicit Arena(std::size_t first_chunk) : next_chunk_(first_chunk) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    void* allocate(std::size_t size, std::size_t align) {
        const std::size_t pad = static_cast<std::size_t>(-reinterpret_cast<std::uintptr_t>(next_)) & (align - 1);
        if (left_ < pad + size) return allocate_in_new_chunk(size, align);
        std::byte* at = next_ + pad;
        next_ = at + size;
        left_ -= pad + size;
        return at;
    }
    std::uint8_t* copy(ByteSpan bytes) {
        auto* at = static_cast<std::uint8_t*>(allocate(bytes.size(), 1));
        if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
        return at;
    }

private:
    friend class ArenaRef;
    void* allocate_in_new_chunk(std::size_t size, std::size_t align);

    std::atomic<std::size_t> refs_{0};
    std::vector<std::unique_ptr<std::byte[]>> chunks_;
    std::byte* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t next_chunk_;
};

// A shared reference to an arena; the lists that live in an arena each hold one, so the
// arena lives as long as any of them, whichever thread releases it.
class ArenaRef {
public:
    ArenaRef() = default;
    ArenaRef(const ArenaRef& other) : arena_(other.arena_) {
        if (arena_) arena_->refs_.fetch_add(1, std::memory_order_relaxed);
    }
    ArenaRef(ArenaRef&& other) noexcept : arena_(std::exchange(other.arena_, nullptr)) {}
    ArenaRef& operator=(ArenaRef other) noexcept {
        std::swap(arena_, other.arena_);
        return *this;
    }
    ~ArenaRef() { reset(); }

    // Another reference, counted without an atomic operation: only while no other thread
    // can reach the arena (as while a block is being decoded).
    ArenaRef share_unpublished() const {
        arena_->refs_.store(arena_->refs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return ArenaRef(arena_);
    }

    Arena* get() const { return arena_; }
    Arena* operator->() const { return arena_; }
    explicit operator bool() const { return arena_ != nullptr; }
    void reset() {
        if (arena_ && arena_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) std::default_delete<Arena>{}(arena_);
        arena_ = nullptr;
    }

private:
    friend class Arena;
    explicit ArenaRef(Arena* arena) : arena_(arena) {}

    Arena* arena_ = nullptr;
};

// A vector whose elements lie either in a buffer of its own or in an arena. A list in an
// arena keeps it alive; growing it, copying it or moving it moves the elements into a buffer
// of their own (so a transaction taken out of a block does not keep the block's storage).
template <class T>
class ArenaVector {
public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;
    using reference = T&;
    using const_reference = const T&;

    ArenaVector() = default;
    ArenaVector(std::initializer_list<T> items) { append_copies(items.begin(), items.end()); }
    ArenaVector(const std::vector<T>& items) { append_copies(items.begin(), items.end()); }
    ArenaVector(std::vector<T>&& items) {
        reserve(items.size());
        for (T& item : items) emplace_back(std::move(item));
    }
    ArenaVector(const ArenaVector& other) { append_copies(other.begin(), other.end()); }
    ArenaVector(ArenaVector&& other) { take(other); }
    ArenaVector& operator=(const ArenaVector& other) {
        if (this != &other) {
            ArenaVector copy(other);
            swap_storage(copy);
        }
        return *this;
    }
    ArenaVector& operator=(ArenaVector&& other) {
        if (this != &other) {
            ArenaVector moved(std::move(other));
            swap_storage(moved);
        }
        return *this;
    }
    ArenaVector& operator=(std::initializer_list<T> items) { return *this = ArenaVector(items); }
    ~ArenaVector() { release(); }

    // Replaces the elements with `n` default ones in `ref`'s arena, which the list keeps alive.
    void assign_in_arena(ArenaRef ref, std::size_t n) {
        release();
        if (n == 0) return;
        data_ = static_cast<T*>(ref->allocate(n * sizeof(T), alignof(T)));
        std::uninitialized_default_construct_n(data_, n);  // every member has its initializer
        size_ = cap_ = n;
        arena_ = std::move(ref);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return cap_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    iterator begin() { return data_; }
    iterator end() { return data_ + size_; }
    const_iterator begin() const { return data_; }
    const_iterator end() const { return data_ + size_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T& at(std::size_t i) { return data_[checked(i)]; }
    const T& at(std::size_t i) const { return data_[checked(i)]; }
    T& front() { return data_[0]; }
    const T& front() const { return data_[0]; }
    T& back() { return data_[size_ - 1]; }
    const T& back() const { return data_[size_ - 1]; }
    operator std::vector<T>() const { return std::vector<T>(begin(), end()); }

    void reserve(std::size_t n) {
        if (n > cap_ || arena_) reallocate(std::max(n, size_));
    }
    void clear() {
        std::destroy(begin(), end());
        size_ = 0;
    }
    void push_back(const T& item) { emplace_back(item); }
    void push_back(T&& item) { emplace_back(std::move(item)); }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        if (size_ == cap_ || arena_) {
            // The new element may refer to an element of this list: build it first.
            T item(std::forward<Args>(args)...);
            reallocate(std::max<std::size_t>(size_ + 1, cap_ * 2));
            return *std::construct_at(data_ + size_++, std::move(item));
        }
        return *std::construct_at(data_ + size_++, std::forward<Args>(args)...);
    }
    void pop_back() { std::destroy_at(data_ + --size_); }
    void resize(std::size_t n) {
        if (n < size_) {
            std::destroy(data_ + n, end());
            size_ = n;
            return;
        }
        reserve(n);
        std::uninitialized_value_construct(data_ + size_, data_ + n);
        size_ = n;
    }

    friend bool operator==(const ArenaVector& a, const ArenaVector& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::size_t checked(std::size_t i) const {
        if (i >= size_) throw std::out_of_range("ArenaVector::at");
        return i;
    }
    template <class It>
    void append_copies(It first, It last) {
        reserve(size_ + static_cast<std::size_t>(std::distance(first, last)));
        for (; first != last; ++first) std::construct_at(data_ + size_++, *first);
    }
    void take(ArenaVector& other) {
        if (other.arena_) {
            reserve(other.size_);
            for (T& item : other) std::construct_at(data_ + size_++, std::move(item));
            return;
        }
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        cap_ = std::exchange(other.cap_, 0);
    }
    void swap_storage(ArenaVector& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(cap_, other.cap_);
        std::swap(arena_, other.arena_);
    }
    // Moves the elements into a buffer of this list's own with room for `n`.
    void reallocate(std::size_t n) {
        std::allocator<T> alloc;
        T* fresh = alloc.allocate(n);
        std::size_t moved = 0;
        try {
            for (; moved < size_; ++moved) std::construct_at(fresh + moved, std::move_if_noexcept(data_[moved]));
        } catch (...) {
            std::destroy(fresh, fresh + moved);
            alloc.deallocate(fresh, n);
            throw;
        }
        const std::size_t size = size_;
        release();
        data_ = fresh;
        size_ = size;
        cap_ = n;
    }
    void release() {
        std::destroy(begin(), end());
        if (!arena_ && data_) std::allocator<T>{}.deallocate(data_, cap_);
        arena_.reset();
        data_ = nullptr;
        size_ = cap_ = 0;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
    ArenaRef arena_;  // set while the elements lie in that arena
};

}  // namespace tarvenix::bitcoin
