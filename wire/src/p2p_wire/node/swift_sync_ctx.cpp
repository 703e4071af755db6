/*
 * Checks blocks on worker threads without knowing what their inputs are worth, then settles the
 * whole range at once at the stop height. refill_block_requests asks for blocks by height,
 * handle_block holds them in node.blocks, pump_swiftsync hands them to workers, and handle_result
 * folds each outcome into the running aggregate and value sum and sends its leaves to the
 * accumulator builder. Workers touch none of the phase's state: they report back by message, so
 * results may come in a different order than the heights. start has to run before the first tick,
 * because it creates the builder and the hash keys. Once no block is outstanding and the builder
 * has ended, finish compares the two sums and either marks the chain or abandons the phase.
 */
#include "wire/p2p_wire/node/swift_sync_ctx.hpp"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "chain/pruned_utreexo/consensus.hpp"
#include "chain/pruned_utreexo/proof_util.hpp"
#include "chain/pruned_utreexo/swift_sync_agg.hpp"
#include "wire/p2p_wire/node/block_processing.hpp"
#include "wire/p2p_wire/node/sync_ctx.hpp"

namespace tarvenix::wire::node {

namespace {

using accumulator::BitcoinNodeHash;
using BK = chain::BlockValidationErrors::Kind;

// Membership of increasing positions in a non-decreasing list, one pass over the list.
class HintCursor {
public:
    // Keeps iterators into the caller's list, which must outlive the cursor.
    explicit HintCursor(std::span<const std::uint32_t> hinted) : next_(hinted.begin()), end_(hinted.end()) {}

