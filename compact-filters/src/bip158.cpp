/*
 * Encodes and decodes block filters and tests them against scripts. Building collects a block's
 * scripts, hashes them into a range that grows with their number, sorts the values and writes the
 * gaps between them as Golomb-Rice codes. Reading splits off the element count, checks it against
 * the data size and adds the gaps up again. Matching hashes the wanted scripts into the same
 * range, sorts them and walks both sorted sequences together, so it needs neither a decoded list
 * nor a lookup per script.
 */
#include "compact_filters/bip158.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "bitcoin/hash.hpp"
#include "bitcoin/serialize.hpp"

namespace tarvenix::compact_filters {

namespace {

// memcpy allows an address of any alignment; the swap makes the result the same on hosts of either
// byte order.
std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return std::endian::native == std::endian::little ? v : __builtin_bswap64(v);
}

std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}

// Appends bits most significant first.
class BitWriter {
public:
    explicit BitWriter(Bytes& out) : out_(out) {}

    // Fewer than 8 bits are pending between calls, so at most 7 + 32 = 39 bits matter at once.
    // Bits already written out stay in the upper part of acc_ and do no harm, because only the low
    // byte of each shift is stored.
    void write(std::uint64_t value, unsigned bits) {  // bits <= 32
        acc_ = (acc_ << bits) | (value & ((std::uint64_t{1} << bits) - 1));
        pending_ += bits;
        while (pending_ >= 8) {
            pending_ -= 8;
            out_.push_back(static_cast<std::uint8_t>(acc_ >> pending_));
        }
    }
    // The quotient delta >> 19 is written in unary and the low 19 bits in binary. A delta of
    // 1,000,000 has quotient 1 and remainder 475,712, so it becomes the bits 10 followed by 19
    // remainder bits.
    void golomb_rice(std::uint64_t delta) {
        std::uint64_t q = delta >> kBasicFilterP;
        // Long runs of ones go out 32 at a time, the most write() accepts. That leaves q at 31 or
        // less, so q + 1 bits fit in the next call; q = 3 gives 1110.
        for (; q >= 32; q -= 32) write(0xffffffff, 32);
        write(((std::uint64_t{1} << q) - 1) << 1, static_cast<unsigned>(q) + 1);  // q ones, a zero
        // The mask in write() removes the quotient bits from delta.
        write(delta, kBasicFilterP);
    }
    // The last byte is filled up with zero bits: 3 pending bits are shifted left by 5. Nothing may
    // be written after this, or the padding would end up inside the stream.
    void flush() {
        if (pending_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_ << (8 - pending_)));
        pending_ = 0;
    }

private:
    Bytes& out_;
    std::uint64_t acc_ = 0;
    unsigned pending_ = 0;
};

// Reads Golomb-Rice deltas. The buffer holds `count_` valid bits at its top (at most 63, so
// that every shift stays below 64); refills take eight bytes at a time away from the end.
class GolombRiceReader {
public:
    explicit GolombRiceReader(ByteSpan data) : p_(data.data()), end_(data.data() + data.size()) {}

