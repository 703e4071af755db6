// The running phase: once caught up, the node follows the tip, keeps its peer set healthy,
// downloads compact filters when they are enabled and keeps the address book fresh and
// shared, until the kill signal ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "chain/pruned_utreexo/chain_state.hpp"
#include "wire/p2p_wire/node/block_processing.hpp"
#include "wire/p2p_wire/node/mod.hpp"
#include "wire/p2p_wire/node/run.hpp"

namespace tarvenix::wire::node {

inline constexpr std::size_t kMaxAnnouncedBlocks = 143;
inline constexpr std::int64_t kCoAnnouncerSeconds = 5;
inline constexpr std::chrono::seconds kAnnouncementLifetime{3600};
inline constexpr std::uint32_t kMaxForkDepth = 288;
inline constexpr std::uint32_t kFiltersPerBatch = 500;
inline constexpr std::size_t kMissingBlocksPerTick = 1000;
inline constexpr std::size_t kAddressesPerAnnouncement = 1000;
inline constexpr std::chrono::seconds kStaleTip{900};
inline constexpr std::chrono::seconds kPeerDumpPeriod{30};
inline constexpr std::chrono::seconds kAddressSweepPeriod{3600};
inline constexpr std::chrono::seconds kConnectionPeriod{10};
inline constexpr std::chrono::seconds kFeelerPeriod{30};
inline constexpr std::chrono::seconds kAddressExchangePeriod{3600};
// How long a Tried or Failed entry keeps its state before the sweep makes it NeverTried.
inline constexpr std::uint64_t kAddressStateSeconds = 86'400;

// One block announcement: when it was first heard and who announced it within the window.
struct Announcement {
    rt::SteadyTime first;
    std::vector<PeerId> peers;
};

class RunningNode {
public:
    static constexpr ContextKind kKind = ContextKind::Running;

    // `created` is when the node was created: the first address sweep counts from it.
    RunningNode(std::shared_ptr<chain::ChainState> chain, rt::SteadyTime created,
                rt::Duration period = std::chrono::seconds(1));

    rt::Duration tick_period() const { return period_; }
    rt::Task<rt::LoopControl> tick(NodeCore& node);
    rt::Task<void> handle_message(NodeCore& node, node_notification::FromPeer message);

    // One tick; Stop once the kill signal is set. Every step's error is dropped.
    rt::LoopControl maintenance_tick(NodeCore& node);
    // Asks for the next batch of filters when none is outstanding.
    Result<void, WireError> download_filters(NodeCore& node);

    std::unordered_map<bitcoin::uint256, Announcement, bitcoin::Uint256Hasher> announced_blocks;
    // Filters of the outstanding batch that arrived ahead of the next height to store.
    std::map<std::uint32_t, Bytes> pending_filters;
    rt::SteadyTime last_address_sweep;

private:
    void sweep_address_book(NodeCore& node);
    std::optional<PeerId> random_address_peer(NodeCore& node);
    void exchange_addresses(NodeCore& node);
    void check_stale_tip(NodeCore& node);
    void request_missing_blocks(NodeCore& node);

    Result<void, WireError> handle_new_block(NodeCore& node, PeerId peer, const bitcoin::uint256& hash);
    Result<void, WireError> handle_headers(NodeCore& node, PeerId peer, std::vector<bitcoin::BlockHeader> headers);
    // A failed send of the replaced peer's shut-down ends the handling of the headers.
    Result<void, WireError> promote_extra_peer(NodeCore& node, PeerId peer);
    Result<void, WireError> handle_filter(NodeCore& node, PeerId peer, peer_message::BlockFilter filter);
    // The outstanding filter request; the pending filters of an earlier one are dropped
    // when the batch was asked again (of another peer or later).
    std::optional<InflightEntry> outstanding_batch(NodeCore& node);

    BlockProcessor processor(NodeCore& node) { return BlockProcessor(node, *access_); }

    std::shared_ptr<chain::ChainState> chain_;
    std::shared_ptr<ChainAccess> access_;
    rt::Duration period_;
    // The request `pending_filters` belong to.
    std::optional<InflightEntry> batch_;
};

// Runs the running phase over the handed-over state until the kill signal, then waits for
// the back-fill to stop, shuts the node down and fires the completion; a failed phase drops
// it unfired.
rt::Task<PhaseEnd> run_running(HandOver handed, rt::Duration period = std::chrono::seconds(1));

}  // namespace tarvenix::wire::node