    // Entries below the asked position are dropped for good, so positions must not decrease
    // between calls. With hints {2, 5}, asking 2 gives true, asking 3 steps on to 5 and gives
    // false, and asking 5 gives true; asking 2 again would now give false.
    bool contains(std::uint32_t position) {
        while (next_ != end_ && *next_ < position) ++next_;
        return next_ != end_ && *next_ == position;
    }

private:
    std::span<const std::uint32_t>::iterator next_, end_;
};

// The room left is compared before adding, because an unsigned sum would wrap to a small number
// and could then pass the subsidy limit in finish. A sum stuck at the maximum is above that limit.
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
    // An entry repeats when two inputs name the same output, and its output number is whatever the
    // input claims, so it need not exist. leaf_list copes with both, since its walk steps over
    // entries below the output it is asking about.
    std::vector<OutputIndex> outputs;
    // Kept apart from the list so that check_swiftsync_block can return it after the transactions'
    // own checks.
    std::optional<chain::BlockchainError> refused;
};

// Sorts the txids by their first eight bytes and finds each input's txid by binary search, instead
// of comparing every input with every transaction.
InBlockSpends in_block_spends(const bitcoin::Block& block, std::span<const bitcoin::uint256> txids) {
    // The bytes are copied in the machine's own order; keys are compared only with other keys made
    // here, so that order does not matter.
    const auto key = [](const bitcoin::uint256& id) {
        std::uint64_t k = 0;
        std::memcpy(&k, id.bytes.data(), sizeof k);
        return k;
    };
    std::vector<std::pair<std::uint64_t, std::uint32_t>> by_key;  // a sorted index of the txids
    by_key.reserve(txids.size());
    for (std::uint32_t t = 0; t < txids.size(); ++t) by_key.emplace_back(key(txids[t]), t);
    std::sort(by_key.begin(), by_key.end());
    // Most inputs spend outputs of earlier blocks: a bit per 16-bit slice of the key lets
    // them skip the search.
    const auto slot = [](std::uint64_t k) { return static_cast<std::size_t>(k >> 48); };
    // A clear bit proves that no txid of the block has this slice. A set bit proves nothing, so
    // the search and the full comparison still follow.
    std::bitset<std::size_t{1} << 16> maybe_here;
    for (const auto& entry : by_key) maybe_here.set(slot(entry.first));

    InBlockSpends spends;
    // The first transaction is left out because a coinbase input spends no output; a block that
    // starts with anything else is refused later in check_swiftsync_block.
    for (std::uint32_t t = 1; t < block.txdata.size(); ++t) {
        for (const bitcoin::TxIn& in : block.txdata[t].inputs) {
            const std::uint64_t k = key(in.prevout.txid);
            if (!maybe_here.test(slot(k))) continue;
            // Index 0 sorts before or equal to every entry with the same key, so the search lands
            // on the first of them.
            auto it = std::lower_bound(by_key.begin(), by_key.end(), std::pair{k, 0u});
            for (; it != by_key.end() && it->first == k; ++it) {
                const std::uint32_t creator = it->second;
                // Different txids can share their first eight bytes, so the whole id decides.
                if (txids[creator] != in.prevout.txid) continue;
                spends.outputs.emplace_back(creator, in.prevout.vout);
                if (spends.refused) continue;
                // For the spender t = 3, creators 3 and 5 are refused as missing, creator 0 as
                // immature, and creator 2 is fine. As t is at least 1, the coinbase cannot fall
                // into the first case.
                if (creator >= t)
                    spends.refused = chain::TransactionError{txids[t], chain::BlockValidationErrors::utxo_not_found(in.prevout)};
                else if (creator == 0)
                    spends.refused = chain::TransactionError{txids[t], chain::BlockValidationErrors(BK::CoinbaseNotMatured)};
            }
        }
    }
    // Spends were found in the order of the spenders, while leaf_list walks the outputs in the
    // order of their creation.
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
    // Moves one way only, like HintCursor, and relies on the loops below asking in increasing
    // (transaction, output) order.
    const auto is_spent_here = [&](const OutputIndex& output) {
        while (next_spent != spent_here.end() && *next_spent < output) ++next_spent;
        return next_spent != spent_here.end() && *next_spent == output;
    };
    std::vector<BitcoinNodeHash> leaves;
    // Counts the outputs the hints are numbered by. For outputs A, B (unspendable), C (spent in
    // this block) and D with hints {2}, A has position 0, C has 1 and D has 2, and the list
    // becomes the empty hash for A and a leaf for D.
    std::uint32_t position = 0;
    for (std::uint32_t t = 0; t < block.txdata.size(); ++t) {
        const bitcoin::Transaction& tx = block.txdata[t];
        const bool coinbase = tx.is_coinbase();
        for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) {
            const bitcoin::TxOut& out = tx.outputs[vout];
            if (chain::is_unspendable(out.script_pubkey)) continue;
            if (is_spent_here({t, vout})) {
                // The output uses up a position, which keeps the later hints aligned, but adds no
                // entry to the list.
                ++position;
                continue;
            }
            // Wrapped in a lambda so that the leaf is hashed only for outputs that need it.
            const auto leaf = [&] {
                return BitcoinNodeHash(chain::get_leaf_hashes(txids[t], coinbase, vout, out, height, block_hash));
            };
            // These outputs become leaves without asking the hints and without using a position.
            // check_swiftsync_block matches this by not folding that coinbase; if only one side
            // changed, all later positions would shift.
            if (bip30 && t == 0) {
                leaves.push_back(leaf());
                continue;
            }
            // An output that is not hinted still takes a slot, as the empty hash, so the leaves
            // after it keep their place.
            leaves.push_back(hints.contains(position++) ? leaf() : BitcoinNodeHash::empty());
        }
    }
    return leaves;
}

// The second walk over one transaction's outputs: what is kept or burnt counts as value,
// what the hints call spent goes into the aggregate.
void fold_outputs(const bitcoin::Transaction& tx, const bitcoin::uint256& txid, const chain::SipHashKeys& keys,
                  HintCursor& hints, std::uint32_t& position, chain::SwiftSyncAgg& agg, std::uint64_t& value) {
    // Built at the first output that needs it and then reused, so a transaction whose outputs are
    // all hinted or unspendable costs no setup.
    std::optional<chain::SwiftSyncAgg::TxidHasher> hasher;
    for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) {
        const bitcoin::TxOut& out = tx.outputs[vout];
        // Amounts are within the money range here: the transaction's total was checked.
        const auto amount = static_cast<std::uint64_t>(out.value);
        // The short circuit leaves position alone for an unspendable output, as leaf_list does.
        // With amounts 10 (hinted), 20 (not hinted) and 5 (unspendable), value grows by 15 and
        // only the second output goes into the aggregate.
        if (chain::is_unspendable(out.script_pubkey) || hints.contains(position++)) {
            add_saturating(value, amount);
            continue;
        }
        if (!hasher) hasher.emplace(keys, txid);
        // Cancels against the removal made for the input that spends this output, in this block or
        // another.
        agg.add(hasher->hash_output(vout));
    }
}

}  // namespace

