// SwiftSync: checking the blocks below the hints file's stop height in parallel, without
// proofs and without looking up spent outputs.
//
// A block is checked from its own content, the positions of its outputs that the hints call
// unspent at the stop height, and the run's aggregate keys. Positions count, in block order,
// every output that is not unspendable, except the coinbase outputs of the two historical
// blocks that BIP30 made unspendable. An output the hints keep becomes a leaf; every other one
// is added to the aggregate, every spent outpoint subtracted, so that the aggregate of all
// blocks comes back to zero exactly when the hints were right. A spend of an output created
// in the same block cancels out in the aggregate, so the order Bitcoin requires of such a
// spend (after its creation, never of the block's own coinbase) is checked here.
//
// The phase itself asks for the blocks up to the stop height in order, checks at most one
// block per available core at a time, feeds the accumulator builder, and at the end takes the
// chain as valid up to the stop height with the built accumulator when the aggregate is zero
// and no more value exists than the subsidies allow. Any inconsistency abandons it, and block
// sync then does the whole work with proofs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "accumulator/stump.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/uint256.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain/pruned_utreexo/chainparams.hpp"
#include "chain/pruned_utreexo/swift_sync_agg.hpp"
#include "kessor/kessor.hpp"
#include "rt/runtime.hpp"
#include "wire/p2p_wire/node/mod.hpp"
#include "wire/p2p_wire/node_interface.hpp"
#include "wire/p2p_wire/stump_updater.hpp"

namespace tarvenix::wire::node {

// Checks the block at `height` with hash `block_hash`; `hinted` holds its hinted positions in
// non-decreasing order (as a hints list decompresses). The first rule that fails is the result.
Result<SwiftSyncContribution, chain::BlockchainError> check_swiftsync_block(const bitcoin::Block& block,
                                                                            const chain::ChainParams& params,
                                                                            const chain::SipHashKeys& keys,
                                                                            std::uint32_t height,
                                                                            std::span<const std::uint32_t> hinted,
                                                                            const bitcoin::uint256& block_hash);

// Checks the block on the runtime's blocking pool and puts its SwiftSyncResult on the node's
// queue; a closed queue drops it. `probe`, when set, is told on the pool thread as the check
// starts (true) and ends (false).
void start_processing_swiftsync(rt::Runtime& runtime, std::shared_ptr<const bitcoin::Block> block,
                                chain::ChainParams params, std::shared_ptr<const chain::SipHashKeys> keys,
                                NodeSender node_tx, std::uint32_t height, std::vector<std::uint32_t> hinted,
                                bitcoin::uint256 block_hash, std::function<void(bool)> probe = {});

inline constexpr std::size_t kSwiftSyncWindow = 200;  // blocks asked for, held or being checked
inline constexpr std::size_t kSwiftSyncBlocksPerRequest = 5;
inline constexpr std::int64_t kSwiftSyncStallSeconds = 121;
inline constexpr std::chrono::seconds kSwiftSyncUpkeepPeriod{15};
inline constexpr std::chrono::seconds kSwiftSyncFeelerPeriod{30};
inline constexpr std::size_t kSwiftSyncPeers = 30;
inline constexpr std::uint64_t kSwiftSyncReplaceDraw = 922'337'203'685'477'632;  // 0.05 * 2^64

// The block subsidies of the heights 1 to `stop_height`, halving every 150 blocks under the
// regtest rule and every 210,000 otherwise.
std::uint64_t subsidy_total(std::uint32_t stop_height, bool regtest_subsidy);

// Blocks checked at once: the machine's available parallelism (4 when it cannot tell), kept
// below the runtime's blocking pool, one thread of which the accumulator builder holds.
std::size_t swift_sync_workers(const rt::Runtime& runtime);

class SwiftSync {
public:
    static constexpr ContextKind kKind = ContextKind::SwiftSync;

