// A self-contained copy of the main chain's headers up to the end of a range, validating the
// range's blocks one by one from the accumulator at its start, without the store and without
// scripts. The back-fill node runs over it to check the blocks an assumed accumulator skipped;
// a block that fails its own rules is recorded as the proof that the assumed chain is invalid.
//
// Owned by the one node that uses it: no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "accumulator/proof.hpp"
#include "accumulator/stump.hpp"
#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/uint256.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain/pruned_utreexo/chainparams.hpp"
#include "chain/pruned_utreexo/error.hpp"
#include "common/spsc.hpp"

namespace tarvenix::chain {

class PartialChainState {
public:
    // (final height, hash of the header there).
    std::pair<std::uint32_t, bitcoin::uint256> get_best_block() const;
    // BlockNotPresent beyond the range.
    Result<bitcoin::uint256, BlockchainError> get_block_hash(std::uint32_t height) const;
    // The height of the last block applied.
    Result<std::uint32_t, BlockchainError> get_validation_index() const;
    // From the current height down, the gaps doubling after ten hashes; never the genesis hash.
    std::vector<bitcoin::uint256> get_block_locator() const;
    // Median of the times of the header at `height` and up to 10 predecessors.
    Result<std::uint32_t, BlockchainError> get_mtp_by_height(std::uint32_t height) const;

    // Applies the block after the current height. A failure is recorded only for the range's
    // own block at that height, with the transactions its header commits to, and only when it
    // proves the block invalid: a block out of order, a different block, a body its header does
    // not commit to, a bad proof, or an output missing from `spent` that the block itself does
    // not make missing is returned as an error and records nothing.
    Result<ConnectedBlock, BlockchainError> connect_block(const bitcoin::Block& block, const accumulator::Proof& proof,
                                                          common::SpentUtxos spent);
    // A partial chain cannot invalidate blocks: always an error, and nothing is marked. Its
    // caller stops processing the range and consults is_valid.
    Result<void, BlockchainError> invalidate_block(const bitcoin::uint256& hash) const;

    ChainParams chain_params() const { return params_; }
    // The accumulator after the block at the current height.
    const accumulator::Stump& acc() const { return acc_; }
    bool is_valid() const { return !error_; }
    // The last failure that proved a block of the range invalid.
    const std::optional<BlockchainError>& error() const { return error_; }

private:
    friend class ChainState;  // get_partial_chain
    PartialChainState(ChainParams params, accumulator::Stump acc, std::vector<bitcoin::BlockHeader> headers,
                      std::uint32_t initial_height);

    // Whether a failure of the range's own block proves that block invalid.
    static bool proves_invalid(const BlockchainError& e, const bitcoin::Block& block);

    ChainParams params_;
    accumulator::Stump acc_;
    accumulator::ModifyScratch acc_scratch_;
    std::vector<bitcoin::BlockHeader> headers_;  // index = height, 0 to the final height
    std::optional<BlockchainError> error_;
    std::uint32_t current_height_;
    std::uint32_t final_height_;
};

}  // namespace tarvenix::chain
