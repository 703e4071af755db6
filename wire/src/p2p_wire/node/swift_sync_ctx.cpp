#include "wire/p2p_wire/node/swift_sync_ctx.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "chain/pruned_utreexo/consensus.hpp"
#include "chain/pruned_utreexo/proof_util.hpp"
#include "chain/pruned_utreexo/swift_sync_agg.hpp"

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

using OutputIndex = std::pair<std::uint32_t, std::uint32_t>;  // (transaction, output) in the block

// The outputs that the block's own inputs spend, in increasing order, and the first such
// spend Bitcoin refuses, which the aggregate cannot see (creation and spend cancel out): of
// an output of the spending transaction itself or of a later one (missing when the spend is
// connected), or of the block's coinbase (immature).
struct InBlockSpends {
    std::vector<OutputIndex> outputs;
    std::optional<chain::BlockchainError> refused;
};

InBlockSpends in_block_spends(const bitcoin::Block& block, std::span<const bitcoin::uint256> txids) {
    const auto key = [](const bitcoin::uint256& id) {
        std::uint64_t k = 0;
        std::memcpy(&k, id.bytes.data(), sizeof k);
        return k;
    };
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_key;  // a sorted index of the txids
    by_key.reserve(txids.size());
    for (std::uint32_t t = 0; t < txids.size(); ++t) by_key.emplace_back(key(txids[t]), t);
    std::sort(by_key.begin(), by_key.end());

    InBlockSpends spends;
    for (std::uint32_t t = 1; t < block.txdata.size(); ++t) {
        for (const bitcoin::TxIn& in : block.txdata[t].inputs) {
            auto it = std::lower_bound(by_key.begin(), by_key.end(), std::pair{key(in.prevout.txid), 0u});
            for (; it != by_key.end() && it->first == key(in.prevout.txid); ++it) {
                const std::uint32_t creator = it->second;
                if (txids[creator] != in.prevout.txid) continue;
                spends.outputs.emplace_back(creator, in.prevout.vout);
                if (spends.refused) continue;
                if (creator >= t)
                    spends.refused = chain::TransactionError{txids[t], chain::BlockValidationErrors::utxo_not_found(in.prevout)};
                else if (creator == 0)
                    spends.refused = chain::TransactionError{txids[t], chain::BlockValidationErrors(BK::CoinbaseNotMatured)};
            }
        }
    }
    std::sort(spends.outputs.begin(), spends.outputs.end());
    return spends;
}

// The first walk: one entry per output that takes a position (a leaf when hinted and not
// spent within the block) and a leaf for each coinbase output of the two BIP30 blocks.
std::vector<BitcoinNodeHash> leaf_list(const bitcoin::Block& block, std::span<const bitcoin::uint256> txids,
                                       std::span<const OutputIndex> spent_here, std::uint32_t height,
                                       std::span<const std::uint32_t> hinted, const bitcoin::uint256& block_hash,
                                       bool bip30) {
    HintCursor hints(hinted);
    auto next_spent = spent_here.begin();
    const auto is_spent_here = [&](const OutputIndex& output) {
        while (next_spent != spent_here.end() && *next_spent < output) ++next_spent;
        return next_spent != spent_here.end() && *next_spent == output;
    };
    std::vector<BitcoinNodeHash> leaves;
    std::uint32_t position = 0;
    for (std::uint32_t t = 0; t < block.txdata.size(); ++t) {
        const bitcoin::Transaction& tx = block.txdata[t];
        const bool coinbase = tx.is_coinbase();
        for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) {
            const bitcoin::TxOut& out = tx.outputs[vout];
            if (chain::is_unspendable(out.script_pubkey)) continue;
            if (is_spent_here({t, vout})) {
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
    std::optional<chain::SwiftSyncAgg::TxidHasher> hasher;
    for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) {
        const bitcoin::TxOut& out = tx.outputs[vout];
        // Amounts are within the money range here: the transaction's total was checked.
        const auto amount = static_cast<std::uint64_t>(out.value);
        if (chain::is_unspendable(out.script_pubkey) || hints.contains(position++)) {
            add_saturating(value, amount);
            continue;
        }
        if (!hasher) hasher.emplace(keys, txid);
        agg.add(hasher->hash_output(vout));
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
    const InBlockSpends spent_here = in_block_spends(block, *txids);
    SwiftSyncContribution out;
    out.leaves = leaf_list(block, *txids, spent_here.outputs, height, hinted, block_hash, bip30);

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
    if (spent_here.refused) return fail(*spent_here.refused);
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
