// The block sync phase.
#include "wire/p2p_wire/node/sync_ctx.hpp"

#include <algorithm>
#include <exception>

#include "chain/pruned_utreexo/consensus.hpp"

namespace tarvenix::wire::node {

namespace {

using Kind = PeerConnectionKind::Kind;

// A chain that cannot tell its validation index or best block is broken beyond this phase.
std::uint32_t validated_or_die(const NodeCore& node) {
    auto validated = node.validation_index();
    if (!validated) std::terminate();  // validation index block should present
    return *validated;
}

}  // namespace

// A peer without a measured latency is left out, so it neither shifts the median nor gets
// replaced. without_utreexo also leaves out utreexo peers, which protects them from replacement in
// SyncNode.
std::vector<std::pair<PeerId, double>> relay_latencies(const NodeCore& node, bool without_utreexo) {
    std::vector<std::pair<PeerId, double>> out;
    for (const auto& [id, view] : node.peers) {
        const Kind k = view.kind.kind;
        const auto latency = view.latency.value();
        if (latency && (k == Kind::Regular || k == Kind::BlockRelay) &&
            !(without_utreexo && (view.services & service_flags::UTREEXO) != 0))
            out.emplace_back(id, *latency);
    }
    return out;
}

std::optional<PeerId> slow_peer_to_replace(std::vector<std::pair<PeerId, double>> candidates, bool force,
                                           const std::function<bool()>& draw) {
    // With too few candidates no peer is dropped, even when force is set.
    if (candidates.size() < kBlocksPerRequest) return std::nullopt;
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    // For an even count this is the upper of the two middle values: latencies 1, 2, 3, 10 give
    // index 2 and the median 3.
    const double median = candidates[candidates.size() / 2].second;
    const auto [slowest, latency] = candidates.back();
    // draw runs only when the other two tests fail; it lets a peer that is not unusually slow be
    // replaced now and then.
    if (force || latency > kSlowPeerFactor * median || draw()) return slowest;
    return std::nullopt;
}

void SyncNode::start(NodeCore& node) {
    chain_->update_ibd(chain::IbdState{chain::IbdState::Tag::SyncingBlocks});
    // Requests start again right above the validated height, whatever an earlier phase had asked
    // for.
    node.last_block_request = validated_or_die(node);
}

rt::Task<rt::LoopControl> SyncNode::tick(NodeCore& node) {
    const std::uint32_t validated = validated_or_die(node);
    if (validated == node.best_height()) {
        chain_->update_ibd(chain::IbdState{chain::IbdState::Tag::Synced});
        co_return rt::LoopControl::Stop;
    }
    const rt::SteadyTime now = node.now();
    if (now - node.last_connection > std::chrono::seconds(10)) {
        (void)maintain_connections(node);
        node.last_connection = node.now();
    }
    if (now - node.last_feeler > std::chrono::seconds(30)) node.open_feeler_connections();
    node.check_for_timeout();

    // A stall skips the rest of this tick. Resetting the clock gives the extra connection time
    // before the next one is opened.
    if (whole_seconds(node.now() - node.last_tip_update) > kStallSeconds) {
        (void)node.create_connection(PeerConnectionKind::of(Kind::Extra));
        node.last_tip_update = node.now();
        co_return rt::LoopControl::Continue;
    }
    (void)processor(node).process_pending_blocks();
    if (!node.has_utreexo_peers()) co_return rt::LoopControl::Continue;
    // The index is read again because processing the pending blocks may have moved it since the
    // top of the tick.
    refill(node, validated_or_die(node));
    co_return rt::LoopControl::Continue;
}

void SyncNode::refill(NodeCore& node, std::uint32_t validated) {
    // Heights passed over by a failed request or rewound by the error policy. An invalidated
    // block may have left the cursor above the best header: the heights below it still count.
    std::vector<bitcoin::uint256> again;
    // One unreadable hash cancels the whole repeated request for this tick; the missing proofs and
    // new blocks below are still asked for.
    bool readable = true;
    // With validated 100, cursor 120 and best header 110, heights 101 to 110 are asked for again.
    const std::uint32_t last = std::min(node.last_block_request, node.best_height());
    for (std::uint32_t h = validated + 1; h <= last && readable; ++h) {
        auto hash = node.block_hash_at(h);
        if (hash) again.push_back(*hash);
        else readable = false;
    }
    if (readable) (void)node.request_blocks(again);

    processor(node).request_missing_proofs();

    get_blocks_to_download(node);
}

void SyncNode::get_blocks_to_download(NodeCore& node) {
    if (node.unprocessed_blocks() + kBlocksPerRequest > kBlockWindow) return;
    std::vector<bitcoin::uint256> wanted;
    for (std::size_t i = 0; i < kBlocksPerRequest; ++i) {
        // Validation can be ahead of the cursor: with cursor 100 and validated 105, the next
        // height is 106 and the cursor follows it there.
        const std::uint32_t from = std::max(node.last_block_request, validated_or_die(node));
        auto hash = node.block_hash_at(from + 1);
        if (!hash) break;
        wanted.push_back(*hash);
        // Not put back when the request fails, unlike in SwiftSync; refill covers the heights
        // between the validated one and the cursor at a later tick.
        node.last_block_request = from + 1;
    }
    (void)node.request_blocks(wanted);
}

Result<void, WireError> SyncNode::maintain_connections(NodeCore& node) {
    // With fixed peers no connection is dropped for being slow.
    if (!node.fixed_peers.empty()) return node.maybe_open_connection(service_flags::UTREEXO);
    const auto utreexo = node.peer_by_service.find(service_flags::UTREEXO);
    // A shortage of utreexo peers also forces the slowest other peer out, which makes room for
    // one.
    const bool few_utreexo = utreexo == node.peer_by_service.end() || utreexo->second.size() < kFewUtreexoPeers;

    if (node.connected_peers() >= kReplaceFromPeers) {
        const auto slowest = slow_peer_to_replace(relay_latencies(node, true), few_utreexo,
                                                  [&] { return node.random.uniform_real() < kSlowPeerDraw; });
        // at() cannot miss, since the id was taken from this same map just before.
        if (slowest && !node.peers.at(*slowest).channel.send(node_request::Shutdown{}))
            return fail(WireError(WireError::Kind::ChannelSend));
    }
    if (few_utreexo) TVX_TRY_VOID(node.maybe_open_connection(service_flags::UTREEXO));
    return node.maybe_open_connection(service_flags::NETWORK);
}

rt::Task<void> SyncNode::handle_message(NodeCore& node, node_notification::FromPeer message) {
    bool progressed = false;
    if (auto* block = std::get_if<peer_message::Block>(&message.message)) {
        // A second copy is no fault of its sender, whether it comes while the first is held
        // or after the first was connected; a connected block a user asked for still goes to
        // the user.
        const bitcoin::uint256 hash = block->block.hash();
        const bool for_user = node.inflight_user_requests.contains(UserRequest{user_request::Block{hash}});
        if (node.blocks.contains(hash) || (chain_->is_connected(hash) && !for_user)) co_return;
        progressed = static_cast<bool>(processor(node).handle_block(message.peer, std::move(block->block)));
    } else if (auto* proof = std::get_if<peer_message::UtreexoProofMsg>(&message.message)) {
        processor(node).handle_proof(message.peer, std::move(proof->proof));
        progressed = true;
    }
    // A block and its proof arrive as separate messages, so each arrival tries the pending blocks
    // again. New blocks are asked for only when that reports success.
    if (progressed && processor(node).process_pending_blocks()) get_blocks_to_download(node);
    co_return;
}

}  // namespace tarvenix::wire::node
