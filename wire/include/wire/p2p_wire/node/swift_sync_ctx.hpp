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
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bitcoin/block.hpp"
#include "bitcoin/uint256.hpp"
#include "chain/pruned_utreexo/chainparams.hpp"
#include "chain/pruned_utreexo/swift_sync_agg.hpp"
#include "rt/runtime.hpp"
#include "wire/p2p_wire/node_interface.hpp"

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
// queue; a closed queue drops it.
void start_processing_swiftsync(rt::Runtime& runtime, std::shared_ptr<const bitcoin::Block> block,
                                chain::ChainParams params, std::shared_ptr<const chain::SipHashKeys> keys,
                                NodeSender node_tx, std::uint32_t height, std::vector<std::uint32_t> hinted,
                                bitcoin::uint256 block_hash);

}  // namespace tarvenix::wire::node
