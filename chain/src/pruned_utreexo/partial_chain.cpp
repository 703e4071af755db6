/*
 * Validates one stretch of blocks against headers fixed in advance, starting from an accumulator
 * supplied for its initial height. The headers are copied from height 0 through the final height,
 * so a position in the vector is a height, and queries are answered from that copy. Blocks must be
 * connected in height order; the accumulator and the current height advance together once the
 * checks have passed. A failure that condemns the block itself is kept in error_, while one that a
 * bad copy or proof may have caused is only returned.
 */
#include "chain/pruned_utreexo/partial_chain.hpp"

#include <algorithm>

#include "chain/pruned_utreexo/consensus.hpp"
#include "chain/pruned_utreexo/proof_util.hpp"

namespace tarvenix::chain {

namespace {

using bitcoin::uint256;
using BK = BlockValidationErrors::Kind;

// Counts the block itself together with its ten predecessors.
constexpr std::size_t kMedianTimeSpan = 11;

BlockchainError not_present() { return BlockchainError(BlockchainError::Kind::BlockNotPresent); }

}  // namespace

// A chain-state operation built on its public reads, beside the partial chain it makes.
Result<PartialChainState, BlockchainError> ChainState::get_partial_chain(std::uint32_t initial_height,
                                                                         std::uint32_t final_height,
                                                                         accumulator::Stump acc) const {
    // Equal heights are accepted and give a chain with nothing left to connect.
    if (initial_height > final_height) return fail(BlockchainError(BlockchainError::Kind::BadValidationIndex));
    // The range may come from a progress file: nothing is reserved for heights the chain lacks.
    if (final_height > get_height()) return fail(not_present());
    std::vector<bitcoin::BlockHeader> headers;
    headers.reserve(std::size_t{final_height} + 1);
    // The vector's size bounds the loop: a final height of 3 collects heights 0 to 3, four
    // headers.
    for (std::uint32_t h = 0; headers.size() <= final_height; ++h) {
        TVX_TRY(d, get_header_by_height(h));
        headers.push_back(d.header());
    }
    return PartialChainState(chain_params(), std::move(acc), std::move(headers), initial_height);
}

// The headers must start at height 0 and must not be empty, since the final height is their count
// less one: 101 headers end at 100. That count is read from the member because the parameter has
// been moved from, so headers_ has to be declared before final_height_.
PartialChainState::PartialChainState(ChainParams params, accumulator::Stump acc,
                                     std::vector<bitcoin::BlockHeader> headers, std::uint32_t initial_height)
    : params_(std::move(params)),
      acc_(std::move(acc)),
      headers_(std::move(headers)),
      current_height_(initial_height),
      final_height_(static_cast<std::uint32_t>(headers_.size() - 1)) {}

// The tip is the end of the range, however few of its blocks have been connected so far.
std::pair<std::uint32_t, uint256> PartialChainState::get_best_block() const {
    return {final_height_, headers_[final_height_].hash()};
}

Result<uint256, BlockchainError> PartialChainState::get_block_hash(std::uint32_t height) const {
    if (height > final_height_) return fail(not_present());
    return headers_[height].hash();
}

Result<std::uint32_t, BlockchainError> PartialChainState::get_validation_index() const { return current_height_; }

std::vector<uint256> PartialChainState::get_block_locator() const {
    std::vector<uint256> hashes;
    std::uint32_t step = 1;
    // Eleven hashes are taken one height apart, then the step doubles after each. From height 100
    // this gives 100 down to 90, then 88, 84, 76, 60 and 28.
    for (std::uint32_t b = current_height_; b > 0; b -= step) {
        hashes.push_back(headers_[b].hash());
        if (hashes.size() > 10) step *= 2;
        // Leaves before the unsigned subtraction could reach zero or wrap, so height 0 is not
        // listed; a chain still at height 0 returns an empty locator.
        if (step >= b) break;
    }
    return hashes;
}

Result<std::uint32_t, BlockchainError> PartialChainState::get_mtp_by_height(std::uint32_t height) const {
    if (height > final_height_) return fail(not_present());
    std::vector<std::uint32_t> times;
    for (std::uint32_t h = height;; --h) {
        times.push_back(headers_[h].time);
        // Near the start of the chain there are fewer than eleven headers, and stopping at height
        // 0 keeps h from wrapping.
        if (times.size() == kMedianTimeSpan || h == 0 || headers_[h].prev_blockhash.is_zero()) break;
    }
    std::sort(times.begin(), times.end());
    // With eleven times this is the sixth smallest. An even count takes the upper middle: height 5
    // has six times, and index 3 is used.
    return times[times.size() / 2];
}

Result<ConnectedBlock, BlockchainError> PartialChainState::connect_block(const bitcoin::Block& block,
                                                                         const accumulator::Proof& proof,
                                                                         common::SpentUtxos spent) {
    // Which block this is comes first: a failure can only be recorded for the range's own block.
    if (current_height_ >= final_height_) return fail(not_present());
    const std::uint32_t height = current_height_ + 1;
    if (block.header.prev_blockhash != headers_[current_height_].hash())
        return fail(BlockValidationErrors(BK::BlockExtendsAnOrphanChain));
    // A sibling with the right parent but another header is not the block this range expects at
    // that height.
    if (block.header != headers_[height]) return fail(not_present());
    // A body that does not match its header is a bad copy of the block, not an invalid block.
    if (auto ok = BlockExt::check_commitments(block); !ok) return fail(BlockchainError(to_validation_error(ok.error())));

    // The body is known to match the header by now, and this check looks at nothing but the
    // transactions, so its failure can be recorded against the block.
    if (auto ok = Consensus::check_block_inputs(block.txdata); !ok) {
        error_ = ok.error();
        return fail(std::move(ok.error()));
    }

    // Creation heights come from the caller's spent outputs, so one above the range has to yield
    // nothing instead of indexing past the headers.
    const BlockHashAtHeight hash_at = [this](std::uint32_t h) -> std::optional<uint256> {
        return h <= final_height_ ? std::optional<uint256>(headers_[h].hash()) : std::nullopt;
    };
    // The new accumulator stays in a local until validation succeeds, so a failure leaves acc_ at
    // the parent and the same height can be tried again with another proof.
    auto next_acc = update_acc(acc_, block, height, proof, spent, hash_at, &acc_scratch_);
    if (!next_acc) return fail(BlockchainError(BlockchainError::Kind::InvalidUtreexoProof));

    // The range below an assumed accumulator is checked without its scripts.
    auto ok = Consensus::validate_block_no_acc(params_, block, height, spent, false,
                                               [this](std::uint32_t h) { return get_mtp_by_height(h); });
    if (!ok) {
        if (proves_invalid(ok.error(), block)) error_ = ok.error();
        return fail(std::move(ok.error()));
    }
    acc_ = std::move(*next_acc);
    current_height_ = height;
    return ConnectedBlock{height, std::nullopt};
}

// Errors of other kinds say nothing about the block and give false.
bool PartialChainState::proves_invalid(const BlockchainError& e, const bitcoin::Block& block) {
    const BlockValidationErrors* kind = nullptr;
    if (e.kind() == BlockchainError::Kind::BlockValidation) kind = &e.validation();
    if (e.kind() == BlockchainError::Kind::TransactionError) kind = &e.transaction().error;
    if (!kind) return false;
    // A spent output absent from the map only says the proof's leaf data was incomplete,
    // unless the block itself makes it absent.
    if (kind->kind() == BK::UtxoNotFound) return BlockExt::is_invalid_missing_input(block.txdata, kind->outpoint());
    return true;
}

Result<void, BlockchainError> PartialChainState::invalidate_block(const uint256&) const {
    return fail(BlockchainError::invalid_tip("a partial chain cannot invalidate blocks"));
}

}  // namespace tarvenix::chain