// Returns the block's contribution or the first error met. The amounts behind the inputs are
// unknown here, so there is no fee or subsidy test per block; finish tests the total instead.
Result<SwiftSyncContribution, chain::BlockchainError> check_swiftsync_block(const bitcoin::Block& block,
                                                                            const chain::ChainParams& params,
                                                                            const chain::SipHashKeys& keys,
                                                                            std::uint32_t height,
                                                                            std::span<const std::uint32_t> hinted,
                                                                            const bitcoin::uint256& block_hash) {
    // Comes first because the txids it returns feed every later step.
    auto txids = chain::BlockExt::check_block_structure(block);
    if (!txids) return fail(chain::BlockchainError(chain::to_validation_error(txids.error())));
    TVX_TRY_VOID(chain::Consensus::check_bip34(block, height, params.params.bip34_height));

    const bool bip30 = chain::is_bip30_unspendable(block, height);
    const InBlockSpends spent_here = in_block_spends(block, *txids);
    SwiftSyncContribution out;
    out.leaves = leaf_list(block, *txids, spent_here.outputs, height, hinted, block_hash, bip30);

    // The walks above simply do nothing on an empty block, but front() below needs a transaction.
    if (block.txdata.empty()) return fail(chain::BlockchainError(chain::BlockValidationErrors(BK::EmptyBlock)));
    const bitcoin::Transaction& coinbase = block.txdata.front();
    if (!coinbase.is_coinbase())
        return fail(chain::BlockchainError(chain::BlockValidationErrors(BK::FirstTxIsNotCoinbase)));
    TVX_TRY_VOID(chain::Consensus::verify_coinbase(coinbase));
    // Called for its check alone: fold_outputs casts the amounts to unsigned and relies on their
    // range.
    TVX_TRY_VOID(chain::Consensus::total_out_value(coinbase));

    // A new cursor, since the one in leaf_list has already moved through the list.
    HintCursor hints(hinted);
    chain::SwiftSyncAgg agg;
    std::uint32_t position = 0;
    // When the coinbase is skipped, position stays 0 for the first spendable output of the next
    // transaction, just as in leaf_list.
    if (!bip30) fold_outputs(coinbase, (*txids)[0], keys, hints, position, agg, out.value_sum);
    for (std::size_t t = 1; t < block.txdata.size(); ++t) {
        const bitcoin::Transaction& tx = block.txdata[t];
        // Has to precede fold_outputs, which trusts the amounts.
        TVX_TRY_VOID(chain::Consensus::check_transaction_context_free(tx));
        // Inputs that spend outputs of this same block are removed too; the creating transaction
        // adds them, so the pair leaves nothing behind.
        for (const bitcoin::TxIn& in : tx.inputs) agg.remove(chain::SwiftSyncAgg::hash_outpoint(keys, in.prevout));
        fold_outputs(tx, (*txids)[t], keys, hints, position, agg, out.value_sum);
    }
    // Returned after the loop, so an error from a transaction's own checks takes precedence.
    if (spent_here.refused) return fail(*spent_here.refused);
    out.aggregate = agg.words();
    return out;
}

// The job owns or shares everything it uses, so it stays valid if the phase drops the block or
// ends before the worker is done.
void start_processing_swiftsync(rt::Runtime& runtime, std::shared_ptr<const bitcoin::Block> block,
                                chain::ChainParams params, std::shared_ptr<const chain::SipHashKeys> keys,
                                NodeSender node_tx, std::uint32_t height, std::vector<std::uint32_t> hinted,
                                bitcoin::uint256 block_hash, std::function<void(bool)> probe) {
    runtime.post_blocking([block = std::move(block), params = std::move(params), keys = std::move(keys),
                           node_tx = std::move(node_tx), height, hinted = std::move(hinted), block_hash,
                           probe = std::move(probe)] {
        if (probe) probe(true);
        auto checked = check_swiftsync_block(*block, params, *keys, height, hinted, block_hash);
        if (probe) probe(false);
        // Sent on success and failure alike, with hash and height, because that is how
        // handle_result finds the held block and releases it.
        node_tx.send(node_notification::SwiftSyncResult{std::move(checked), block_hash, height});
    });
}

