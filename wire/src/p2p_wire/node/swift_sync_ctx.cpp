#include "wire/p2p_wire/node/swift_sync_ctx.hpp"

#include <limits>
#include <utility>

#include "chain/pruned_utreexo/consensus.hpp"
#include "chain/pruned_utreexo/proof_util.hpp"

namespace tarvenix::wire::node {

namespace {

using accumulator::BitcoinNodeHash;
using BK = chain::BlockValidationErrors::Kind;

// Membership of increasing positions in a non-decreasing list, one pass over the list.
class HintCursor {
public:
    explicit HintCursor(std::span<const std::uint32_t> hinted) : next_(hinted.begin()), end_(hinted.end()) {}

    bool contains(std::uint32_t position) {
        while (next_ != end_ && *next_ < position) ++next_;
        return next_ != end_ && *next_ == position;
    }

private:
    std::span<const std::uint32_t>::iterator next_, end_;
};

void add_saturating(std::uint64_t& sum, std::uint64_t amount) {
    sum = amount > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                   : sum + amount;
}

// The first walk: one entry per output that takes a position (a leaf when hinted and not
// spent within the block) and a leaf for each coinbase output of the two BIP30 blocks.
std::vector<BitcoinNodeHash> leaf_list(const bitcoin::Block& block, std::span<const bitcoin::uint256> txids,
                                       std::uint32_t height, std::span<const std::uint32_t> hinted,
                                       const bitcoin::uint256& block_hash, bool bip30) {
    const chain::OutPointSet spent_here = chain::get_input_outpoints(block.txdata);
    HintCursor hints(hinted);
    std::vector<BitcoinNodeHash> leaves;
    std::uint32_t position = 0;
    for (std::size_t t = 0; t < block.txdata.size(); ++t) {
        const bitcoin::Transaction& tx = block.txdata[t];
        const bool coinbase = tx.is_coinbase();
        for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) {
            const bitcoin::TxOut& out = tx.outputs[vout];
            if (chain::is_unspendable(out.script_pubkey)) continue;
            if (spent_here.contains({txids[t], vout})) {
                ++position;
                continue;
            }
            const auto leaf = [&] {
                return BitcoinNodeHash(chain::get_leaf_hashes(txids[t], coinbase, vout, out, height, block_hash));
            };
            if (bip30 && t == 0) {
                leaves.push_back(leaf());
                continue;
            }
            leaves.push_back(hints.contains(position++) ? leaf() : BitcoinNodeHash::empty());
        }
    }
    return leaves;
}

// The second walk over one transaction's outputs: what is kept or burnt counts as value,
// what the hints call spent goes into the aggregate.
void fold_outputs(const bitcoin::Transaction& tx, const bitcoin::uint256& txid, const chain::SipHashKeys& keys,
                  HintCursor& hints, std::uint32_t& position, chain::SwiftSyncAgg& agg, std::uint64_t& value) {
    for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) {
        const bitcoin::TxOut& out = tx.outputs[vout];
        // Amounts are within the money range here: the transaction's total was checked.
        const auto amount = static_cast<std::uint64_t>(out.value);
        if (chain::is_unspendable(out.script_pubkey) || hints.contains(position++))
            add_saturating(value, amount);
        else
            agg.add(chain::SwiftSyncAgg::hash_outpoint(keys, {txid, vout}));
    }
}

}  // namespace

Result<SwiftSyncContribution, chain::BlockchainError> check_swiftsync_block(const bitcoin::Block& block,
                                                                            const chain::ChainParams& params,
                                                                            const chain::SipHashKeys& keys,
                                                                            std::uint32_t height,
                                                                            std::span<const std::uint32_t> hinted,
                                                                            const bitcoin::uint256& block_hash) {
    auto txids = chain::BlockExt::check_block_structure(block);
    if (!txids) return fail(chain::BlockchainError(chain::to_validation_error(txids.error())));
    TVX_TRY_VOID(chain::Consensus::check_bip34(block, height, params.params.bip34_height));

    const bool bip30 = chain::is_bip30_unspendable(block, height);
    SwiftSyncContribution out;
    out.leaves = leaf_list(block, *txids, height, hinted, block_hash, bip30);

    if (block.txdata.empty()) return fail(chain::BlockchainError(chain::BlockValidationErrors(BK::EmptyBlock)));
    const bitcoin::Transaction& coinbase = block.txdata.front();
    if (!coinbase.is_coinbase())
        return fail(chain::BlockchainError(chain::BlockValidationErrors(BK::FirstTxIsNotCoinbase)));
    TVX_TRY_VOID(chain::Consensus::verify_coinbase(coinbase));
    TVX_TRY_VOID(chain::Consensus::total_out_value(coinbase));

    HintCursor hints(hinted);
    chain::SwiftSyncAgg agg;
    std::uint32_t position = 0;
    if (!bip30) fold_outputs(coinbase, (*txids)[0], keys, hints, position, agg, out.value_sum);
    for (std::size_t t = 1; t < block.txdata.size(); ++t) {
        const bitcoin::Transaction& tx = block.txdata[t];
        TVX_TRY_VOID(chain::Consensus::check_transaction_context_free(tx));
        for (const bitcoin::TxIn& in : tx.inputs) agg.remove(chain::SwiftSyncAgg::hash_outpoint(keys, in.prevout));
        fold_outputs(tx, (*txids)[t], keys, hints, position, agg, out.value_sum);
    }
    out.aggregate = agg.words();
    return out;
}

void start_processing_swiftsync(rt::Runtime& runtime, std::shared_ptr<const bitcoin::Block> block,
                                chain::ChainParams params, std::shared_ptr<const chain::SipHashKeys> keys,
                                NodeSender node_tx, std::uint32_t height, std::vector<std::uint32_t> hinted,
                                bitcoin::uint256 block_hash) {
    runtime.post_blocking([block = std::move(block), params = std::move(params), keys = std::move(keys),
                           node_tx = std::move(node_tx), height, hinted = std::move(hinted), block_hash] {
        node_tx.send(node_notification::SwiftSyncResult{
            check_swiftsync_block(*block, params, *keys, height, hinted, block_hash), block_hash, height});
    });
}

}  // namespace tarvenix::wire::node
