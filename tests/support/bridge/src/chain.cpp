/*
 * Grows deterministic regtest chains and keeps, for each block, what a Utreexo peer serves with
 * it: proof, leaf data, accumulator roots, compact filter and filter header. Extending, forking
 * and replaying all go through grow, which gets transactions from workload, lets the builder
 * assemble them, marks the coinbase, applies the block and passes it to record. records_, tags_
 * and special_ are indexed by height, so they must grow together. A workload depends on the seed,
 * the tag and the coin pools left by earlier blocks, which is why a fork below the tip regrows its
 * prefix in order.
 */
#include "bridge/chain.hpp"

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "bitcoin/hash.hpp"
#include "bridge/filters.hpp"
#include "chain/pruned_utreexo/proof_util.hpp"

namespace tarvenix::bridge {

namespace {

using bitcoin::Script;

// Taken off the inputs before the rest is shared among outputs, and also the least that a set of
// coins must hold to be spent.
constexpr bitcoin::Amount kFee = 1000;

// The many-input blocks pay a few keys over and over: signing, not key making, is their cost.
constexpr std::uint32_t kHeavyKeys = 16;
// Key k of these blocks has the seed kHeavyKeySeed + k. The scripts made in the constructor and
// the coins noted in heavy_workload must agree on this, or signing would use the wrong key.
constexpr std::uint32_t kHeavyKeySeed = 3'000'000;
// Even keys take ECDSA signatures and odd ones Schnorr, so consecutive outputs alternate between
// the two.
constexpr testing::KeyKind heavy_kind(std::uint32_t key) {
    return key % 2 == 0 ? testing::KeyKind::P2WPKH : testing::KeyKind::P2TR;
}

// Signs each transaction with its coins, on a few threads: the many-input blocks hold
// hundreds of signatures each.
void sign_all(std::vector<std::pair<bitcoin::Transaction, std::vector<testing::Coin>>>& work) {
    // Shared ticket counter: each index is handed to one thread, so no two threads touch the same
    // transaction and no lock is needed while `work` keeps its size.
    std::atomic<std::size_t> next{0};
    const auto sign_next = [&] {
        for (std::size_t i = next++; i < work.size(); i = next++) testing::ChainBuilder::sign(work[i].first, work[i].second);
    };
    std::vector<std::thread> threads;
    // The calling thread signs too, so four cores mean three extra threads. hardware_concurrency()
    // may return 0; then none is started and the caller signs everything.
    const unsigned extra = std::min(std::thread::hardware_concurrency(), 4u);
    for (unsigned t = 1; t < extra; ++t) threads.emplace_back(sign_next);
    sign_next();
    for (auto& t : threads) t.join();
}

// Mixes 64 bits so that neighbouring inputs, such as the tags 1, 2 and 3 of successive heights,
// seed unrelated random streams.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

const Bytes kTrueScript{bitcoin::OP_1};

// Unspendable as the accumulator and the SwiftSync numbering see it: too long, or OP_RETURN.
bool unspendable(const Script& s) { return s.size() > 10'000 || (!s.empty() && s[0] == bitcoin::OP_RETURN); }

// A version 2 transaction with one input per coin (scripts still empty), and what they hold.
template <class Coin, class Read>
std::pair<bitcoin::Transaction, bitcoin::Amount> spending(const std::vector<Coin>& coins, Read read) {
    // The transaction comes back without outputs; the caller adds them from the returned total and
    // only then signs or unlocks the inputs, since signatures commit to the outputs.
    bitcoin::Transaction tx;
    tx.version = 2;
    bitcoin::Amount total = 0;
    for (const auto& c : coins) {
        const auto [outpoint, value] = read(c);
        bitcoin::TxIn in;
        in.prevout = outpoint;
        // Bit 31 is set, which turns off the relative lock that a version 2 transaction would
        // otherwise read from this field.
        in.sequence = 0xfffffffe;
        tx.inputs.push_back(std::move(in));
        total += value;
    }
    return {std::move(tx), total};
}

// The output script of an anyone-can-spend kind, and the input fields that spend it.
Script free_script(FreeKind kind) {
    // The hashes commit to kTrueScript, the same script that unlock_free reveals; changing one
    // side alone makes these outputs unspendable.
    Script s;
    switch (kind) {
        case FreeKind::BareTrue: s.op(bitcoin::OP_1); break;
        case FreeKind::P2shTrue: s.op(bitcoin::OP_HASH160).push(bitcoin::hash160(kTrueScript)).op(bitcoin::OP_EQUAL); break;
        case FreeKind::P2wshTrue: s.op(bitcoin::OP_0).push(bitcoin::sha256(kTrueScript)); break;
    }
    return s;
}

void unlock_free(FreeKind kind, bitcoin::TxIn& input) {
    // BareTrue needs nothing more than the empty fields. P2SH reveals the script as a push in
    // script_sig, P2WSH as the single witness item, with script_sig left empty as segwit demands.
    input.script_sig = Script();
    input.witness.clear();
    if (kind == FreeKind::P2shTrue) input.script_sig.push(kTrueScript);
    if (kind == FreeKind::P2wshTrue) input.witness = {kTrueScript};
}

// How peers send the script of a spent output.
chain::SpkType spk_type_of(const Script& s) {
    using Kind = chain::SpkType::Kind;
    // Templates whose script can be rebuilt from the spending input are sent as a bare type. The
    // byte 20 or 32 compared here is the push length before the hash: a 25-byte key hash script is
    // three bytes, 20 of hash, then two.
    const auto& b = s.bytes();
    if (b.size() == 25 && b[0] == bitcoin::OP_DUP && b[1] == bitcoin::OP_HASH160 && b[2] == 20 &&
        b[23] == bitcoin::OP_EQUALVERIFY && b[24] == bitcoin::OP_CHECKSIG)
        return chain::SpkType::of(Kind::PubKeyHash);
    if (b.size() == 23 && b[0] == bitcoin::OP_HASH160 && b[1] == 20 && b[22] == bitcoin::OP_EQUAL)
        return chain::SpkType::of(Kind::ScriptHash);
    if (b.size() == 22 && b[0] == bitcoin::OP_0 && b[1] == 20) return chain::SpkType::of(Kind::WitnessV0PubKeyHash);
    if (b.size() == 34 && b[0] == bitcoin::OP_0 && b[1] == 32) return chain::SpkType::of(Kind::WitnessV0ScriptHash);
    // Everything else, taproot included, travels with its full script, because the spending input
    // alone does not let the receiver rebuild it.
    return chain::SpkType::other(s);
}

}  // namespace

// Leaves come out in block order, by transaction and then by output index. That order decides
// where they land in the accumulator, so it must not be sorted or otherwise changed.
std::vector<Hash> added_leaves(const BlockRecord& r) {
    const auto spent_here = chain::get_input_outpoints(r.block.txdata);
    std::vector<Hash> out;
    for (const auto& tx : r.block.txdata) {
        const auto id = tx.txid();
        for (std::uint32_t v = 0; v < tx.outputs.size(); ++v) {
            // An output spent within its own block never enters the accumulator. If a block
            // creates outputs 0 and 1 and spends 0 itself, only output 1 yields a leaf.
            if (chain::is_unspendable(tx.outputs[v].script_pubkey) || spent_here.contains({id, v})) continue;
            out.emplace_back(chain::get_leaf_hashes(id, tx.is_coinbase(), v, tx.outputs[v], r.height, r.hash));
        }
    }
    return out;
}

// The genesis block is recorded by the delegated constructor before pay_to_ is set; that is fine
// because payments are first looked at when a block is grown.
Chain::Chain(ChainOptions options, std::vector<Script> pay_to) : Chain(options) { pay_to_ = std::move(pay_to); }

Chain::Chain(ChainOptions options) : options_(options) {
    if (options_.inputs_per_block > 0)
        for (std::uint32_t k = 0; k < kHeavyKeys; ++k)
            heavy_scripts_.push_back(testing::ChainBuilder::script_for(heavy_kind(k), kHeavyKeySeed + k));
    // Genesis does not pass through grow, so its tag and special entries are pushed by hand to
    // keep index 0 of those lists in line with records_[0].
    const bitcoin::Block& genesis = builder_.params().genesis;
    testing::BuiltBlock built{genesis, 0, {}, {}};
    tags_.push_back(0);
    special_.push_back(Special::None);
    record(genesis, built, {});
}

void Chain::extend(std::uint32_t n) {
    // The height serves as the tag, so two chains with equal options and scripts grow identical
    // blocks.
    for (std::uint32_t i = 0; i < n; ++i) grow(height() + 1, Special::None);
}

// The coinbase claims one unit more than the builder gave it. The block is still applied and
// recorded here, so the chain can be served and extended past it.
void Chain::extend_invalid() { grow(height() + 1, Special::OverClaim); }

// The coinbase script states a height 999 above the real one: on a tip at 5, block 6 claims 1005.
void Chain::extend_bad_bip34() { grow(height() + 1, Special::Bip34Height); }

void Chain::extend_overweight() { grow(height() + 1, Special::Overweight); }

void Chain::extend_time_locked() { grow(height() + 1, Special::TimeLock); }

std::uint32_t Chain::median_time_past(std::uint32_t height) const {
    std::vector<std::uint32_t> times;
    // The window is up to eleven blocks ending at `height`. For height 12 it covers 2 to 12 and
    // the sixth smallest time is taken; for height 3 it holds four times and the third smallest is
    // taken.
    for (std::uint32_t h = height >= 10 ? height - 10 : 0; h <= height; ++h) times.push_back(records_[h].block.header.time);
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

bitcoin::Transaction Chain::time_locked_spend() {
    auto coins = builder_.take_coins(1);
    if (coins.empty()) throw std::logic_error("no mature coin for a time-locked spend");
    // The lock counts from the median time past of the block before the coin's block, and
    // is met when that time plus the lock is at most the median time past of the tip.
    const std::uint32_t since = median_time_past(coins[0].height - 1);
    // Relative time locks count in steps of 512 seconds, and rounding down keeps the lock met.
    // With since = 1000 and a tip median of 3100, 2100 / 512 gives 4 units, and 1000 + 2048 is at
    // most 3100.
    const std::uint32_t units = (median_time_past(height()) - since) / 512;
    // Zero units would lock nothing, and the sequence field has just 16 bits for the count.
    if (units == 0 || units > 0xffff) throw std::logic_error("no time lock fits");
    bitcoin::Transaction tx;
    tx.version = 2;
    // Bit 22 makes the low 16 bits a time rather than a number of blocks.
    tx.inputs.push_back(bitcoin::TxIn{coins[0].outpoint, {}, (1u << 22) | units, {}});
    tx.outputs.push_back({coins[0].txout.value - kFee, free_script(FreeKind::BareTrue)});
    testing::ChainBuilder::sign(tx, coins);
    return tx;
}

Chain Chain::fork(std::uint32_t height, std::uint32_t n, std::uint64_t branch) const {
    if (height > this->height()) throw std::out_of_range("fork above the tip");
    // From the tip the chain itself is the prefix; below it the prefix is grown again.
    Chain out = height == this->height() ? *this : Chain(options_, pay_to_);
    // The stored tags and special kinds reproduce the same blocks and, just as needed, the same
    // coin pools, so the new branch spends coins that exist at the fork point.
    for (std::uint32_t h = out.height() + 1; h <= height; ++h) out.grow(tags_[h], special_[h]);
    // Height and branch number are shifted apart before mixing, so forks from one height with
    // different branch numbers get different tags. Each further block mixes the previous tag
    // again.
    std::uint64_t tag = splitmix((std::uint64_t{height} << 24) ^ (branch << 1) ^ (std::uint64_t{0xb5} << 56));
    for (std::uint32_t i = 0; i < n; ++i) {
        tag = splitmix(tag);
        out.grow(tag, Special::None);
    }
    return out;
}

std::optional<std::uint32_t> Chain::height_of(const bitcoin::uint256& hash) const {
    const auto it = heights_.find(hash);
    if (it == heights_.end()) return std::nullopt;
    return it->second;
}

// Null for an unknown txid. The pointer leads into the chain's own record, so it must not outlive
// the chain.
const bitcoin::Transaction* Chain::transaction(const bitcoin::uint256& txid) const {
    const auto it = txs_.find(txid);
    if (it == txs_.end()) return nullptr;
    return &records_[it->second.first].block.txdata[it->second.second];
}

std::vector<bitcoin::BlockHeader> Chain::headers_after(std::span<const bitcoin::uint256> locator,
                                                       const bitcoin::uint256& stop) const {
    // The first locator hash found on this chain wins, so the caller lists them from newest to
    // oldest. With no known hash the answer starts right after genesis.
    std::uint32_t start = 1;
    for (const auto& h : locator) {
        if (const auto found = height_of(h)) {
            start = *found + 1;
            break;
        }
    }
    std::vector<bitcoin::BlockHeader> out;
    for (std::uint32_t h = start; h <= height() && out.size() < 2000; ++h) {
        out.push_back(records_[h].block.header);
        // The stop block itself is included. A stop hash that is not met leaves the tip or the
        // 2000-header limit to end the list.
        if (records_[h].hash == stop) break;
    }
    return out;
}

std::vector<bitcoin::uint256> Chain::locator(std::uint32_t from) const {
    std::vector<bitcoin::uint256> out;
    // Signed, because the last step may go below zero and must end the loop instead of wrapping
    // around.
    std::int64_t h = std::min(from, height());
    std::int64_t step = 1;
    while (h > 0) {
        out.push_back(records_[static_cast<std::size_t>(h)].hash);
        // Ten consecutive heights, then gaps that double. From 20 the list is 20 down to 11, then
        // 9, 5 and finally genesis.
        if (out.size() >= 10) step *= 2;
        h -= step;
    }
    out.push_back(records_[0].hash);
    return out;
}

std::vector<std::vector<std::uint32_t>> Chain::unspent_positions() const {
    std::vector<std::vector<std::uint32_t>> out;
    for (std::uint32_t h = 1; h <= height(); ++h) {
        std::vector<std::uint32_t> list;
        // Numbering restarts in each block, and unspendable outputs take no number. With a spent
        // output, an OP_RETURN and an unspent output in that order, the unspent one has position 1
        // and the list is {1}.
        std::uint32_t position = 0;
        for (const auto& tx : records_[h].block.txdata) {
            const auto id = tx.txid();
            for (std::uint32_t v = 0; v < tx.outputs.size(); ++v) {
                if (unspendable(tx.outputs[v].script_pubkey)) continue;
                if (builder_.tracker().utxo({id, v})) list.push_back(position);
                ++position;
            }
        }
        out.push_back(std::move(list));
    }
    return out;
}

std::optional<bitcoin::Transaction> Chain::spend_free(const std::vector<FreeCoin>& coins, std::uint64_t pick) {
    auto [tx, total] = spending(coins, [](const FreeCoin& c) { return std::pair{c.outpoint, c.value}; });
    // This also catches an empty coin list, whose total is 0, before the division by the output
    // count below.
    if (total < kFee) return std::nullopt;
    for (std::size_t i = 0; i < coins.size(); ++i) unlock_free(coins[i].kind, tx.inputs[i]);
    // Small totals are merged into one output rather than split further. Two coins worth 5001 give
    // two outputs of 2000, and the odd unit goes to the fee; at 4000 or less there is one output.
    const std::size_t outputs = total > 4 * kFee ? coins.size() : 1;
    const bitcoin::Amount each = (total - kFee) / static_cast<bitcoin::Amount>(outputs);
    for (std::size_t i = 0; i < outputs; ++i)
        tx.outputs.push_back({each, free_script(static_cast<FreeKind>((pick >> (2 * i)) % 3))});
    return tx;
}

void Chain::replay(const bitcoin::Block& block) {
    // The block is assembled again around the same transactions: the coinbase, the merkle
    // root and the proof of work come out the same for the block this chain made here.
    replaying_ = &block;
    // The tag is the next height, just as in extend, so only a block made by extend can match, not
    // one from a fork's own branch. The hash is compared after growing, so a mismatch throws with
    // the other block already recorded.
    extend(1);
    replaying_ = nullptr;
    if (tip().hash != block.hash()) throw std::invalid_argument("not the block this chain makes at this height");
}

std::vector<bitcoin::Transaction> Chain::workload(std::uint64_t tag) {
    if (replaying_) {
        // The coinbase is left out because the builder makes it anew.
        replayed_ = true;
        return {replaying_->txdata.begin() + 1, replaying_->txdata.end()};
    }
    // Replaying skips the bookkeeping of free_, heavy_ and payments_, so a workload drawn
    // afterwards would start from the wrong pools. Further replays are still allowed.
    if (replayed_) throw std::logic_error("a replayed chain grows no further");
    if (options_.inputs_per_block > 0) return heavy_workload(tag);
    // Nothing but the seed and the tag feeds the generator. Adding, removing or reordering a draw
    // below changes the blocks that follow from it, and their hashes.
    std::mt19937_64 rng(splitmix(options_.seed) ^ splitmix(tag));
    std::vector<bitcoin::Transaction> txs;
    std::vector<FreeCoin> created;
    // Finds the anyone-can-spend outputs by comparing scripts. They wait in `created` and join
    // free_ at the end, so the later draw from free_ takes coins of earlier blocks only.
    const auto keep_outputs = [&created](const bitcoin::Transaction& tx) {
        const auto id = tx.txid();
        for (std::uint32_t v = 0; v < tx.outputs.size(); ++v) {
            const auto& s = tx.outputs[v].script_pubkey;
            for (int k = 0; k < 3; ++k)
                if (s == free_script(static_cast<FreeKind>(k)))
                    created.push_back({{id, v}, tx.outputs[v].value, static_cast<FreeKind>(k)});
        }
    };
    const std::uint64_t spends = options_.max_spends == 0 ? 0 : rng() % (options_.max_spends + 1);
    for (std::uint64_t i = 0; i < spends; ++i) {
        auto coins = builder_.take_coins(1 + rng() % 2);
        if (coins.empty()) break;
        // Late coinbases shrink to nothing with the regtest halvings: coins that cannot pay
        // the fee stay unspent.
        bitcoin::Amount total = 0;
        for (const auto& c : coins) total += c.txout.value;
        if (total < kFee) continue;
        if (rng() % 3 == 0) {
            // Into anyone-can-spend outputs, now and then with an OP_RETURN beside them.
            bitcoin::Transaction tx =
                spending(coins, [](const testing::Coin& c) { return std::pair{c.outpoint, c.txout.value}; }).first;
            // The second output takes the odd unit: 5001 is split into 2000 and 2001, leaving a
            // fee of exactly 1000.
            const bitcoin::Amount each = (total - kFee) / 2;
            tx.outputs.push_back({each, free_script(static_cast<FreeKind>(rng() % 3))});
            tx.outputs.push_back({total - kFee - each, free_script(static_cast<FreeKind>(rng() % 3))});
            if (rng() % 2 == 0) tx.outputs.push_back({0, Script{bitcoin::OP_RETURN, 0x02, 0xbe, 0xef}});
            testing::ChainBuilder::sign(tx, coins);
            txs.push_back(tx);
            keep_outputs(tx);
            if (rng() % 2 == 0) {
                // Spent in the same block: neither added to the accumulator nor proven.
                const FreeCoin first = created[created.size() - 2];
                created.erase(created.end() - 2);
                if (auto spend = spend_free({first}, rng())) {
                    txs.push_back(std::move(*spend));
                    keep_outputs(txs.back());
                }
            }
        } else {
            const auto kind = static_cast<testing::KeyKind>(rng() % 3);
            txs.push_back(builder_.spend(coins, 1 + rng() % 2, kFee, kind));
        }
    }
    if (!free_.empty() && rng() % 2 == 0) {
        // Oldest coins go first. They leave free_ before the spend is tried, so coins too small
        // for the fee are dropped and not tried again.
        const std::size_t take = std::min<std::size_t>(free_.size(), 1 + rng() % 2);
        const std::vector<FreeCoin> coins(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(take));
        free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(take));
        if (auto spend = spend_free(coins, rng())) {
            txs.push_back(std::move(*spend));
            keep_outputs(txs.back());
        }
    }
    free_.insert(free_.end(), created.begin(), created.end());
    if (auto paying = payment()) txs.push_back(std::move(*paying));
    return txs;
}

std::vector<bitcoin::Transaction> Chain::heavy_workload(std::uint64_t tag) {
    std::mt19937_64 rng(splitmix(options_.seed) ^ splitmix(tag));
    const std::size_t per_block = options_.inputs_per_block;
    // The coins to spend, drawn from the pool of earlier blocks' outputs.
    const std::size_t take = std::min(per_block, heavy_.size());
    // A partial shuffle: place i gets a random coin from i onwards, so the first `take` places
    // hold a random choice without repeats and the rest of the pool need not be shuffled.
    for (std::size_t i = 0; i < take; ++i) std::swap(heavy_[i], heavy_[i + rng() % (heavy_.size() - i)]);
    std::vector<testing::Coin> drawn(heavy_.begin(), heavy_.begin() + static_cast<std::ptrdiff_t>(take));
    heavy_.erase(heavy_.begin(), heavy_.begin() + static_cast<std::ptrdiff_t>(take));

    // Output i of the block pays key (first + i) % kHeavyKeys.
    const std::uint32_t first_key = static_cast<std::uint32_t>(rng() % kHeavyKeys);
    std::uint32_t key = first_key;
    const auto pay = [&](bitcoin::Amount total, std::size_t outputs) {
        std::vector<bitcoin::TxOut> out;
        const bitcoin::Amount each = (total - kFee) / static_cast<bitcoin::Amount>(outputs);
        // `key` runs on across calls, so the transactions of a block continue one sequence.
        // Starting at 14, the outputs pay keys 14, 15, 0, 1 and so on.
        for (std::size_t i = 0; i < outputs; ++i) out.push_back({each, heavy_scripts_[key++ % kHeavyKeys]});
        return out;
    };
    std::vector<std::pair<bitcoin::Transaction, std::vector<testing::Coin>>> work;
    // A coinbase split into the pool while it holds fewer than four blocks' worth.
    if (heavy_.size() + take < 4 * per_block) {
        auto coinbase = builder_.take_coins(1);
        if (!coinbase.empty()) {
            auto [tx, total] =
                spending(coinbase, [](const testing::Coin& c) { return std::pair{c.outpoint, c.txout.value}; });
            tx.outputs = pay(total, per_block);
            work.emplace_back(std::move(tx), std::move(coinbase));
        }
    }
    // The last transaction takes whatever is left over. One output per input keeps the pool from
    // shrinking.
    for (std::size_t first = 0; first < drawn.size(); first += kHeavyTxInputs) {
        const auto end = std::min<std::size_t>(first + kHeavyTxInputs, drawn.size());
        std::vector<testing::Coin> coins(drawn.begin() + static_cast<std::ptrdiff_t>(first),
                                         drawn.begin() + static_cast<std::ptrdiff_t>(end));
        auto [tx, total] = spending(coins, [](const testing::Coin& c) { return std::pair{c.outpoint, c.txout.value}; });
        tx.outputs = pay(total, coins.size());
        work.emplace_back(std::move(tx), std::move(coins));
    }
    sign_all(work);

    const std::uint32_t height = this->height() + 1;
    std::vector<bitcoin::Transaction> txs;
    // Walks the outputs in the order `pay` made them, from the same first key, so each coin is
    // stored with the key and kind that its script pays. Reordering `work` in between would break
    // the match.
    key = first_key;
    for (auto& [tx, coins] : work) {
        // Read after signing, since a txid covers script_sig and signing may fill it.
        const auto id = tx.txid();
        for (std::uint32_t v = 0; v < tx.outputs.size(); ++v, ++key) {
            const std::uint32_t k = key % kHeavyKeys;
            heavy_.push_back({{id, v}, tx.outputs[v], height, false, heavy_kind(k), kHeavyKeySeed + k});
        }
        txs.push_back(std::move(tx));
    }
    return txs;
}

std::optional<bitcoin::Transaction> Chain::payment() {
    const std::size_t count = pay_to_.size();
    const std::size_t due = count * kPaymentsPerScript;
    // With no scripts to pay, `due` is 0 and this returns before any division by `count`.
    if (payments_.size() >= due) return std::nullopt;
    auto coins = builder_.take_coins(1);
    if (coins.empty()) return std::nullopt;
    // Distinct scripts in one block, so that each script's payments span several blocks.
    const std::size_t n = std::min<std::size_t>({kPaymentsPerBlock, count, due - payments_.size()});
    // Amounts that repeat every 100 payments and never exceed the coin (late coinbases are
    // small after the regtest halvings); what the outputs leave is the fee.
    const bitcoin::Amount share = (coins[0].txout.value - kFee) / static_cast<bitcoin::Amount>(n);
    if (share <= 0) return std::nullopt;
    std::vector<bitcoin::TxOut> outputs;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t p = payments_.size() + k;
        // Payment 0 is worth 10,000, payment 99 is worth 1,000,000 and payment 100 is worth 10,000
        // again, each cut down to `share` if that is less.
        const auto value = std::min<bitcoin::Amount>(static_cast<bitcoin::Amount>(10'000 * (p % 100 + 1)), share);
        outputs.push_back({value, pay_to_[p % count]});
    }
    bitcoin::Transaction tx = testing::ChainBuilder::signed_spend(coins, outputs);
    const auto id = tx.txid();
    // payments_.size() grows with each push and so repeats the numbers p used above. The block is
    // not recorded yet, hence height() + 1.
    for (std::uint32_t v = 0; v < outputs.size(); ++v)
        payments_.push_back({static_cast<std::uint32_t>(payments_.size() % count), {id, v}, outputs[v].value, height() + 1});
    return tx;
}

void Chain::grow(std::uint64_t tag, Special special) {
    std::vector<bitcoin::Transaction> txs;
    // The deliberately invalid blocks carry just a coinbase, so the altered part is their one
    // fault; the time-lock block adds its single spend.
    if (special == Special::None) txs = workload(tag);
    if (special == Special::TimeLock) txs.push_back(time_locked_spend());
    bitcoin::Block block = builder_.assemble(std::move(txs));
    // The tag keeps the blocks of different branches apart even when their workloads agree.
    Bytes extra(8);
    // Least significant byte first: tag 258 becomes 02 01 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) extra[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(tag >> (8 * i));
    // Replaces the whole script, so it has to come before the tag is pushed.
    if (special == Special::Bip34Height) block.txdata[0].inputs[0].script_sig = Script().push_int(height() + 1000);
    block.txdata[0].inputs[0].script_sig.push(extra);
    if (special == Special::OverClaim) block.txdata[0].outputs[0].value += 1;
    if (special == Special::Overweight) {
        // Past four million weight units on its base size alone.
        Script ballast{bitcoin::OP_RETURN};
        ballast.push(Bytes(1'000'000, 0));
        block.txdata[0].outputs.push_back({0, std::move(ballast)});
    }
    // Must follow the last change to the coinbase: the merkle root in the header covers it, and
    // the proof of work covers the header.
    testing::ChainBuilder::finish(block);

    // Scripts of the spent outputs, taken before the block is applied.
    std::map<bitcoin::OutPoint, bitcoin::Script> created;
    std::vector<Script> spent;
    for (const auto& tx : block.txdata) {
        if (!tx.is_coinbase())
            for (const auto& in : tx.inputs) {
                // Coins of earlier blocks come from the tracker, which still holds them at this
                // point; outputs of earlier transactions in this block come from `created`. The
                // filter needs the scripts of both.
                if (const auto u = builder_.tracker().utxo(in.prevout)) spent.push_back(u->txout.script_pubkey);
                else if (const auto it = created.find(in.prevout); it != created.end()) spent.push_back(it->second);
            }
        const auto id = tx.txid();
        // Noted after the transaction's own inputs were looked up, so a spend can find just the
        // outputs that precede it in the block.
        for (std::uint32_t v = 0; v < tx.outputs.size(); ++v) created[{id, v}] = tx.outputs[v].script_pubkey;
    }
    const testing::BuiltBlock built = builder_.apply(block);
    tags_.push_back(tag);
    special_.push_back(special);
    record(block, built, std::move(spent));
}

void Chain::record(const bitcoin::Block& block, const testing::BuiltBlock& built, std::vector<Script> spent_scripts) {
    BlockRecord r;
    r.block = block;
    r.hash = block.hash();
    r.height = built.height;
    r.proof = built.proof;
    std::set<bitcoin::uint256> here;
    for (const auto& tx : block.txdata) here.insert(tx.txid());
    std::set<bitcoin::OutPoint> seen;
    for (const auto& tx : block.txdata) {
        if (tx.is_coinbase()) continue;
        for (const auto& in : tx.inputs) {
            const auto it = built.spent.find(in.prevout);
            // Inputs spending this block's own outputs have no leaf to delete, and `seen` keeps a
            // repeated outpoint from being listed twice.
            if (here.contains(in.prevout.txid) || it == built.spent.end() || !seen.insert(in.prevout).second) continue;
            const common::UtxoData& u = it->second;
            // The leaf hash commits to the block that created the coin, so that block must already
            // be in records_; at() throws if it is not. `deleted` and `leaf_data` are filled in
            // step and share their indexes.
            r.deleted.emplace_back(chain::get_leaf_hashes(in.prevout.txid, u.is_coinbase, in.prevout.vout, u.txout,
                                                          u.creation_height, records_.at(u.creation_height).hash));
            r.leaf_data.push_back({chain::header_code(u.creation_height, u.is_coinbase),
                                   static_cast<std::uint64_t>(u.txout.value), spk_type_of(u.txout.script_pubkey)});
        }
    }
    // Read after the block was applied, so leaves and roots describe the accumulator with this
    // block included.
    r.leaves = builder_.tracker().forest().leaves();
    r.roots = builder_.tracker().forest().roots();
    r.spent_scripts = std::move(spent_scripts);
    r.filter = basic_filter(block, r.spent_scripts);
    // Genesis chains from an all-zero previous filter header, as the filter protocol prescribes.
    // records_.back() is still the preceding block here, so this must run before the push below.
    r.filter_header = filter_header(r.filter, records_.empty() ? bitcoin::uint256{} : records_.back().filter_header);
    heights_[r.hash] = r.height;
    // Lets transaction() go from a txid to its height and place in the block. If a txid occurs
    // again, the later block takes over the entry.
    for (std::uint32_t i = 0; i < block.txdata.size(); ++i) txs_[block.txdata[i].txid()] = {r.height, i};
    records_.push_back(std::move(r));
}

}  // namespace tarvenix::bridge