// Sums whole halving eras, then the blocks of the unfinished one. With the regtest interval and
// stop height 150, n is 151 and eras is 1: 150 blocks at 5,000,000,000 and one at 2,500,000,000,
// less the genesis amount, make 747,500,000,000. Stop height 0 gives 0.
std::uint64_t subsidy_total(std::uint32_t stop_height, bool regtest_subsidy) {
    constexpr std::uint64_t kInitial = 5'000'000'000;
    const std::uint64_t interval = regtest_subsidy ? 150 : 210'000;
    const std::uint64_t n = std::uint64_t{stop_height} + 1;
    const std::uint64_t eras = n / interval;
    std::uint64_t total = 0;
    // Shifting a 64-bit number by 64 or more is undefined, hence the cap here and the test below.
    // Nothing is lost, as the subsidy is already 0 from era 33 on.
    for (std::uint64_t k = 0; k < std::min<std::uint64_t>(eras, 64); ++k) total += interval * (kInitial >> k);
    if (eras < 64) total += (n - eras * interval) * (kInitial >> eras);
    return total - kInitial;  // the genesis block's output was never spendable
}

// Leaves one blocking thread free when the pool has more than one: 8 cores with a pool of 4 give 3
// workers. hardware_concurrency may return 0 when it cannot tell, which counts as 4.
std::size_t swift_sync_workers(const rt::Runtime& runtime) {
    const unsigned cores = std::thread::hardware_concurrency();
    const std::size_t wanted = cores == 0 ? 4 : cores;
    const std::size_t pool = runtime.blocking_count();
    return std::max<std::size_t>(1, std::min(wanted, pool > 1 ? pool - 1 : 1));
}

namespace {

using Kind = PeerConnectionKind::Kind;
using CK = chain::BlockchainError::Kind;

// The validation kind of a failed check; proof and leaf failures count as a bad proof.
std::optional<BK> failure_kind(const chain::BlockchainError& error) {
    if (const chain::BlockValidationErrors* carried = validation_kind_of(error)) return carried->kind();
    if (error.kind() == CK::UtreexoLeaf || error.kind() == CK::InvalidUtreexoProof || error.kind() == CK::AccumulatorError)
        return BK::InvalidUtreexoProof;
    // handle_failed_check takes an empty kind as no fault of the peer.
    return std::nullopt;
}

}  // namespace

// params_ is read through the member chain_, because the parameter has been moved from by then;
// this needs chain_ to be declared before params_.
SwiftSync::SwiftSync(std::shared_ptr<chain::ChainState> chain, kessor::Hints hints, rt::Duration period)
    : chain_(std::move(chain)),
      params_(chain_->chain_params()),
      hints_(std::move(hints.lists)),
      period_(period),
      stop_height_(hints.stop_height) {}

// One set of keys serves the whole phase: an outpoint must hash alike in the block that creates it
// and the block that spends it, or the aggregate would not return to zero.
void SwiftSync::start(NodeCore& node) {
    std::erase_if(node.inflight_user_requests,
                  [](const auto& entry) { return std::holds_alternative<user_request::Block>(entry.first); });
    max_workers_ = swift_sync_workers(*node.env.runtime);
    // The first request therefore starts at height 1; the genesis block is not asked for.
    node.last_block_request = 0;
    processed_blocks_ = 0;
    chain_->update_ibd(chain::IbdState::swift_syncing(0, stop_height_));
    // The finished accumulator wakes the phase, which finishes then instead of at its next tick.
    stump_updater_.emplace(StumpUpdater::spawn(*node.env.runtime, accumulator::Stump{}, 0, stop_height_,
                                               [wake = node.node_tx] { (void)wake.send(node_notification::Wake{}); }));
    // From the system's entropy: keys a hints file's author could predict would let crafted
    // hints cancel out.
    sip_keys_ = std::make_shared<const chain::SipHashKeys>(chain::SipHashKeys::random());
}

