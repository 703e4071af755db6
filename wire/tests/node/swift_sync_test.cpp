// SwiftSync block checks and the accumulator builder, against a bridge chain, its hints file
// and its reference forest.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <numeric>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/chain.hpp"
#include "bridge/hints.hpp"
#include "chain/pruned_utreexo/consensus.hpp"
#include "chain/pruned_utreexo/proof_util.hpp"
#include "kessor/kessor.hpp"
#include "wire/p2p_wire/node/swift_sync_ctx.hpp"
#include "wire/p2p_wire/stump_updater.hpp"

namespace tarvenix::wire::node {
namespace {

using accumulator::BitcoinNodeHash;
using accumulator::Stump;
using BK = chain::BlockValidationErrors::Kind;

// The checks and the expected aggregates in `words` must hash outpoints with the same keys, or
// their words could not be compared.
constexpr chain::SipHashKeys kKeys{0x0706050403020100, 0x0f0e0d0c0b0a0908, 0x1716151413121110, 0x1f1e1d1c1b1a1918};

// A chain with key spends, same-block spends and OP_RETURN outputs across the regtest halving.
const bridge::Chain& test_chain() {
    // Built once and shared by the tests. It is const, so tests that need blocks of their own work
    // on a copy of its builder. The 160 blocks take it past the regtest halving at height 150.
    static const bridge::Chain chain = [] {
        bridge::Chain c(bridge::ChainOptions{23, 5});
        c.extend(160);
        return c;
    }();
    return chain;
}

// Each height's hinted positions, read back from the chain's hints file.
std::vector<std::vector<std::uint32_t>> read_hints(const bridge::Chain& chain) {
    const Bytes file = bridge::hints_file(chain);
    kessor::SpanSource source(file);
    auto hints = kessor::read_hints(source);
    EXPECT_TRUE(hints);
    // The lists are appended one after another, so `out[h]` belongs to height h only if the file's
    // lists come in rising order from height 1 with no gap. The empty first entry shifts height 1
    // to index 1.
    std::vector<std::vector<std::uint32_t>> out(1);  // no list for the genesis block
    for (const auto& [height, list] : hints->lists) out.push_back(list.decompress());
    return out;
}

// Sums over all checked blocks. `blocks` holds fewer entries than the chain has heights if a check
// failed, which is why the tests assert its size before they use the rest.
struct Totals {
    std::array<std::uint64_t, 2> aggregate{};
    std::uint64_t value_sum = 0;
    std::vector<SwiftSyncContribution> blocks;  // index = height - 1
};

// Checks every block above genesis by itself and adds up the results. Nothing passes from one
// block to the next, so only the totals can show whether the hints of different blocks agree with
// each other.
Totals check_all(const bridge::Chain& chain, const std::vector<std::vector<std::uint32_t>>& hints) {
    const auto params = chain::ChainParams::from(bitcoin::Network::Regtest);
    Totals totals;
    for (std::uint32_t h = 1; h <= chain.height(); ++h) {
        const auto& record = chain.at(h);
        auto checked = check_swiftsync_block(record.block, params, kKeys, h, hints[h], record.hash);
        EXPECT_TRUE(checked) << h << ": " << checked.error().debug();
        if (!checked) return totals;
        // Unsigned overflow is wanted here: each word is summed modulo 2^64. An outpoint hash x
        // added where the output is created and subtracted in a later block, as 2^64 - x, comes
        // back to exactly 0.
        totals.aggregate[0] += checked->aggregate[0];
        totals.aggregate[1] += checked->aggregate[1];
        totals.value_sum += checked->value_sum;
        totals.blocks.push_back(std::move(*checked));
    }
    return totals;
}

// `order` must hold each height from 1 to the number of blocks once, in any sequence; otherwise
// the updater is not finished and the expectation below fails. The leaves of height h are at index
// h - 1.
Stump build_in_order(const std::vector<SwiftSyncContribution>& blocks, std::span<const std::uint32_t> order) {
    StumpUpdater updater(Stump{}, 0, static_cast<std::uint32_t>(blocks.size()));
    for (const std::uint32_t h : order) updater.push(h, SparseUtreexoAdds::from_leaf_list(blocks[h - 1].leaves));
    EXPECT_TRUE(updater.finished());
    return updater.stump();
}

std::vector<std::uint32_t> heights(std::uint32_t n) {
    std::vector<std::uint32_t> out(n);
    std::iota(out.begin(), out.end(), 1u);
    return out;
}

TEST(SwiftSyncCheck, CorrectHintsCancelTheAggregateAndBuildTheForestsAccumulator) {
    const auto& chain = test_chain();
    const Totals totals = check_all(chain, read_hints(chain));
    ASSERT_EQ(totals.blocks.size(), chain.height());
    EXPECT_EQ(totals.aggregate, (std::array<std::uint64_t, 2>{0, 0}));

    // What is kept unspent at the tip or burnt, from the chain's own coins.
    std::uint64_t kept_or_burnt = 0;
    // Looks up every output above genesis in the tracker's coins at the tip. Outputs spent
    // anywhere in the chain fall out, so the sum covers just those that the hints call kept and
    // those that are unspendable.
    for (std::uint32_t h = 1; h <= chain.height(); ++h)
        for (const auto& tx : chain.at(h).block.txdata)
            for (std::uint32_t v = 0; v < tx.outputs.size(); ++v)
                if (chain::is_unspendable(tx.outputs[v].script_pubkey) || chain.builder().tracker().utxo({tx.txid(), v}))
                    kept_or_burnt += static_cast<std::uint64_t>(tx.outputs[v].value);
    EXPECT_EQ(totals.value_sum, kept_or_burnt);

    // Starts from an empty accumulator and uses only the leaves returned by the checks, so equal
    // roots show that they came in the right order, with the right contents and with spent ones
    // left empty.
    const Stump built = build_in_order(totals.blocks, heights(chain.height()));
    EXPECT_EQ(built.leaves, chain.tip().leaves);
    EXPECT_EQ(built.roots, chain.tip().roots);
}

// Outputs of a block that take a position (regtest has no BIP30 block).
std::uint32_t positions_in(const bitcoin::Block& block) {
    // Positions run through all transactions of the block in order, and unspendable outputs are
    // skipped without using up a number. A block with outputs kept, OP_RETURN, kept has the two
    // positions 0 and 1.
    std::uint32_t n = 0;
    for (const auto& tx : block.txdata)
        for (const auto& out : tx.outputs) n += chain::is_unspendable(out.script_pubkey) ? 0 : 1;
    return n;
}

TEST(SwiftSyncCheck, AWrongHintLeavesTheAggregateAwayFromZero) {
    const auto& chain = test_chain();
    using Hints = std::vector<std::vector<std::uint32_t>>;
    // A kept output called spent is added and never subtracted; a spent one called kept is
    // subtracted and never added, and its leaf is one the forest does not hold.
    const std::vector<std::pair<std::string, std::function<void(Hints&)>>> faults = {
        {"kept called spent",
         [](Hints& hints) {
             // The search starts after the unused genesis entry and finds the first height with a
             // hint. Dropping that hint turns one kept output into one called spent.
             auto list = std::find_if(hints.begin() + 1, hints.end(), [](const auto& l) { return !l.empty(); });
             list->erase(list->begin());
         }},
        {"spent called kept",
         [&chain](Hints& hints) {
             // Finds the first position missing from its list, which is an output that was really
             // spent, and hints it as kept. One change is enough, so the lambda returns at once.
             for (std::uint32_t h = 1; h < hints.size(); ++h)
                 for (std::uint32_t p = 0; p < positions_in(chain.at(h).block); ++p)
                     if (!std::binary_search(hints[h].begin(), hints[h].end(), p)) {
                         // Inserting at the lower bound keeps the list sorted, as the binary
                         // search above needs: {0, 3} with 1 missing becomes {0, 1, 3}.
                         hints[h].insert(std::lower_bound(hints[h].begin(), hints[h].end(), p), p);
                         return;
                     }
         }},
    };
    for (const auto& [name, fault] : faults) {
        // Read afresh for each fault, so that the second is not tested on top of the first.
        Hints hints = read_hints(chain);
        fault(hints);
        const Totals totals = check_all(chain, hints);
        // Every block still passes its own check with a wrong hint. The error shows only in the
        // summed aggregate and in the roots.
        ASSERT_EQ(totals.blocks.size(), chain.height()) << name;
        EXPECT_NE(totals.aggregate, (std::array<std::uint64_t, 2>{0, 0})) << name;
        EXPECT_NE(build_in_order(totals.blocks, heights(chain.height())).roots, chain.tip().roots) << name;
    }
}

// Takes the input from `spend_anyone` and then replaces the outputs, so the amount of 0 passed to
// it does not matter.
bitcoin::Transaction tx_spending(const bitcoin::OutPoint& prevout, std::vector<bitcoin::TxOut> outputs) {
    bitcoin::Transaction tx = testing::ChainBuilder::spend_anyone({prevout}, 0);
    tx.outputs = std::move(outputs);
    return tx;
}

const bitcoin::Script kAnyone{bitcoin::OP_TRUE};

// Works out an expected aggregate by hand: +1 stands for an output created and not hinted as kept,
// -1 for an input that spends one. The order of the terms makes no difference to the result.
std::array<std::uint64_t, 2> words(std::initializer_list<std::pair<int, bitcoin::OutPoint>> terms) {
    chain::SwiftSyncAgg agg;
    for (const auto& [sign, outpoint] : terms) {
        const auto h = chain::SwiftSyncAgg::hash_outpoint(kKeys, outpoint);
        sign > 0 ? agg.add(h) : agg.remove(h);
    }
    return agg.words();
}

TEST(SwiftSyncCheck, SameBlockSpendsTakeAPositionAndBurntOutputsCountAsValue) {
    testing::ChainBuilder builder = test_chain().builder();
    const auto coins = builder.take_coins(1);
    ASSERT_EQ(coins.size(), 1u);
    // Positions: coinbase 0; parent:0 1 (spent by the child); parent:1 2; parent:2 is burnt
    // and has none; child:0 3.
    const bitcoin::Transaction parent =
        tx_spending(coins[0].outpoint, {{5000, kAnyone}, {6000, kAnyone}, {700, bitcoin::Script{bitcoin::OP_RETURN}}});
    const bitcoin::Transaction child = tx_spending({parent.txid(), 0}, {{4000, kAnyone}});
    const bitcoin::Block block = builder.assemble({parent, child});
    const std::uint32_t h = builder.height() + 1;
    const auto hash = block.hash();
    const auto& coinbase = block.txdata[0];
    const auto leaf = [&](const bitcoin::Transaction& tx, std::uint32_t vout) {
        // A leaf commits to the height and hash of the block that creates the output, so the block
        // must be fully assembled before any expected leaf can be computed.
        return BitcoinNodeHash(chain::get_leaf_hashes(tx.txid(), tx.is_coinbase(), vout, tx.outputs[vout], h, hash));
    };
    const auto reward = static_cast<std::uint64_t>(coinbase.outputs[0].value);
    const auto params = chain::ChainParams::from(bitcoin::Network::Regtest);

    struct Row {
        std::vector<std::uint32_t> hinted;
        SwiftSyncContribution expected;
    };
    // There are four positions but three leaves: parent:0 is created and spent in this block, so
    // it gets no leaf and its two terms cancel. With {0, 2, 3} only the spent coin's -1 remains.
    // With {0, 3}, position 2 is called spent, so parent:1 leaves an empty leaf, adds a +1 term
    // and takes its 6000 out of the value. With no hints all three leaves are empty, and only the
    // burnt 700 still counts as value.
    const std::vector<Row> rows = {
        {{0, 2, 3},
         {{leaf(coinbase, 0), leaf(parent, 1), leaf(child, 0)},
          words({{-1, coins[0].outpoint}}),
          reward + 6000 + 700 + 4000}},
        {{0, 3},
         {{leaf(coinbase, 0), BitcoinNodeHash::empty(), leaf(child, 0)},
          words({{-1, coins[0].outpoint}, {+1, {parent.txid(), 1}}}),
          reward + 700 + 4000}},
        {{},
         {{BitcoinNodeHash::empty(), BitcoinNodeHash::empty(), BitcoinNodeHash::empty()},
          words({{-1, coins[0].outpoint}, {+1, {coinbase.txid(), 0}}, {+1, {parent.txid(), 1}}, {+1, {child.txid(), 0}}}),
          700}},
    };
    for (const Row& row : rows) {
        auto checked = check_swiftsync_block(block, params, kKeys, h, row.hinted, hash);
        ASSERT_TRUE(checked) << checked.error().debug();
        EXPECT_EQ(*checked, row.expected) << row.hinted.size();
    }
}

// The kind a check failure carries, from either of the two errors that carry one.
std::optional<BK> kind_of(const chain::BlockchainError& e) {
    // Any other error gives an empty optional, which equals no expected kind, so the row fails
    // with the error's text.
    if (e.kind() == chain::BlockchainError::Kind::BlockValidation) return e.validation().kind();
    if (e.kind() == chain::BlockchainError::Kind::TransactionError) return e.transaction().error.kind();
    return std::nullopt;
}

TEST(SwiftSyncCheck, EveryRuleThatFailsGivesItsError) {
    testing::ChainBuilder builder = test_chain().builder();
    const auto coins = builder.take_coins(2);
    ASSERT_EQ(coins.size(), 2u);
    const auto spend = [&](std::size_t i) { return tx_spending(coins[i].outpoint, {{1000, kAnyone}}); };
    const std::uint32_t h = builder.height() + 1;
    using Change = std::function<void(bitcoin::Block&)>;
    // One broken rule per row. `txs` go in after the coinbase, and `change`, when set, alters the
    // block during assembly. An expected kind also shows that no earlier check rejected the block
    // for another reason.
    struct Row {
        std::string name;
        std::vector<bitcoin::Transaction> txs;
        Change change;
        BK expected;
        // Regtest's own activation height, unless a row sets another. The "bip34" row uses 1 so
        // that the rule already applies at the tested height.
        std::uint32_t bip34_height = chain::ChainParams::from(bitcoin::Network::Regtest).params.bip34_height;
    };
    // A transaction with a witness makes the commitment necessary. The row then drops the last
    // coinbase output, which carries it.
    auto witness_spend = spend(0);
    witness_spend.inputs[0].witness = {Bytes{0x01}};
    // The sizes sit just above the limits. The large script is 1,000,001 bytes, which at 4 weight
    // units each is over 4,000,000. The 20,001 signature operations count four times, giving
    // 80,004 against 80,000. In the coinbase script, 99 data bytes with their push prefix and the
    // height come to more than the 100 bytes allowed. The "bip34" row pushes 7 where the block's
    // height belongs.
    const std::vector<Row> rows = {
        {"merkle root", {spend(0)}, nullptr, BK::BadMerkleRoot},
        {"witness without commitment", {witness_spend},
         [](bitcoin::Block& b) { b.txdata[0].outputs.pop_back(); }, BK::BadWitnessCommitment},
        {"weight", {tx_spending(coins[0].outpoint, {{1, bitcoin::Script(Bytes(1'000'001, bitcoin::OP_TRUE))}})},
         nullptr, BK::BlockTooBig},
        {"sigops", {tx_spending(coins[0].outpoint, {{1, bitcoin::Script(Bytes(20'001, 0xac))}})}, nullptr,
         BK::TooManySigops},
        {"bip34", {}, [](bitcoin::Block& b) { b.txdata[0].inputs[0].script_sig = bitcoin::Script().push_int(7).push(Bytes(4, 1)); },
         BK::BadBip34, 1},
        {"first transaction", {}, [&](bitcoin::Block& b) { b.txdata = {spend(0)}; }, BK::FirstTxIsNotCoinbase},
        {"no transactions", {}, [](bitcoin::Block& b) { b.txdata.clear(); }, BK::EmptyBlock},
        {"coinbase script size", {},
         [h](bitcoin::Block& b) { b.txdata[0].inputs[0].script_sig = bitcoin::Script().push_int(h).push(Bytes(99, 1)); },
         BK::InvalidCoinbase},
        {"coinbase amount", {}, [](bitcoin::Block& b) { b.txdata[0].outputs[0].value = bitcoin::kMaxMoney + 1; },
         BK::TooManyCoins},
        {"input spent twice", {},
         [&](bitcoin::Block& b) {
             // The copied input names the same outpoint twice within a single transaction.
             auto tx = spend(0);
             tx.inputs.push_back(tx.inputs[0]);
             b.txdata.push_back(tx);
         },
         BK::DuplicateInput},
        {"no outputs", {}, [&](bitcoin::Block& b) { b.txdata.push_back(tx_spending(coins[1].outpoint, {})); },
         BK::EmptyOutputs},
        // What the aggregate cannot tell: creation and spend within the block cancel out.
        {"spend of a later transaction's output", {},
         [&](bitcoin::Block& b) {
             // The parent is appended after the child that spends its output 0, so that output
             // does not exist yet when the child's turn comes.
             const auto parent = spend(0);
             b.txdata.push_back(tx_spending({parent.txid(), 0}, {{500, kAnyone}}));
             b.txdata.push_back(parent);
         },
         BK::UtxoNotFound},
        {"spend of the block's coinbase", {},
         [&](bitcoin::Block& b) { b.txdata.push_back(tx_spending({b.txdata[0].txid(), 0}, {{500, kAnyone}})); },
         BK::CoinbaseNotMatured},
    };
    for (const Row& row : rows) {
        // A row with nullptr holds an empty function, which tests as false and selects the plain
        // assembly.
        bitcoin::Block block = row.change ? builder.assemble_altered(row.txs, row.change) : builder.assemble(row.txs);
        // Flipped after assembly, so that the root in the header no longer matches the
        // transactions. The block hash passed to the check is taken later, from the altered
        // header.
        if (row.name == "merkle root") block.header.merkle_root.bytes[0] ^= 1;
        auto params = chain::ChainParams::from(bitcoin::Network::Regtest);
        params.params.bip34_height = row.bip34_height;
        // The hints are left empty because none of these rules depends on them.
        auto checked = check_swiftsync_block(block, params, kKeys, h, {}, block.hash());
        ASSERT_FALSE(checked) << row.name;
        EXPECT_EQ(kind_of(checked.error()), row.expected) << row.name << ": " << checked.error().debug();
    }
}

// The chain is checked once, on the first call. Each caller gets its own copy of the results.
std::vector<SwiftSyncContribution> chain_contributions() {
    static const std::vector<SwiftSyncContribution> blocks = check_all(test_chain(), read_hints(test_chain())).blocks;
    return blocks;
}

TEST(StumpUpdater, AppliesEachHeightWhenItsTurnComes) {
    const auto blocks = chain_contributions();
    const std::vector<SwiftSyncContribution> three(blocks.begin(), blocks.begin() + 3);
    StumpUpdater updater(Stump{}, 0, 3);
    // Height 3 arrives first and has to wait, so the last height stays 0. Height 1 can be applied
    // at once. Height 2 then closes the gap, and the held height 3 follows in the same call, which
    // takes the last height from 1 to 3.
    updater.push(3, SparseUtreexoAdds::from_leaf_list(three[2].leaves));
    EXPECT_EQ(updater.last_height(), 0u);
    updater.push(1, SparseUtreexoAdds::from_leaf_list(three[0].leaves));
    EXPECT_EQ(updater.last_height(), 1u);
    updater.push(2, SparseUtreexoAdds::from_leaf_list(three[1].leaves));
    EXPECT_EQ(updater.last_height(), 3u);
    EXPECT_TRUE(updater.finished());
    const std::uint32_t in_order[] = {1, 2, 3};
    EXPECT_EQ(updater.stump(), build_in_order(three, in_order));
}

TEST(StumpUpdater, UpdatesInAnyOrderFromManyThreadsGiveTheForestsAccumulator) {
    const auto& chain = test_chain();
    const auto blocks = chain_contributions();
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
    std::promise<void> finished;
    StumpUpdaterHandle handle =
        StumpUpdater::spawn(runtime, Stump{}, 0, chain.height(), [&finished] { finished.set_value(); });
    auto order = heights(chain.height());
    // The fixed seed gives the same shuffled order on every run, so a failure can be repeated.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<std::thread> senders;
    for (std::size_t part = 0; part < 4; ++part)
        senders.emplace_back([&, part] {
            // The four threads share the order by stride: thread 1 sends indexes 1, 5, 9 and so
            // on. Each height is therefore sent exactly once, and `order` and `blocks` are only
            // read while the threads run.
            for (std::size_t i = part; i < order.size(); i += 4)
                handle.sender.send({order[i], SparseUtreexoAdds::from_leaf_list(blocks[order[i] - 1].leaves)});
        });
    for (auto& t : senders) t.join();
    // Told only once the accumulator can be taken without waiting.
    ASSERT_EQ(finished.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto built = handle.result.try_receive();
    ASSERT_TRUE(built);
    EXPECT_EQ(built->leaves, chain.tip().leaves);
    EXPECT_EQ(built->roots, chain.tip().roots);
}

TEST(StumpUpdater, EndsWithoutAResultWhenTheQueueClosesOrTheRuntimeStops) {
    const auto blocks = chain_contributions();
    {
        // The builder is told to expect 100 heights but gets only 10, so it can never complete.
        rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
        std::atomic<bool> told{false};
        StumpUpdaterHandle handle = StumpUpdater::spawn(runtime, Stump{}, 0, 100, [&told] { told = true; });
        for (std::uint32_t h = 1; h <= 10; ++h)
            handle.sender.send({h, SparseUtreexoAdds::from_leaf_list(blocks[h - 1].leaves)});
        { auto closed = std::move(handle.sender); }
        // The sender was moved into a scope of its own and destroyed there, which closes the
        // queue. The receiver then comes back empty instead of waiting for the other 90 heights.
        EXPECT_FALSE(handle.result.blocking_receive());
        // The runtime is shut down before the flag is read, so that a late call of the callback
        // would be noticed too.
        runtime.shutdown();
        EXPECT_FALSE(told) << "a builder that ended without its result told it was finished";
    }
    // Waiting on its queue while the node still holds the handle, the builder ends when its
    // stop is requested (the runtime shutting down).
    auto [sender, receiver] = rt::unbounded_queue<StumpUpdate>();
    auto [result_tx, result_rx] = rt::oneshot<Stump>();
    std::stop_source stop;
    // The lambda is mutable because `run` takes over both the receiver and the result sender. The
    // sender goes away with the builder, which is what lets the last `blocking_receive` return
    // empty.
    std::thread builder([&, receiver = std::move(receiver), result_tx = std::move(result_tx)]() mutable {
        StumpUpdater(Stump{}, 0, 100).run(std::move(receiver), std::move(result_tx), stop.get_token());
    });
    sender.send({1, SparseUtreexoAdds::from_leaf_list(blocks[0].leaves)});
    // `sender` is still alive here, so the queue stays open and only the stop can end the wait.
    // One height of 100 was sent, so no result is due whether or not it was applied before the
    // stop.
    stop.request_stop();
    builder.join();
    EXPECT_FALSE(result_rx.blocking_receive());
}

TEST(SwiftSyncCheck, AJobOnTheBlockingPoolReportsOnTheNodeQueue) {
    const auto& chain = test_chain();
    const auto hints = read_hints(chain);
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
    auto [tx, rx] = rt::unbounded_queue<NodeNotification>();
    // The jobs run after the loop body has ended, so the keys and each block are handed over in
    // shared pointers.
    const auto keys = std::make_shared<const chain::SipHashKeys>(kKeys);
    const auto params = chain::ChainParams::from(bitcoin::Network::Regtest);
    for (const std::uint32_t h : {5u, 6u}) {
        const auto& record = chain.at(h);
        start_processing_swiftsync(runtime, std::make_shared<const bitcoin::Block>(record.block), params, keys, tx, h,
                                   hints[h], record.hash);
    }
    std::promise<std::vector<node_notification::SwiftSyncResult>> done;
    // Collects the two results on the runtime while the test thread waits on the future. An empty
    // item means that the queue has closed, and the loop then ends early with fewer than two.
    rt::asio::co_spawn(runtime.make_strand(), [&rx = rx]() -> rt::Task<std::vector<node_notification::SwiftSyncResult>> {
        std::vector<node_notification::SwiftSyncResult> got;
        while (got.size() < 2) {
            auto item = co_await rx.receive();
            if (!item) break;
            got.push_back(std::get<node_notification::SwiftSyncResult>(std::move(*item)));
        }
        co_return got;
    }, [&](std::exception_ptr, std::vector<node_notification::SwiftSyncResult> got) { done.set_value(std::move(got)); });
    // If the coroutine throws, for example because a notification of another type arrives, the
    // handler still sets the promise, with an empty vector. The size check below then fails and
    // the test does not hang.
    auto got = done.get_future().get();
    ASSERT_EQ(got.size(), 2u);
    // With two blocking threads, height 6 may be reported before height 5.
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.height < b.height; });
    const auto blocks = chain_contributions();
    for (std::size_t i = 0; i < 2; ++i) {
        const std::uint32_t h = 5 + static_cast<std::uint32_t>(i);
        EXPECT_EQ(got[i].height, h);
        EXPECT_EQ(got[i].block_hash, chain.at(h).hash);
        ASSERT_TRUE(got[i].result);
        // The reference comes from calling the check directly with the same keys and hints, so the
        // job must deliver that very contribution unchanged.
        EXPECT_EQ(*got[i].result, blocks[h - 1]);
    }
}

}  // namespace
}  // namespace tarvenix::wire::node
