// The request side of in-flight blocks.
#include <algorithm>

#include "wire/p2p_wire/node/mod.hpp"

namespace tarvenix::wire::node {

InflightBlock InflightBlock::create(std::shared_ptr<const bitcoin::Block> block, PeerId peer) {
    // The sender fills both peer slots for now; add_utreexo_data later puts the sender of the
    // proof in proof_peer.
    InflightBlock entry{std::move(block), std::nullopt, peer, std::nullopt, peer};
    // A block with one transaction has only its coinbase, which spends no earlier output, so empty
    // proof data completes it at once.
    if (entry.block->txdata.size() == 1) entry.udata.emplace();
    return entry;
}

void InflightBlock::add_utreexo_data(std::vector<chain::CompactLeafData> leaf_data, accumulator::Proof proof,
                                     PeerId from) {
    udata.emplace(std::move(leaf_data), std::move(proof));
    proof_peer = from;
}

Result<void, WireError> NodeCore::request_blocks(std::span<const bitcoin::uint256> hashes) {
    std::vector<bitcoin::uint256> wanted;
    // Hashes already requested, already held or repeated in the input are dropped, so a caller may
    // pass overlapping lists.
    for (const bitcoin::uint256& hash : hashes)
        if (!inflight.contains(InflightRequests::blocks(hash)) && !blocks.contains(hash) &&
            std::find(wanted.begin(), wanted.end(), hash) == wanted.end())
            wanted.push_back(hash);
    if (wanted.empty()) return {};
    // The whole batch goes to one peer. A failed send returns here, before any hash is marked in
    // flight, so a later call can ask for them again.
    TVX_TRY(peer, send_to_fast_peer(node_request::GetBlock{wanted, false}, service_flags::NETWORK));
    const rt::SteadyTime t = now();
    for (const bitcoin::uint256& hash : wanted) inflight.insert_or_assign(InflightRequests::blocks(hash), InflightEntry{peer, t});
    return {};
}

Result<void, WireError> NodeCore::block_not_found(PeerId peer, const bitcoin::uint256& hash) {
    const InflightRequests key = InflightRequests::blocks(hash);
    const auto asked = inflight.find(key);
    // Only the peer that was asked can give up the request; a late reply from an earlier peer must
    // not disturb the one now pending.
    if (asked == inflight.end() || asked->second.peer != peer) return {};
    // Copied before the erase, which invalidates the iterator, so that the entry can be put back
    // with its old peer and time.
    const InflightEntry was = asked->second;
    inflight.erase(asked);
    auto again = reissue_elsewhere(key, peer);
    // With nobody left to ask, the request waits for the time-out sweep as it stood.
    if (!again) inflight.insert_or_assign(key, was);
    return again;
}

Result<void, WireError> NodeCore::reissue_elsewhere(const InflightRequests& key, PeerId failed) {
    const bool block = key.kind == InflightRequests::Kind::Blocks;
    const bool held = blocks.contains(key.hash);
    // A block is asked for only while it is not held, its proof only while it is.
    if (block ? held : !held) return {};
    // Only the lists of requests still outstanding are kept.
    std::erase_if(failed_requests, [&](const auto& e) { return e.first != key && !inflight.contains(e.first); });
    // The list grows over repeated failures: if A fails and then B, it holds both, and the send
    // below passes over both.
    std::vector<PeerId>& tried = failed_requests[key];
    if (std::find(tried.begin(), tried.end(), failed) == tried.end()) tried.push_back(failed);
    NodeRequest request = block ? NodeRequest(node_request::GetBlock{{key.hash}, false})
                                : NodeRequest(node_request::GetBlockProof{key.hash, {}, {}});
    auto other = send_to_fast_peer_inner(std::move(request), block ? service_flags::NETWORK : service_flags::UTREEXO,
                                         tried);
    if (!other) {
        // Dropping the list lets a later attempt consider all peers again.
        failed_requests.erase(key);
        return fail(other.error());
    }
    inflight.insert_or_assign(key, InflightEntry{*other, now()});
    return {};
}

std::size_t NodeCore::unprocessed_blocks() const {
    const auto requested = std::count_if(inflight.begin(), inflight.end(), [](const auto& e) {
        return e.first.kind == InflightRequests::Kind::Blocks;
    });
    // Proof and header requests do not count: 3 held blocks, 2 block requests and 1 header request
    // give 5.
    return blocks.size() + static_cast<std::size_t>(requested);
}

}  // namespace tarvenix::wire::node