rt::Task<rt::LoopControl> SwiftSync::tick(NodeCore& node) { co_return maintenance_tick(node); }

rt::LoopControl SwiftSync::maintenance_tick(NodeCore& node) {
    if (node.kill_signal->is_set()) return rt::LoopControl::Stop;
    // An abandoned phase keeps ticking until no recent block request is open.
    if (abandoned_) return hand_over_blocks(node) ? rt::LoopControl::Continue : rt::LoopControl::Stop;
    if (finished_checking(node)) return rt::LoopControl::Stop;
    const rt::SteadyTime now = node.now();
    if (now - node.last_connection > kSwiftSyncUpkeepPeriod) {
        (void)maintain_connections(node);
        node.last_connection = node.now();
    }
    if (now - node.last_feeler > kSwiftSyncFeelerPeriod) node.open_feeler_connections();
    node.check_for_timeout();
    // apply_contribution restarts this clock. After a stall, one tick opens an extra connection
    // instead of asking for blocks, and resetting the clock keeps the following ticks from opening
    // more.
    if (whole_seconds(node.now() - node.last_tip_update) < kSwiftSyncStallSeconds) {
        (void)pump_swiftsync(node);
        refill_block_requests(node);
    } else {
        (void)node.create_connection(PeerConnectionKind::of(Kind::Extra));
        node.last_tip_update = node.now();
    }
    return rt::LoopControl::Continue;
}

// True means the phase is over, whether it succeeded or not. It empties stump_updater_ on the way,
// so it must not be called again after that: value() throws on an empty optional.
bool SwiftSync::finished_checking(const NodeCore& node) {
    if (node.last_block_request != stop_height_ || node.unprocessed_blocks() != 0) return false;
    StumpUpdaterHandle& builder = stump_updater_.value();
    // Whether it ended first, then what it left: the other order could see it end in between.
    if (!builder.result.wait_for(std::chrono::seconds(0))) return false;
    std::optional<accumulator::Stump> stump = builder.result.try_receive();
    stump_updater_.reset();
    if (stump) finish(std::move(*stump));
    else abandon(stop_height_);  // ended without its result: the runtime is shutting down under the phase
    return true;
}

// stump_updater_ is tested first because finished_checking needs it filled.
bool SwiftSync::ends_after_item(const NodeCore& node) { return !abandoned_ && stump_updater_ && finished_checking(node); }

// Drops the held blocks and the timed-out requests, and tells whether any block is still awaited.
// A block that arrives meanwhile is stored by handle_block and cleared at the next tick.
bool SwiftSync::hand_over_blocks(NodeCore& node) const {
    node.blocks.clear();
    const rt::SteadyTime now = node.now();
    bool awaited = false;
    std::erase_if(node.inflight, [&](const auto& entry) {
        if (entry.first.kind != InflightRequests::Kind::Blocks) return false;
        if (now - entry.second.sent > node.policy().request_timeout) return true;
        awaited = true;
        return false;
    });
    return awaited;
}

// The aggregate is zero when each output the hints call spent was matched by an input. What
// remains, hinted or burnt, may not exceed the subsidy; less is accepted because a coinbase may
// claim less than it is allowed.
void SwiftSync::finish(accumulator::Stump stump) {
    const bool balanced = aggregate_ == std::array<std::uint64_t, 2>{0, 0} &&
                          value_sum_ <= subsidy_total(stop_height_, params_.regtest_subsidy);
    // The sums cannot tell which block or hint is off, so no peer is blamed here.
    if (!balanced) {
        abandon(stop_height_);
        return;
    }
    auto hash = chain_->get_block_hash(stop_height_);
    // A chain error is no verdict on the hints, so it is kept in failure_ instead of abandoning.
    if (!hash) {
        failure_ = WireError(hash.error());
        return;
    }
    auto marked = chain_->mark_chain_as_assumed(stump, *hash);
    if (!marked) {
        failure_ = WireError(marked.error());
        return;
    }
    // The block left the main chain meanwhile: nothing was marked, block sync does it all.
    if (!*marked) abandon(stop_height_);
}

