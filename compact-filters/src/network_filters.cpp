/*
 * Scans the stored filters from start (0 if absent) to end and returns the hashes of the blocks
 * that may hold one of the scripts, each hash once and in scan order.
 */
#include "compact_filters/network_filters.hpp"

#include <unordered_set>

#include "compact_filters/bip158.hpp"

namespace tarvenix::compact_filters {

Result<std::vector<bitcoin::uint256>, IterableFilterStoreError> NetworkFilters::match_any(
    std::span<const Bytes> scripts, std::optional<std::uint32_t> start, std::optional<std::uint32_t> end,
    const BlockHashLookup& block_hash) const {
    std::vector<bitcoin::uint256> found;
    if (scripts.empty()) return found;
    std::unordered_set<bitcoin::uint256, bitcoin::Uint256Hasher> listed;
    FilterMatcher matcher(scripts);
    TVX_TRY_VOID(store_.for_each_filter(start.value_or(0), end, [&](std::uint32_t height, ByteSpan filter) {
        const std::optional<bitcoin::uint256> hash = block_hash(height);
        if (!hash || listed.contains(*hash)) return;
        const auto matched = matcher.match_any(filter, FilterKey::for_block(*hash));
        // A filter that fails to decode counts as a match. A miss is not entered in listed, so a
        // later record for the same block is still tested.
        if (matched && !*matched) return;
        listed.insert(*hash);
        found.push_back(*hash);
    }));
    return found;
}

}  // namespace tarvenix::compact_filters