    // Returns false when the data ends inside a delta. The unary part may span several refills,
    // while the remainder is taken in one piece.
    bool next(std::uint64_t& delta) {
        std::uint64_t q = 0;
        for (;;) {
            if (count_ < kBasicFilterP + 1) refill();
            if (count_ == 0) return false;
            // A fast refill can leave data bits below the counted ones, so the run of ones is
            // capped at count_.
            const unsigned ones = std::min<unsigned>(static_cast<unsigned>(std::countl_one(buf_)), count_);
            if (ones < count_) {
                q += ones;
                consume(ones + 1);
                break;
            }
            // All counted bits were ones, so the run goes on after a refill. Clearing the buffer
            // loses nothing: uncounted bits belong to bytes that p_ has not passed yet.
            q += count_;
            buf_ = 0;
            count_ = 0;
        }
        if (count_ < kBasicFilterP) {
            refill();
            if (count_ < kBasicFilterP) return false;
        }
        delta = (q << kBasicFilterP) | (buf_ >> (64 - kBasicFilterP));
        consume(kBasicFilterP);
        return true;
    }

private:
    void consume(unsigned bits) {
        buf_ <<= bits;
        count_ -= bits;
    }
    void refill() {
        if (end_ - p_ >= 8) {
            // Eight bytes are loaded but only the whole bytes that fit are counted. With count_ =
            // 19, p_ moves 5 bytes and count_ becomes 19 + 40 = 59, which is 19 | 56. The partial
            // byte left below is loaded again by the next refill, and OR-ing equal bits changes
            // nothing.
            buf_ |= load_be64(p_) >> count_;
            p_ += (63 - count_) >> 3;
            count_ |= 56;
            return;
        }
        // Near the end an eight-byte load would run past the data, so single bytes are added while
        // one still fits under 63 bits.
        while (count_ <= 55 && p_ < end_) {
            buf_ |= std::uint64_t{*p_++} << (56 - count_);
            count_ += 8;
        }
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint64_t buf_ = 0;
    unsigned count_ = 0;
};

struct FilterParts {
    std::uint64_t n = 0;
    ByteSpan data;
};

Result<FilterParts, FilterDecodeError> split_filter(ByteSpan filter) {
    bitcoin::ByteReader r(filter);
    FilterParts parts;
    parts.n = r.compact_size();
    if (!r.ok()) return fail(FilterDecodeError::InvalidElementCount);
    // With 100 data bytes the limit below is 800 / 20 = 40 elements. A count of zero with no data
    // passes.
    parts.data = r.rest();
    // Each element takes at least P + 1 bits; this also keeps N * M far from overflowing.
    if (parts.n > parts.data.size() * 8 / (kBasicFilterP + 1)) return fail(FilterDecodeError::TooManyElements);
    return parts;
}

// Sorts values spread evenly over [0, range): a counting pass on the high bits puts each in
// its bucket, and an insertion pass fixes the order within buckets. For the hundred or so
// scripts of a rescan this is several times faster than a comparison sort.
void sort_spread(std::vector<std::uint64_t>& values, std::uint64_t range, std::vector<std::uint64_t>& scratch,
                 std::vector<std::uint32_t>& counts) {
    const std::size_t n = values.size();
    if (n > 16) {
        // There are at least as many buckets as values. For 100 values in a range of 784,931,000
        // these are 7 and 30 bits, so the shift is 23 and the bucket numbers reach 93 out of 128.
        // Values must be below range, or the index would leave counts.
        const unsigned bucket_bits = static_cast<unsigned>(std::bit_width(n - 1));
        const unsigned range_bits = static_cast<unsigned>(std::bit_width(range - 1));
        const unsigned shift = range_bits > bucket_bits ? range_bits - bucket_bits : 0;
        counts.assign((std::size_t{1} << bucket_bits) + 1, 0);
        // Counting one slot further on makes the running sum below turn counts[b] into the start
        // position of bucket b.
        for (std::uint64_t v : values) ++counts[(v >> shift) + 1];
        for (std::size_t b = 1; b < counts.size(); ++b) counts[b] += counts[b - 1];
        scratch.resize(n);
        // Each placement advances its bucket's position, so values of one bucket lie next to each
        // other.
        for (std::uint64_t v : values) scratch[counts[v >> shift]++] = v;
        values.swap(scratch);
    }
    // For 16 values or fewer this pass does the whole sort. After the bucket pass a value only
    // moves within its own bucket, so the moves are short.
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint64_t v = values[i];
        std::size_t j = i;
        for (; j > 0 && values[j - 1] > v; --j) values[j] = values[j - 1];
        values[j] = v;
    }
}

}  // namespace

FilterKey FilterKey::for_block(const bitcoin::uint256& block_hash) {
    return {load_le64(block_hash.data()), load_le64(block_hash.data() + 8)};
}

const char* to_string(FilterDecodeError e) {
    switch (e) {
        case FilterDecodeError::InvalidElementCount: return "the filter's element count is unreadable";
        case FilterDecodeError::TooManyElements: return "the filter holds fewer bits than its element count needs";
        case FilterDecodeError::Truncated: return "the filter ends before its last element";
    }
    return "invalid filter";
}

const char* debug(FilterDecodeError e) {
    switch (e) {
        case FilterDecodeError::InvalidElementCount: return "InvalidElementCount";
        case FilterDecodeError::TooManyElements: return "TooManyElements";
        case FilterDecodeError::Truncated: return "Truncated";
    }
    return "FilterDecodeError";
}

// Scales the hash as a fraction of 2^64: a hash of 2^63 with range 1000 gives 500. The result is
// below any nonzero range, without a division.
std::uint64_t hash_to_range(const FilterKey& key, ByteSpan element, std::uint64_t range) {
    const unsigned __int128 product =
        static_cast<unsigned __int128>(bitcoin::siphash24(key.k0, key.k1, element)) * range;
    return static_cast<std::uint64_t>(product >> 64);
}