    // `hints` are the hints file's lists, its stop height above the validation index 0.
    SwiftSync(std::shared_ptr<chain::ChainState> chain, kessor::Hints hints,
              rt::Duration period = std::chrono::seconds(5));

    // Fails users' block requests, spawns the accumulator builder and draws the aggregate keys.
    void start(NodeCore& node);

    rt::Duration tick_period() const { return period_; }
    rt::Task<rt::LoopControl> tick(NodeCore& node);
    rt::Task<void> handle_message(NodeCore& node, node_notification::FromPeer message);
    rt::Task<void> handle_check_result(NodeCore& node, node_notification::SwiftSyncResult result);

    // One tick; Stop once the phase is over. Every step's error is dropped.
    rt::LoopControl maintenance_tick(NodeCore& node);
    // The finish as soon as the last result is applied and the accumulator is there, rather
    // than at the next tick (the builder's wake-up is the item after which that holds).
    bool ends_after_item(const NodeCore& node);
    // Starts checks of held blocks while fewer than `max_workers` are being checked.
    Result<void, WireError> pump_swiftsync(NodeCore& node);
    // Asks for the next blocks, 5 at a time, while fewer than 200 are outstanding.
    void refill_block_requests(NodeCore& node);
    Result<void, WireError> handle_result(NodeCore& node, node_notification::SwiftSyncResult result);
    // The 15-second upkeep: a slow peer replaced, then the peer set topped up to 30.
    Result<void, WireError> maintain_connections(NodeCore& node);

    // Where SwiftSync gave up: the height of the block that broke a rule, or the stop height
    // when the final check failed. The phase then ends once no block request is outstanding.
    std::optional<std::uint32_t> abandoned() const { return abandoned_; }
    // The chain failure that ended the phase while finishing, if any.
    const std::optional<WireError>& failure() const { return failure_; }
    std::uint32_t stop_height() const { return stop_height_; }
    std::uint32_t processed_blocks() const { return processed_blocks_; }
    std::size_t max_workers() const { return max_workers_; }
    const std::array<std::uint64_t, 2>& aggregate() const { return aggregate_; }
    std::uint64_t value_sum() const { return value_sum_; }

private:
    Result<void, WireError> handle_block(NodeCore& node, PeerId peer, bitcoin::Block block);
    Result<void, WireError> handle_failed_check(NodeCore& node, const chain::BlockchainError& error,
                                                const bitcoin::uint256& hash, std::uint32_t height, PeerId peer);
    void apply_contribution(NodeCore& node, SwiftSyncContribution contribution, std::uint32_t height,
                            const InflightBlock& block);
    // After giving up: drops the held blocks and the block requests that timed out, and tells
    // whether requests are still awaited. Block sync counts every held or requested block
    // against its window of 50, wherever its height, and would stall on up to 200 of ours;
    // an answer reaching it unrequested would count against its sender.
    bool hand_over_blocks(NodeCore& node) const;
    // Once every block up to the stop height is checked and the builder is done: the finish
    // (or giving up when the builder ended without its result). Whether the phase is over.
    bool finished_checking(const NodeCore& node);
    // The final check over the finished accumulator; the phase ends after it.
    void finish(accumulator::Stump stump);
    void abandon(std::uint32_t height) { abandoned_ = abandoned_.value_or(height); }

    std::shared_ptr<chain::ChainState> chain_;
    chain::ChainParams params_;
    std::map<std::uint32_t, kessor::EliasFano> hints_;
    rt::Duration period_;

    std::optional<std::uint32_t> abandoned_;
    std::optional<StumpUpdaterHandle> stump_updater_;
    std::shared_ptr<const chain::SipHashKeys> sip_keys_;
    std::size_t max_workers_ = 4;
    std::array<std::uint64_t, 2> aggregate_{};
    std::uint64_t value_sum_ = 0;
    std::uint32_t stop_height_ = 0;
    std::uint32_t processed_blocks_ = 0;
    std::optional<WireError> failure_;
};

}  // namespace tarvenix::wire::node
