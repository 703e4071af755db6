// The compact-filter index that the node fills and the wallet servers search: which stored
// blocks may concern a set of scripts.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "bitcoin/uint256.hpp"
#include "compact_filters/flat_filters_store.hpp"

namespace tarvenix::compact_filters {

// A chain that answers `get_block_hash(height)` with an optional-like result.
template <class C>
concept BlockHashSource = requires(const C& chain, std::uint32_t height) {
    { chain.get_block_hash(height).has_value() } -> std::convertible_to<bool>;
    { chain.get_block_hash(height).value() } -> std::convertible_to<bitcoin::uint256>;
};

class NetworkFilters {
public:
    using Error = IterableFilterStoreError;
    using BlockHashLookup = std::function<std::optional<bitcoin::uint256>(std::uint32_t height)>;

    explicit NetworkFilters(FlatFiltersStore store) : store_(std::move(store)) {}

    Result<std::uint32_t, Error> get_height() const { return store_.get_height(); }
    Result<void, Error> set_height(std::uint32_t height) const { return store_.set_height(height); }
    Result<void, Error> put_filter(ByteSpan filter, std::uint32_t height) const {
        return store_.put_filter(filter, height);
    }

    // Hashes of the blocks from `start` (0 when absent) up to `end` whose stored filter may
    // contain any of `scripts`, in file order, each block once even when its height was
    // stored twice. A record whose height has no block hash is skipped; a filter that does
    // not decode counts as a match, so that a damaged record costs a block download rather
    // than a missed wallet transaction.
    Result<std::vector<bitcoin::uint256>, Error> match_any(std::span<const Bytes> scripts,
                                                           std::optional<std::uint32_t> start,
                                                           std::optional<std::uint32_t> end,
                                                           const BlockHashLookup& block_hash) const;

    template <BlockHashSource Chain>
    Result<std::vector<bitcoin::uint256>, Error> match_any(std::span<const Bytes> scripts,
                                                           std::optional<std::uint32_t> start,
                                                           std::optional<std::uint32_t> end,
                                                           const Chain& chain) const {
        return match_any(scripts, start, end, [&chain](std::uint32_t height) -> std::optional<bitcoin::uint256> {
            auto hash = chain.get_block_hash(height);
            if (!hash.has_value()) return std::nullopt;
            return bitcoin::uint256(hash.value());
        });
    }

private:
    FlatFiltersStore store_;
};

}  // namespace tarvenix::compact_filters
