// Leaf hashes of outputs, rebuilding leaves from compact data, and applying a block to the
// accumulator.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "accumulator/proof.hpp"
#include "accumulator/stump.hpp"
#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "chain/pruned_utreexo/error.hpp"
#include "chain/pruned_utreexo/udata.hpp"

namespace tarvenix::chain {

// Leaf hash of output `vout` of transaction `txid`, created at `height` in block `block_hash`.
bitcoin::Digest32 get_leaf_hashes(const bitcoin::uint256& txid, bool is_coinbase, std::uint32_t vout,
                                  const bitcoin::TxOut& output, std::uint32_t height,
                                  const bitcoin::uint256& block_hash);

// The full leaf spent by `input`: the compact data, the input's scripts for the key or
// script it commits to, and the hash of the block that created the output.
Result<LeafData, LeafErrorKind> reconstruct_leaf_data(const CompactLeafData& leaf, const bitcoin::TxIn& input,
                                                      const bitcoin::uint256& block_hash);

using OutPointSet = std::unordered_set<bitcoin::OutPoint, bitcoin::OutPointHasher>;

// Every previous outpoint of every input of the block, the coinbase's null outpoint included.
OutPointSet get_input_outpoints(std::span<const bitcoin::Transaction> txs);

// Scripts that can never be spent: longer than 10,000 bytes, or starting with OP_RETURN.
bool is_unspendable(const bitcoin::Script& script);

// The two historical blocks whose coinbases overwrote earlier unspent ones.
bool is_bip30_unspendable(const bitcoin::Block& block, std::uint32_t height);

// Hash of the main-chain block at a height; nullopt when there is none.
using BlockHashAtHeight = std::function<std::optional<bitcoin::uint256>(std::uint32_t)>;

// Applies a block to the accumulator: deletes `deletions` (the leaves it spends, in block
// input order) by `proof` and adds its new spendable outputs. Deleting either of the two
// coinbase leaves that the historical duplicate coinbases overwrote is refused, whatever the
// proof. The input accumulator is not changed. A caller applying block after block passes
// its `scratch` to save the accumulator's working memory from one block to the next.
Result<accumulator::Stump, BlockchainError> update_acc(const accumulator::Stump& acc, const bitcoin::Block& block,
                                                       std::uint32_t height, const accumulator::Proof& proof,
                                                       std::span<const accumulator::BitcoinNodeHash> deletions,
                                                       accumulator::ModifyScratch* scratch = nullptr);

// The same with the deleted leaves derived from the spent-output map (in block input order,
// skipping outputs created by the same block), so the proof can only delete the outputs the
// block really spends.
Result<accumulator::Stump, BlockchainError> update_acc(const accumulator::Stump& acc, const bitcoin::Block& block,
                                                       std::uint32_t height, const accumulator::Proof& proof,
                                                       const SpentUtxos& spent,
                                                       const BlockHashAtHeight& block_hash_at,
                                                       accumulator::ModifyScratch* scratch = nullptr);

}  // namespace tarvenix::chain
