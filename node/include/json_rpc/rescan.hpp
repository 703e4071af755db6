// Turning a Unix time into a block height, for rescans given by time.
#pragma once

#include <cstdint>

#include "json_rpc/rpc_impl.hpp"

namespace tarvenix::json_rpc {

// How far before a start time a rescan begins, so that blocks whose time is behind their
// place in the chain are not missed.
enum class RescanConfidence : std::uint8_t { High = 0, Medium = 1, Low = 2, Exact = 3 };

std::uint32_t margin_seconds(RescanConfidence confidence);

// The time field of the best-chain header at `height`; BlockNotFound when there is none.
Result<std::uint32_t, JsonRpcError> get_block_time(const RpcImpl& impl, std::uint32_t height);

// The height a rescan from `time` starts at: a bounded binary search for the block whose time
// is `time` less the confidence's margin. 0 and the genesis time give 0 without reading;
// times before the genesis block or after the best block give InvalidTimestamp.
Result<std::uint32_t, JsonRpcError> get_block_height_by_timestamp(const RpcImpl& impl, std::uint32_t time,
                                                                   RescanConfidence confidence);

}  // namespace tarvenix::json_rpc
