// A fixed-capacity least-recently-used map. Entries live in preallocated arrays linked by
// index and are found through an open-addressing table of entry numbers, so neither a hit
// nor an eviction allocates: the header cache sits on the path of every header saved.
// The table keeps a tag of each key's hash beside its entry number, and the recency links
// and tags of the entries sit apart from their keys and values: probing, eviction and
// relinking stay within a few small arrays, and a cold entry is only ever overwritten.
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
        : capacity_(capacity), table_(std::bit_ceil(capacity * 2 + 2), Slot{kNone, 0}), mask_(table_.size() - 1),
          shift_(32 - std::countr_zero(table_.size())) {
        keys_.reserve(capacity);
        values_.reserve(capacity);
        links_.reserve(capacity);
    }

    std::size_t size() const { return keys_.size(); }
    std::size_t capacity() const { return capacity_; }
    bool contains(const K& key) const { return table_[find(key, tag_of(key))].entry != kNone; }

    // A copy of the value; a hit becomes the most recently used entry.
    std::optional<V> get(const K& key) {
        const std::uint32_t i = table_[find(key, tag_of(key))].entry;
        if (i == kNone) return std::nullopt;
        touch(i);
        return values_[i];
    }

    // Inserts or replaces; when full, the least recently used entry makes room.
    void put(const K& key, const V& value) {
        if (capacity_ == 0) return;
        const std::uint32_t tag = tag_of(key);
        std::size_t pos = find(key, tag);
        if (const std::uint32_t i = table_[pos].entry; i != kNone) {
            values_[i] = value;
            touch(i);
            return;
        }
        std::uint32_t i;
        if (keys_.size() < capacity_) {
            i = static_cast<std::uint32_t>(keys_.size());
            keys_.push_back(key);
            values_.push_back(value);
            links_.push_back(Links{kNone, kNone, tag});
        } else {
            i = tail_;
            unlink(i);
            erase_slot(slot_of_entry(i));
            keys_[i] = key;
            values_[i] = value;
            links_[i].tag = tag;
            pos = find(key, tag);  // the erase may have moved the free slot
        }
        table_[pos] = Slot{i, tag};
        push_front(i);
    }

private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct Slot {
        std::uint32_t entry;  // kNone where free
        std::uint32_t tag;
    };
    struct Links {
        std::uint32_t prev;
        std::uint32_t next;
        std::uint32_t tag;
    };

    // The high half of the mixed hash: its top bits choose the home slot.
    static std::uint32_t tag_of(const K& key) {
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(Hash{}(key)) * 0x9e3779b97f4a7c15ull) >> 32);
    }
    std::size_t home(std::uint32_t tag) const { return tag >> shift_; }

    // The slot holding `key`, or the free slot where it would go.
    std::size_t find(const K& key, std::uint32_t tag) const {
        std::size_t pos = home(tag);
        while (table_[pos].entry != kNone && !(table_[pos].tag == tag && keys_[table_[pos].entry] == key))
            pos = (pos + 1) & mask_;
        return pos;
    }
    // The slot of a stored entry, found by its number without reading its key.
    std::size_t slot_of_entry(std::uint32_t i) const {
        std::size_t pos = home(links_[i].tag);
        while (table_[pos].entry != i) pos = (pos + 1) & mask_;
        return pos;
    }
    // Frees a slot and moves later entries of its run back, so that lookups need no markers.
    void erase_slot(std::size_t hole) {
        table_[hole].entry = kNone;
        for (std::size_t j = (hole + 1) & mask_; table_[j].entry != kNone; j = (j + 1) & mask_) {
            const std::size_t want = home(table_[j].tag);
            // The entry may fill the hole unless its home lies cyclically in (hole, j].
            if (((j - want) & mask_) >= ((j - hole) & mask_)) {
                table_[hole] = table_[j];
                table_[j].entry = kNone;
                hole = j;
            }
        }
    }

    void unlink(std::uint32_t i) {
        Links& n = links_[i];
        (n.prev == kNone ? head_ : links_[n.prev].next) = n.next;
        (n.next == kNone ? tail_ : links_[n.next].prev) = n.prev;
        n.prev = n.next = kNone;
    }
    void push_front(std::uint32_t i) {
        links_[i].prev = kNone;
        links_[i].next = head_;
        if (head_ != kNone) links_[head_].prev = i;
        head_ = i;
        if (tail_ == kNone) tail_ = i;
    }
    void touch(std::uint32_t i) {
        if (head_ == i) return;
        unlink(i);
        push_front(i);
    }

    std::size_t capacity_;
    std::vector<K> keys_;
    std::vector<V> values_;
    std::vector<Links> links_;  // by entry number, beside keys_ and values_
    std::vector<Slot> table_;
    std::size_t mask_;
    int shift_;
    std::uint32_t head_ = kNone;
    std::uint32_t tail_ = kNone;
};

}  // namespace tarvenix::chain::detail