Result<void, WireError> SwiftSync::maintain_connections(NodeCore& node) {
    if (node.fixed_peers.empty() && node.connected_peers() >= kSwiftSyncPeers) {
        const auto slowest = slow_peer_to_replace(relay_latencies(node, false), false,
                                                  [&] { return node.random.next_u64() < kSwiftSyncReplaceDraw; });
        if (slowest) TVX_TRY_VOID(node.send_to_peer(*slowest, node_request::Shutdown{}));
    }
    return node.maybe_open_connection(service_flags::NETWORK);
}

Result<void, WireError> SwiftSync::pump_swiftsync(NodeCore& node) {
    if (abandoned_) return {};
    std::size_t checking = 0;
    // Hashes are collected first because the second loop erases from node.blocks, which must not
    // happen while iterating over it.
    std::vector<bitcoin::uint256> waiting;
    for (const auto& [hash, held] : node.blocks) {
        if (held.processing_start) ++checking;
        else waiting.push_back(hash);
    }
    // Returning here also keeps the unsigned subtraction below from wrapping. With 3 workers, 2
    // checks running and 4 blocks waiting, one more check starts.
    if (checking >= max_workers_) return {};
    if (waiting.size() > max_workers_ - checking) waiting.resize(max_workers_ - checking);
    for (const bitcoin::uint256& hash : waiting) {
        TVX_TRY(height, chain_->get_block_height(hash));
        const auto held = node.blocks.find(hash);
        if (held == node.blocks.end()) return fail(WireError(WireError::Kind::BlockNotFound));
        const auto hinted = height ? hints_.find(*height) : hints_.end();
        if (hinted == hints_.end()) {
            // Not one of the blocks still to check (off the main chain, above the stop height
            // or checked already, asked for before this phase): held, it would keep the phase
            // from ever finishing.
            node.blocks.erase(held);
            continue;
        }
        // Marks the block as being checked, so the next pump does not start it again.
        held->second.processing_start = node.now();
        // The hint list stays in hints_ until the contribution is applied, so a block whose check
        // failed can be checked again from another copy.
        start_processing_swiftsync(*node.env.runtime, held->second.block, params_, sip_keys_, node.node_tx, *height,
                                   hinted->second.decompress(), hash, node.env.swift_check_probe);
    }
    return {};
}

void SwiftSync::refill_block_requests(NodeCore& node) {
    if (node.unprocessed_blocks() + kSwiftSyncBlocksPerRequest > kSwiftSyncWindow || abandoned_) return;
    const std::uint32_t from = node.last_block_request;
    std::vector<bitcoin::uint256> wanted;
    for (std::uint32_t h = from + 1; h <= stop_height_ && wanted.size() < kSwiftSyncBlocksPerRequest; ++h) {
        auto hash = chain_->get_block_hash(h);
        if (!hash) break;
        wanted.push_back(*hash);
        node.last_block_request = h;
    }
    // Without putting the cursor back, these heights would count as asked for and
    // refill_block_requests would pass them over.
    if (!node.request_blocks(wanted)) node.last_block_request = from;
}

rt::Task<void> SwiftSync::handle_message(NodeCore& node, node_notification::FromPeer message) {
    if (auto* block = std::get_if<peer_message::Block>(&message.message))
        (void)handle_block(node, message.peer, std::move(block->block));
    else if (std::holds_alternative<peer_message::UtreexoProofMsg>(message.message))
        (void)node.increase_banscore(message.peer);  // no proof is asked for in this phase
    co_return;
}

Result<void, WireError> SwiftSync::handle_block(NodeCore& node, PeerId peer, bitcoin::Block block) {
    const bitcoin::uint256 hash = block.hash();
    // Tested before the request table, where a held block no longer has an entry: a second copy
    // would otherwise cost its sender ban score.
    if (node.blocks.contains(hash)) return {};
    // The erase both settles the request and tells whether there was one.
    if (node.inflight.erase(InflightRequests::blocks(hash)) == 0) return node.increase_banscore(peer);
    // Checked by its worker, not here.
    node.blocks.insert_or_assign(hash, InflightBlock::create(std::make_shared<const bitcoin::Block>(std::move(block)), peer));
    TVX_TRY_VOID(pump_swiftsync(node));
    refill_block_requests(node);
    return {};
}

