/*
 * Finds the block height at which a rescan for a given time starts. The time minus a margin
 * becomes the target, and a bisection between genesis and tip reads one block time per round until
 * it hits the target or the range is small, then answers with the lower end.
 */
#include "json_rpc/rescan.hpp"

#include <bit>

#include "json_rpc/blockchain.hpp"

namespace tarvenix::json_rpc {

std::uint32_t margin_seconds(RescanConfidence confidence) {
    switch (confidence) {
        case RescanConfidence::High: return 2760;
        case RescanConfidence::Medium: return 1800;
        case RescanConfidence::Low: return 1380;
        case RescanConfidence::Exact: return 0;
    }
    return 0;
}

Result<std::uint32_t, JsonRpcError> get_block_time(const RpcImpl& impl, std::uint32_t height) {
    TVX_TRY(hash, get_block_hash_inner(impl, height));
    TVX_TRY(header, get_block_header_inner(impl, hash));
    return header.time;
}

Result<std::uint32_t, JsonRpcError> get_block_height_by_timestamp(const RpcImpl& impl, std::uint32_t time,
                                                                   RescanConfidence confidence) {
    const std::uint32_t genesis_time = impl.chain().chain_params().genesis.header.time;
    if (time == 0 || time == genesis_time) return 0u;
    std::uint32_t hi = impl.chain().get_best_block().first;
    TVX_TRY(tip_time, get_block_time(impl, hi));
    if (time < genesis_time || time > tip_time) return fail(JsonRpcError(JsonRpcError::Kind::InvalidTimestamp));
    const std::uint32_t margin = margin_seconds(confidence);
    // Clamped because the subtraction is unsigned. With High, 1700001000 becomes 1699998240.
    const std::uint32_t target = time < margin ? 0 : time - margin;

    // hi is at least 1 here: with only the genesis block every other time is out of range.
    std::uint32_t lo = 0;
    for (int round = std::bit_width(hi); round > 0; --round) {
        // Widened so that lo + hi cannot overflow.
        const std::uint32_t mid = static_cast<std::uint32_t>((static_cast<std::uint64_t>(lo) + hi) / 2);
        TVX_TRY(mid_time, get_block_time(impl, mid));
        if (mid_time == target) return mid;
        // lo is 0 or a height whose time is below the target. With tip 8 and a target between the
        // times of blocks 3 and 4, mid is 4, 2, then 3, and the answer is 2.
        if (hi - lo <= 2) return lo;
        (mid_time > target ? hi : lo) = mid;
    }
    return fail(JsonRpcError(JsonRpcError::Kind::BlockNotFound));
}

}  // namespace tarvenix::json_rpc