Bytes encode_filter(const FilterKey& key, std::span<const ByteSpan> elements) {
    // The range depends on the number of elements, so a reader must derive it from the stored
    // count to get the same values.
    const std::uint64_t range = elements.size() * kBasicFilterM;
    std::vector<std::uint64_t> values;
    values.reserve(elements.size());
    for (ByteSpan e : elements) values.push_back(hash_to_range(key, e, range));
    std::sort(values.begin(), values.end());

    Bytes out;
    bitcoin::ByteWriter(out).compact_size(values.size());
    BitWriter bits(out);
    std::uint64_t last = 0;
    for (std::uint64_t v : values) {
        // Sorting keeps the difference from wrapping below zero. The first gap is the first value
        // itself, and two elements that hash to the same value give a gap of 0.
        bits.golomb_rice(v - last);
        last = v;
    }
    bits.flush();
    return out;
}

Bytes build_basic_filter(const bitcoin::Block& block, std::span<const bitcoin::Script> spent_scripts) {
    // The spans refer to scripts owned by the block and the caller, so no script bytes are copied.
    std::vector<ByteSpan> elements;
    for (const auto& tx : block.txdata)
        for (const auto& out : tx.outputs)
            if (!out.script_pubkey.empty() && out.script_pubkey[0] != bitcoin::OP_RETURN)
                elements.push_back(out.script_pubkey.span());
    for (const auto& s : spent_scripts)
        if (!s.empty()) elements.push_back(s.span());
    auto less = [](ByteSpan a, ByteSpan b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); };
    auto equal = [](ByteSpan a, ByteSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); };
    // This order only brings equal scripts together for unique(); the encoder sorts again by
    // hashed value. A duplicate left in would raise the count and change the range of every
    // element.
    std::sort(elements.begin(), elements.end(), less);
    elements.erase(std::unique(elements.begin(), elements.end(), equal), elements.end());
    return encode_filter(FilterKey::for_block(block.hash()), elements);
}

bitcoin::uint256 filter_hash(ByteSpan filter) { return bitcoin::sha256d(filter); }

bitcoin::uint256 filter_header(ByteSpan filter, const bitcoin::uint256& prev_header) {
    std::array<std::uint8_t, 64> buf;
    const bitcoin::uint256 h = filter_hash(filter);
    std::copy(h.bytes.begin(), h.bytes.end(), buf.begin());
    // The previous header fills the second half, so each header commits to all filters before it.
    std::copy(prev_header.bytes.begin(), prev_header.bytes.end(), buf.begin() + 32);
    return bitcoin::sha256d(buf);
}

Result<std::vector<std::uint64_t>, FilterDecodeError> decode_filter(ByteSpan filter) {
    auto parts = split_filter(filter);
    if (!parts) return fail(parts.error());
    std::vector<std::uint64_t> values;
    values.reserve(parts->n);  // bounded by the data size above
    GolombRiceReader reader(parts->data);
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < parts->n; ++i) {
        std::uint64_t delta;
        if (!reader.next(delta)) return fail(FilterDecodeError::Truncated);
        value += delta;
        values.push_back(value);
    }
    return values;
}

// The answer may come before the last element is read, so a cut-off filter is reported as
// truncated only if the missing part was needed.
Result<bool, FilterDecodeError> FilterMatcher::match_any(ByteSpan filter, const FilterKey& key) {
    auto parts = split_filter(filter);
    if (!parts) return fail(parts.error());
    if (parts->n == 0 || scripts_.empty()) return false;

    const std::uint64_t range = parts->n * kBasicFilterM;
    // The values depend on the block's key and element count, so they are computed anew for each
    // filter; clearing keeps the allocated memory.
    values_.clear();
    for (const Bytes& s : scripts_) values_.push_back(hash_to_range(key, s, range));
    sort_spread(values_, range, scratch_, counts_);

    GolombRiceReader reader(parts->data);
    std::uint64_t value = 0;
    std::size_t next_query = 0;
    for (std::uint64_t i = 0; i < parts->n; ++i) {
        std::uint64_t delta;
        if (!reader.next(delta)) return fail(FilterDecodeError::Truncated);
        value += delta;
        // Filter values never decrease, so a script value below the current one can no longer
        // match. With script values 5 and 9 and filter values 3, 7 and 9, the 5 is passed at 7 and
        // the 9 matches.
        while (values_[next_query] < value)
            if (++next_query == values_.size()) return false;
        if (values_[next_query] == value) return true;
    }
    return false;
}

}  // namespace tarvenix::compact_filters
