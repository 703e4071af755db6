// The block sync phase: a bounded window of block requests ahead of the validation index,
// proofs from fast Utreexo peers, blocks connected in height order, a watch for a stalled
// download, and a peer set kept suited to the work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "wire/p2p_wire/node/block_processing.hpp"
#include "wire/p2p_wire/node/mod.hpp"

namespace tarvenix::wire::node {

inline constexpr std::size_t kBlockWindow = 50;
inline constexpr std::size_t kBlocksPerRequest = 5;
inline constexpr std::int64_t kStallSeconds = 900;
inline constexpr std::size_t kReplaceFromPeers = 10;
inline constexpr std::size_t kFewUtreexoPeers = 2;
inline constexpr double kSlowPeerFactor = 1.5;
inline constexpr double kSlowPeerDraw = 0.05;

// (peer, latency) of every Regular or BlockRelay peer, in any state, with a latency sample;
// those offering UTREEXO left out when `without_utreexo`.
std::vector<std::pair<PeerId, double>> relay_latencies(const NodeCore& node, bool without_utreexo);
// The slowest of at least 5 candidates (peer, latency) when it should make room for another:
// always when `force`, when it is slower than 1.5 times the median latency, and otherwise
// when `draw` says so. Candidates of equal latency keep their order.
std::optional<PeerId> slow_peer_to_replace(std::vector<std::pair<PeerId, double>> candidates, bool force,
                                           const std::function<bool()>& draw);

class SyncNode {
public:
    static constexpr ContextKind kKind = ContextKind::SyncNode;

    explicit SyncNode(std::shared_ptr<ChainAccess> chain, rt::Duration period = std::chrono::seconds(5))
        : chain_(std::move(chain)), period_(period) {}

    // Main chain only: the initial-download state and the cursor at the validation index.
    void start(NodeCore& node);

    rt::Duration tick_period() const { return period_; }
    rt::Task<rt::LoopControl> tick(NodeCore& node);
    rt::Task<void> handle_message(NodeCore& node, node_notification::FromPeer message);

    // Tops up the request window.
    void get_blocks_to_download(NodeCore& node);
    // The periodic peer upkeep: Utreexo peers wanted, slow others replaced.
    Result<void, WireError> maintain_connections(NodeCore& node);

private:
    void refill(NodeCore& node, std::uint32_t validated);
    BlockProcessor processor(NodeCore& node) { return BlockProcessor(node, *chain_); }

    std::shared_ptr<ChainAccess> chain_;
    rt::Duration period_;
};

}  // namespace tarvenix::wire::node
