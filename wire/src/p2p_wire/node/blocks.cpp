// The request side of in-flight blocks.
#include <algorithm>

#include "wire/p2p_wire/node/mod.hpp"

namespace tarvenix::wire::node {

InflightBlock InflightBlock::create(std::shared_ptr<const bitcoin::Block> block, PeerId peer) {
    InflightBlock entry{std::move(block), std::nullopt, peer, std::nullopt, peer};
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
    for (const bitcoin::uint256& hash : hashes)
        if (!inflight.contains(InflightRequests::blocks(hash)) && !blocks.contains(hash) &&
            std::find(wanted.begin(), wanted.end(), hash) == wanted.end())
            wanted.push_back(hash);
    if (wanted.empty()) return {};
    TVX_TRY(peer, send_to_fast_peer(node_request::GetBlock{wanted, false}, service_flags::NETWORK));
    const rt::SteadyTime t = now();
    for (const bitcoin::uint256& hash : wanted) inflight.insert_or_assign(InflightRequests::blocks(hash), InflightEntry{peer, t});
    return {};
}

std::size_t NodeCore::unprocessed_blocks() const {
    const auto requested = std::count_if(inflight.begin(), inflight.end(), [](const auto& e) {
        return e.first.kind == InflightRequests::Kind::Blocks;
    });
    return blocks.size() + static_cast<std::size_t>(requested);
}

}  // namespace tarvenix::wire::node
