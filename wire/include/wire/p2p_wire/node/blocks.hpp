// Downloaded blocks waiting for their proof or for their turn to be connected.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "accumulator/proof.hpp"
#include "bitcoin/block.hpp"
#include "chain/pruned_utreexo/udata.hpp"
#include "rt/time.hpp"
#include "wire/p2p_wire/peer.hpp"

namespace tarvenix::wire::node {

struct InflightBlock {
    std::shared_ptr<const bitcoin::Block> block;
    // Leaf data and inclusion proof of what the block spends; absent until the proof arrives.
    std::optional<std::pair<std::vector<chain::CompactLeafData>, accumulator::Proof>> udata;
    PeerId proof_peer = 0;
    std::optional<rt::SteadyTime> processing_start;
    PeerId peer = 0;

    // A block spending nothing (its coinbase alone) needs no proof and is complete at once.
    static InflightBlock create(std::shared_ptr<const bitcoin::Block> block, PeerId peer);
    void add_utreexo_data(std::vector<chain::CompactLeafData> leaf_data, accumulator::Proof proof, PeerId from);
};

}  // namespace tarvenix::wire::node
