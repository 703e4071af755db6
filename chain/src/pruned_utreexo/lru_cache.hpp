// A fixed-capacity least-recently-used map. Entries live in one preallocated array linked
// by index and are found through an open-addressing table of entry numbers, so neither a
// hit nor an eviction allocates: the header cache sits on the path of every header saved.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarvenix::chain::detail {

template <class K, class V, class Hash>
class LruCache {
public:
    explicit LruCache(std::size_t capacity)
        : capacity_(capacity), table_(std::bit_ceil(capacity * 2 + 2), kNone), mask_(table_.size() - 1),
          shift_(64 - std::countr_zero(table_.size())) {
        nodes_.reserve(capacity);
    }

    std::size_t size() const { return nodes_.size(); }
    std::size_t capacity() const { return capacity_; }
    bool contains(const K& key) const { return table_[find(key)] != kNone; }

    // A copy of the value; a hit becomes the most recently used entry.
    std::optional<V> get(const K& key) {
        const std::uint32_t i = table_[find(key)];
        if (i == kNone) return std::nullopt;
        touch(i);
        return nodes_[i].value;
    }

    // Inserts or replaces; when full, the least recently used entry makes room.
    void put(const K& key, const V& value) {
        if (capacity_ == 0) return;
        std::size_t pos = find(key);
        if (const std::uint32_t i = table_[pos]; i != kNone) {
            nodes_[i].value = value;
            touch(i);
            return;
        }
        std::uint32_t i;
        if (nodes_.size() < capacity_) {
            i = static_cast<std::uint32_t>(nodes_.size());
            nodes_.push_back(Node{key, value, kNone, kNone});
        } else {
            i = tail_;
            unlink(i);
            erase_slot(find(nodes_[i].key));
            nodes_[i].key = key;
            nodes_[i].value = value;
            pos = find(key);  // the erase may have moved the free slot
        }
        table_[pos] = i;
        push_front(i);
    }

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct Node {
        K key;
        V value;
        std::uint32_t prev;
        std::uint32_t next;
    };

    std::size_t home(const K& key) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(Hash{}(key)) * 0x9e3779b97f4a7c15ull) >> shift_);
    }
    // The slot holding `key`, or the free slot where it would go.
    std::size_t find(const K& key) const {
        std::size_t pos = home(key);
        while (table_[pos] != kNone && !(nodes_[table_[pos]].key == key)) pos = (pos + 1) & mask_;
        return pos;
    }
    // Frees a slot and moves later entries of its run back, so that lookups need no markers.
    void erase_slot(std::size_t hole) {
        table_[hole] = kNone;
        for (std::size_t j = (hole + 1) & mask_; table_[j] != kNone; j = (j + 1) & mask_) {
            const std::size_t want = home(nodes_[table_[j]].key);
            // The entry may fill the hole unless its home lies cyclically in (hole, j].
            if (((j - want) & mask_) >= ((j - hole) & mask_)) {
                table_[hole] = table_[j];
                table_[j] = kNone;
                hole = j;
            }
        }
    }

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
    std::vector<std::uint32_t> table_;  // entry numbers, kNone where free
    std::size_t mask_;
    int shift_;
    std::uint32_t head_ = kNone;
    std::uint32_t tail_ = kNone;
};

}  // namespace tarvenix::chain::detail
