// A fixed-capacity least-recently-used map. Entries live in one preallocated array linked
// by index, so a full cache reuses the evicted slot instead of allocating.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tarvenix::chain::detail {

template <class K, class V, class Hash>
class LruCache {
public:
    explicit LruCache(std::size_t capacity) : capacity_(capacity) {
        nodes_.reserve(capacity);
        index_.reserve(capacity);
    }

    std::size_t size() const { return index_.size(); }
    std::size_t capacity() const { return capacity_; }
    bool contains(const K& key) const { return index_.contains(key); }

    // A copy of the value; a hit becomes the most recently used entry.
    std::optional<V> get(const K& key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        touch(it->second);
        return nodes_[it->second].value;
    }

    // Inserts or replaces; when full, the least recently used entry makes room.
    void put(const K& key, const V& value) {
        if (capacity_ == 0) return;
        if (const auto it = index_.find(key); it != index_.end()) {
            nodes_[it->second].value = value;
            touch(it->second);
            return;
        }
        std::uint32_t slot;
        if (nodes_.size() < capacity_) {
            slot = static_cast<std::uint32_t>(nodes_.size());
            nodes_.push_back(Node{key, value, kNone, kNone});
        } else {
            slot = tail_;
            unlink(slot);
            index_.erase(nodes_[slot].key);
            nodes_[slot].key = key;
            nodes_[slot].value = value;
        }
        index_.emplace(key, slot);
        push_front(slot);
    }

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct Node {
        K key;
        V value;
        std::uint32_t prev;
        std::uint32_t next;
    };

    void unlink(std::uint32_t i) {
        Node& n = nodes_[i];
        (n.prev == kNone ? head_ : nodes_[n.prev].next) = n.next;
        (n.next == kNone ? tail_ : nodes_[n.next].prev) = n.prev;
        n.prev = n.next = kNone;
    }
    void push_front(std::uint32_t i) {
        nodes_[i].prev = kNone;
        nodes_[i].next = head_;
        if (head_ != kNone) nodes_[head_].prev = i;
        head_ = i;
        if (tail_ == kNone) tail_ = i;
    }
    void touch(std::uint32_t i) {
        if (head_ == i) return;
        unlink(i);
        push_front(i);
    }

    std::size_t capacity_;
    std::vector<Node> nodes_;
    std::unordered_map<K, std::uint32_t, Hash> index_;
    std::uint32_t head_ = kNone;
    std::uint32_t tail_ = kNone;
};

}  // namespace tarvenix::chain::detail
