// Rescans of past blocks for newly watched scripts. The node keeps no blocks: the compact
// filters tell which blocks may touch the scripts, those are asked of peers one at a time and
// fed to the wallet in chain order. The JSON-RPC and Electrum servers share this routine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "compact_filters/network_filters.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "watch_only/lib.hpp"
#include "wire/p2p_wire/node/mod.hpp"
#include "wire/p2p_wire/node_handle.hpp"

namespace tarvenix::watch_only {

// Where whole blocks come from. The error is the text of a call that could not be made;
// nullopt means the peer asked did not have the block.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    virtual rt::Task<Result<std::optional<bitcoin::Block>, std::string>> get_block(const bitcoin::uint256& hash) = 0;
};

// Blocks asked of the node's peers.
class NodeBlockSource final : public BlockSource {
public:
    explicit NodeBlockSource(wire::NodeHandle node) : node_(std::move(node)) {}
    rt::Task<Result<std::optional<bitcoin::Block>, std::string>> get_block(const bitcoin::uint256& hash) override;

private:
    wire::NodeHandle node_;
};

struct RescanTimings {
    std::chrono::milliseconds first_retry{1000};  // doubled after each failed try
    std::uint32_t tries = 5;                      // per block before it counts as missing
    // Then one try per period until it comes; none: a missing block ends the rescan.
    std::optional<std::chrono::milliseconds> missing_retry = std::chrono::milliseconds(60000);
    std::shared_ptr<const rt::Clock> clock = std::make_shared<rt::Clock>();
};

// Takes each matching block, in chain order, once it has come. The wallet processes it
// unless a sink is given: a server that tells its clients what a block changed takes the
// block into its own task instead. An error (the failing component's text) ends the rescan.
using BlockSink = std::function<rt::Task<Result<void, std::string>>(bitcoin::Block block, std::uint32_t height)>;

// What a rescan works with; everything is shared with the node and the servers.
struct RescanContext {
    std::shared_ptr<const compact_filters::NetworkFilters> filters;
    std::shared_ptr<const chain::BlockchainInterface> chain;
    std::shared_ptr<AddressCache> wallet;
    std::shared_ptr<BlockSource> blocks;
    wire::node::SharedKillSignal kill;  // none: only the timings end the wait for a block
    RescanTimings timings;
    BlockSink sink = {};                // none: the wallet processes each block
    rt::Runtime* blocking = nullptr;    // given: the filter search runs on its blocking pool
};

struct RescanOutcome {
    enum class End : std::uint8_t {
        Finished,      // every matching block was processed
        NodeStopped,   // the node stopped while a block was still missing
        BlockMissing,  // a block did not come and the timings allow no more tries
        FilterError,   // the filter index could not be searched
        UnknownBlock,  // a matching block is not on the chain state
        ChainError,
        WalletError,   // the wallet, or the sink, could not take a block
    };
    End end = End::Finished;
    std::size_t matched = 0;    // blocks the filters matched
    std::size_t processed = 0;  // of them, fed to the wallet or the sink
    std::string detail;         // the failing component's text
};

// Blocks from `start` (0 when absent) to `stop` (the stored filter height when absent or
// above it) whose filters match any of `scripts`, fed to the wallet in chain order. A block
// that does not come is asked again after a doubling back-off, then once per retry period,
// until it comes or the node stops (or, without a retry period, the rescan ends); later
// blocks wait for it, so that the wallet never sees a spend before the output it spends.
rt::Task<RescanOutcome> rescan_with_block_filters(RescanContext context, std::vector<Bytes> scripts,
                                                  std::optional<std::uint32_t> start,
                                                  std::optional<std::uint32_t> stop);

}  // namespace tarvenix::watch_only
