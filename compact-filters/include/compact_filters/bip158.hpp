// BIP158 compact block filters: the Golomb-coded set (P = 19, M = 784931) of the basic
// filter, its filter-header chain, building a block's basic filter and matching scripts.
//
// A filter is a CompactSize element count N followed by the sorted hashed elements as
// Golomb-Rice coded deltas, most significant bit first. Elements are hashed with SipHash-2-4
// under a key taken from the block hash and mapped into [0, N * M).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/script.hpp"
#include "bitcoin/uint256.hpp"

namespace tarvenix::compact_filters {

inline constexpr unsigned kBasicFilterP = 19;
inline constexpr std::uint64_t kBasicFilterM = 784931;

// The SipHash key of a block's filter: the first 16 bytes of the block hash, as two
// little-endian words.
struct FilterKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;

    static FilterKey for_block(const bitcoin::uint256& block_hash);
};

enum class FilterDecodeError {
    InvalidElementCount,  // the element count is missing or not in its shortest form
    TooManyElements,      // more elements than the data can hold at P + 1 bits each
    Truncated,            // the data ends before the last element
};

const char* to_string(FilterDecodeError e);
// The kind name.
const char* debug(FilterDecodeError e);

// Element value in [0, range): the high 64 bits of SipHash(key, element) * range.
std::uint64_t hash_to_range(const FilterKey& key, ByteSpan element, std::uint64_t range);

// The filter of a set of distinct elements.
Bytes encode_filter(const FilterKey& key, std::span<const ByteSpan> elements);

// The basic filter of a block: each output script except empty and OP_RETURN ones, and each
// non-empty script the block's inputs spend (`spent_scripts`, in any order), each once.
Bytes build_basic_filter(const bitcoin::Block& block, std::span<const bitcoin::Script> spent_scripts);

// Double SHA-256 of the filter bytes.
bitcoin::uint256 filter_hash(ByteSpan filter);
// Double SHA-256 of the filter hash followed by the previous block's filter header.
bitcoin::uint256 filter_header(ByteSpan filter, const bitcoin::uint256& prev_header);

// Every element value of a filter, in increasing order.
Result<std::vector<std::uint64_t>, FilterDecodeError> decode_filter(ByteSpan filter);

// Tests filters against one set of scripts, keeping its scratch space between filters. It
// refers to the scripts, which must outlive it.
class FilterMatcher {
public:
    explicit FilterMatcher(std::span<const Bytes> scripts) : scripts_(scripts) {}

    // Whether any script may be in the filter (false positives at rate 1 / M). An empty
    // filter or an empty script list never matches. Decoding stops at the first match or
    // once the decoded values pass every script's value.
    Result<bool, FilterDecodeError> match_any(ByteSpan filter, const FilterKey& key);

private:
    std::span<const Bytes> scripts_;
    std::vector<std::uint64_t> values_;
    std::vector<std::uint64_t> scratch_;
    std::vector<std::uint32_t> counts_;
};

}  // namespace tarvenix::compact_filters