rt::Task<void> SwiftSync::handle_check_result(NodeCore& node, node_notification::SwiftSyncResult result) {
    (void)handle_result(node, std::move(result));
    co_return;
}

Result<void, WireError> SwiftSync::handle_result(NodeCore& node, node_notification::SwiftSyncResult result) {
    // Workers started before the phase was abandoned still report; their results are dropped.
    if (abandoned_) return {};
    const auto held = node.blocks.find(result.block_hash);
    if (held == node.blocks.end()) return fail(WireError(WireError::Kind::BlockNotFound));
    // Moved out before the erase, as the peer and the start time are needed afterwards.
    const InflightBlock block = std::move(held->second);
    node.blocks.erase(held);
    if (!result.result) return handle_failed_check(node, result.result.error(), result.block_hash, result.height, block.peer);
    apply_contribution(node, std::move(*result.result), result.height, block);
    refill_block_requests(node);
    return pump_swiftsync(node);
}

Result<void, WireError> SwiftSync::handle_failed_check(NodeCore& node, const chain::BlockchainError& error,
                                                       const bitcoin::uint256& hash, std::uint32_t height,
                                                       PeerId peer) {
    const std::optional<BK> kind = failure_kind(error);
    // A block's hash covers only its header. A body or witness that does not match condemns this
    // copy, not the block, so another copy may still pass.
    const bool damaged = kind == BK::BadMerkleRoot || kind == BK::BadWitnessCommitment || kind == BK::InvalidUtreexoProof;
    // The block is still needed: asked again now, or else by the time-out sweep.
    const auto ask_again = [&] {
        // refill_block_requests would not ask for it, its cursor being past this height already.
        if (!node.request_blocks(std::span(&hash, 1)))
            node.inflight.insert_or_assign(InflightRequests::blocks(hash), InflightEntry{peer, node.now()});
    };
    if (!kind || kind == BK::BlockDoesntExtendTip || kind == BK::BlockExtendsAnOrphanChain) {
        ask_again();  // nobody's fault
        return pump_swiftsync(node);
    }
    if (damaged) {
        // Asked of another peer once the sender's disconnection is handled; a sender already
        // gone (its other copies were damaged too) has no disconnection left to wait for.
        if (node.peers.contains(peer))
            node.inflight.insert_or_assign(InflightRequests::blocks(hash), InflightEntry{peer, node.now()});
        else
            ask_again();
    } else {
        // Here the block itself breaks a rule and no other copy can help, so the phase ends and
        // the block is marked invalid.
        abandon(height);
        (void)chain_->invalidate_block(hash);
    }
    TVX_TRY_VOID(node.disconnect_and_ban(peer));
    return fail(WireError(WireError::Kind::PeerMisbehaving));
}

// Both sums are independent of order, and the builder gets the height along with the leaves, so
// contributions can be applied as they arrive.
void SwiftSync::apply_contribution(NodeCore& node, SwiftSyncContribution contribution, std::uint32_t height,
                                   const InflightBlock& block) {
    // Wrapping is wanted here: words of 2^64 - 7 and 7 from two blocks add up to 0, whichever
    // comes first.
    aggregate_[0] += contribution.aggregate[0];
    aggregate_[1] += contribution.aggregate[1];
    add_saturating(value_sum_, contribution.value_sum);
    // The builder is gone only when the runtime is shutting down.
    if (!stump_updater_.value().sender.send({height, SparseUtreexoAdds::from_leaf_list(contribution.leaves)})) {
        abandon(stop_height_);
        return;
    }
    // Also marks the height as checked: pump_swiftsync drops a later copy of a block that has no
    // hints entry.
    hints_.erase(height);
    node.last_tip_update = node.now();
    if (block.processing_start)
        node.block_sync_avg.add(std::chrono::duration<double>(node.now() - *block.processing_start).count());
    // A count, not a height, since blocks finish out of order.
    ++processed_blocks_;
    chain_->update_ibd(chain::IbdState::swift_syncing(processed_blocks_, stop_height_));
}

}  // namespace tarvenix::wire::node
