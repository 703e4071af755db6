// The wallet methods and everything answered from the wallet: descriptors, background
// rescans over the compact filters, outputs, transactions and their proofs.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bitcoin/descriptor_checksum.hpp"
#include "json_rpc/rescan.hpp"
#include "rpc_support.hpp"
#include "watch_only/descriptor/derivation.hpp"

namespace tarvenix::json_rpc {
namespace {

using namespace std::chrono_literals;
using bitcoin::Script;
using nlohmann::json;
using test::RpcFixture;
using End = watch_only::RescanOutcome::End;

// A ranged descriptor: the final `*` stands for the index, so each index gives another script.
const std::string kReceive =
    "wpkh(xpub6BosfCnifzxcFwrSzQiqu2DBVTshkCXacvNsWGYJVVhhawA7d4R5WSWGFNbi8Aw6ZRc1brxMyWMzG3DSSSSoekkudhUd9yLb6qx39T9nMdj/0/*)";

// Derives a single script, starting at `index`. Tests use it to pay to an address that the loaded
// descriptor will cover.
Script receive_script(std::uint32_t index) {
    return watch_only::descriptor::derive_addresses_from_descriptor(kReceive, index, 1).value().at(0);
}

// `at` throws when a member is absent, so a reply without an error fails the test here and does
// not yield an empty text.
std::string error_message(const json& reply) { return reply.at("error").at("message").get<std::string>(); }
json error_data(const json& reply) { return reply.at("error").at("data"); }

// Out of initial block download, so that rescans may start.
void synced(RpcFixture& f) { f.chain->update_ibd(chain::IbdState{chain::IbdState::Tag::Synced}); }

// Derived script `index` of the descriptor, watched without a rescan, on a synced chain.
Script watched(RpcFixture& f, std::uint32_t index) {
    // Until the chain counts as synced, `rescanblockchain` is refused with 503.
    synced(f);
    const Script script = receive_script(index);
    // EXPECT and not ASSERT, since a gtest ASSERT returns without a value and cannot stand in a
    // function that returns one.
    EXPECT_TRUE(f.wallet->cache_address(script));
    return script;
}

// The test's clock, frozen, moved on until `count` rescans have ended: their back-off waits
// pass only by the test's steps, never by real time.
std::vector<watch_only::RescanOutcome> rescans_advancing(RpcFixture& f, std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
        {
            // Takes the outcomes there are so far; the clock moves on only while there are too
            // few.
            auto seen = f.rescans(0);
            if (seen.size() >= count) return seen;
        }
        // Each step is 30 s on the test's clock and 2 ms of real time, in which the rescan can
        // wake, ask again and begin its next wait. All 2000 steps make 60000 s of test time in
        // about 4 s.
        f.clock->advance(30s);
        std::this_thread::sleep_for(2ms);
    }
    return f.rescans(count);
}

// Covers the whole path of a descriptor: load it, let the background rescan find an older payment,
// then read that payment through each of the wallet's methods. The chain starts with 101 blocks
// because a coinbase output can be spent only 100 blocks later. The payment is in block 102 and
// two more follow, so the tip is 104 and the payment has 104 - 102 + 1 = 3 confirmations.
TEST(WalletMethodsTest, LoadDescriptorFindsPastPayments) {
    RpcFixture f(101);
    synced(f);
    const auto& paid = f.pay(receive_script(0), 100'000'000);
    const auto block_hash = paid.block.hash();
    // Index 0 is the coinbase, so the payment is transaction 1 of its block.
    const auto txid = paid.block.txdata[1].txid();
    f.extend();
    f.extend();

    EXPECT_EQ(f.call("loaddescriptor", json::array({kReceive})).at("result"), true);
    // The call answers while the rescan runs in the background, so its outcome has to be collected
    // before the wallet is asked for the payment.
    const auto outcome = f.rescans(1).at(0);
    EXPECT_EQ(outcome.end, End::Finished) << outcome.detail;
    EXPECT_EQ(outcome.processed, 1u);
    EXPECT_EQ(f.call("listdescriptors", nullptr).at("result"), json::array({kReceive}));
    // A second load of the same descriptor is an error that names it, not a silent success.
    const auto again = f.call("loaddescriptor", json::array({kReceive}), 400);
    EXPECT_EQ(error_message(again), "Wallet error");
    EXPECT_EQ(error_data(again), "Descriptor is already cached: " + kReceive);

    const auto out = f.call("gettxout", json::array({txid.to_hex(), 0})).at("result");
    EXPECT_EQ(out.at("bestblock"), f.built.back().block.hash().to_hex());
    EXPECT_EQ(out.at("confirmations"), 3);
    // 100'000'000 satoshis are 1 bitcoin.
    EXPECT_DOUBLE_EQ(out.at("value").get<double>(), 1.0);
    EXPECT_FALSE(out.at("coinbase").get<bool>());
    const auto& spk = out.at("scriptPubKey");
    EXPECT_EQ(spk.at("type"), "witness_v0_keyhash");
    const std::string address = spk.at("address");
    // `gettxout` adds the checksum to the descriptor, while `getrawtransaction` below shows the
    // same descriptor without it.
    EXPECT_EQ(spk.at("desc"), *bitcoin::add_descriptor_checksum("addr(" + address + ")"));
    // An output the wallet does not hold gives a null result, not an error.
    EXPECT_TRUE(f.call("gettxout", json::array({txid.to_hex(), 1})).at("result").is_null());

    const auto& tx = paid.block.txdata[1];
    // Without a verbosity the result is the serialized transaction as hex; with 1 it is a record.
    EXPECT_EQ(f.call("getrawtransaction", json::array({txid.to_hex()})).at("result"), to_hex(tx.serialize()));
    const auto record = f.call("getrawtransaction", json::array({txid.to_hex(), 1})).at("result");
    EXPECT_TRUE(record.at("in_active_chain").get<bool>());
    EXPECT_EQ(record.at("confirmations"), 3);
    EXPECT_EQ(record.at("blockhash"), block_hash.to_hex());
    EXPECT_EQ(record.at("time"), paid.block.header.time);
    EXPECT_EQ(record.at("blocktime"), paid.block.header.time);
    EXPECT_EQ(record.at("hash"), tx.wtxid().to_hex());
    EXPECT_EQ(record.at("vsize"), tx.vsize());
    ASSERT_EQ(record.at("vin").size(), tx.inputs.size());
    EXPECT_EQ(record.at("vin")[0].at("txid"), tx.inputs[0].prevout.txid.to_hex());
    // The member is there for an ordinary input too, but null.
    EXPECT_TRUE(record.at("vin")[0].at("coinbase").is_null());
    EXPECT_EQ(record.at("vout")[0].at("scriptPubKey").at("desc"), "addr(" + address + ")");

    // Without a block hash the proof comes from the block the wallet recorded.
    EXPECT_EQ(f.call("gettxoutproof", json::array({json::array({txid.to_hex()})})).at("result"),
              f.call("gettxoutproof", json::array({json::array({txid.to_hex()}), block_hash.to_hex()})).at("result"));
}

TEST(WalletMethodsTest, UnconfirmedTransactionHasNoConfirmationsAndNoBlock) {
    RpcFixture f(101);
    const Script script = receive_script(3);
    ASSERT_TRUE(f.wallet->cache_address(script));
    const auto tx = testing::ChainBuilder::signed_spend(f.builder.take_coins(1), {bitcoin::TxOut{50'000, script}});
    // Handed straight to the wallet and never mined, so the wallet knows the transaction but has
    // no block for it.
    ASSERT_TRUE(f.wallet->cache_mempool_transaction(tx));
    const std::string txid = tx.txid().to_hex();

    // Not an unspent output of the wallet until its block comes.
    EXPECT_TRUE(f.call("gettxout", json::array({txid, 0})).at("result").is_null());
    const auto record = f.call("getrawtransaction", json::array({txid, 1})).at("result");
    EXPECT_FALSE(record.at("in_active_chain").get<bool>());
    EXPECT_EQ(record.at("confirmations"), 0);
    // The members must be present and null: `at` would throw if they were left out.
    for (const char* member : {"blockhash", "time", "blocktime"}) EXPECT_TRUE(record.at(member).is_null()) << member;
    // A proof needs a block, so a known but unconfirmed transaction gets the same answer as an
    // unknown one.
    EXPECT_EQ(error_message(f.call("gettxoutproof", json::array({json::array({txid})}), 404)), "Transaction not found");

    const std::string unknown(64, 'c');
    // The transaction is unknown in both calls, yet the answer is 400 and not 404: the verbosity
    // is checked before the lookup. 2 is read as a number and then refused, while 256 already
    // fails as a parameter type.
    EXPECT_EQ(error_message(f.call("getrawtransaction", json::array({unknown, 2}), 400)), "Invalid verbosity level");
    EXPECT_EQ(error_message(f.call("getrawtransaction", json::array({unknown, 256}), 400)), "Invalid parameter type");
    EXPECT_EQ(error_message(f.call("getrawtransaction", json::array({unknown}), 404)), "Transaction not found");
    EXPECT_TRUE(f.call("gettxout", json::array({unknown, 0})).at("result").is_null());
    EXPECT_EQ(error_message(f.call("gettxoutproof", json::array({json::array({unknown})}), 404)),
              "Transaction not found");
}

TEST(WalletMethodsTest, RescanBlockchainRules) {
    RpcFixture f(101);
    const auto tip_time = f.built.back().block.header.time;
    // One call with the HTTP status and message it must give. The tip is at 101, so a stop of 102
    // is too high, and a start of 100 or 101 with stop 100 breaks the rule that the start lies
    // below the stop. A lone 100 passes these checks and then meets the download state, as does
    // the pair 0, 0 when it is read as times. A start time later than the tip's is refused before
    // that.
    struct Case {
        json params;
        long status;
        std::string message;
    };
    // A stop above the tip fails before the download state is looked at.
    for (const Case& c : std::vector<Case>{
             {json::array({0, 102}), 400, "Invalid rescan values"},
             {json::array({100, 100}), 400, "Invalid rescan values"},
             {json::array({101, 100}), 400, "Invalid rescan values"},
             {json::array({100}), 503, "Node is in initial block download"},
             {json::array({0, 0, true, "exact"}), 503, "Node is in initial block download"},
             {json::array({tip_time + 1, 0, true}), 400, "Invalid timestamp"},
             {json::array({0, 0, false, "sometimes"}), 400, "Invalid parameter type"},
         })
        EXPECT_EQ(error_message(f.call("rescanblockchain", c.params, c.status)), c.message) << c.params;
    const auto bad = f.call("rescanblockchain", json{{"confidence", json{{"low", nullptr}, {"high", nullptr}}}}, 400);
    // `rfind` with position 0 matches only at the beginning, so the text must start with the name
    // of the bad parameter.
    EXPECT_EQ(error_data(bad).get<std::string>().rfind("confidence: ", 0), 0u);

    synced(f);
    // The chain is synced now, so the call gets past the download state and fails because the
    // wallet watches nothing.
    const auto empty = f.call("rescanblockchain", nullptr, 400);
    EXPECT_EQ(empty.at("error").at("code"), -32096);
    EXPECT_EQ(error_message(empty), "No addresses to rescan");
}

TEST(WalletMethodsTest, WithoutFiltersNothingIsRescannedButTheDescriptorStays) {
    test::FixtureOptions options;
    options.filters = false;
    RpcFixture f(3, {}, {}, std::move(options));
    synced(f);
    EXPECT_EQ(error_message(f.call("loaddescriptor", json::array({kReceive}), 503)), "Block filters not available");
    // The descriptor is stored although the call above failed with 503, so a caller must not take
    // that error to mean that nothing changed.
    EXPECT_EQ(f.call("listdescriptors", nullptr).at("result"), json::array({kReceive}));
    EXPECT_EQ(error_message(f.call("rescanblockchain", nullptr, 503)), "Block filters not available");
    const std::string txid(64, 'd');
    EXPECT_EQ(error_message(f.call("findtxout", json::array({txid, 0, "0014"}), 503)), "Block filters not available");
    // A malformed script gives 400 even without filters, so the parameters are checked first. The
    // descriptor in the last call is refused in the same way.
    EXPECT_EQ(error_message(f.call("findtxout", json::array({txid, 0, "zz"}), 400)), "Invalid script");
    EXPECT_EQ(error_message(f.call("loaddescriptor", json::array({"wpkh(nonsense)"}), 400)), "Wallet error");
}

// The chain ends at 107 with payments at 102 and 105. The first rescan covers only the later one,
// which leaves the early one for the rescan by time. At the end they have 107 - 105 + 1 = 3 and
// 107 - 102 + 1 = 6 confirmations.
TEST(WalletMethodsTest, RescanInAHeightRangeAndInATimeRange) {
    RpcFixture f(101);
    const Script script = watched(f, 5);
    const auto early = f.pay(script, 70'000).block;  // height 102
    f.extend();
    f.extend();
    const auto late = f.pay(script, 80'000).block;  // height 105
    f.extend();
    f.extend();
    // Asks for output 0 of the block's payment; the result is null as long as no rescan has found
    // it.
    auto out = [&](const bitcoin::Block& b) {
        return f.call("gettxout", json::array({b.txdata[1].txid().to_hex(), 0})).at("result");
    };

    // The range 103 to 106 holds block 105 but not 102, so one block is processed.
    EXPECT_EQ(f.call("rescanblockchain", json::array({103, 106})).at("result"), true);
    EXPECT_EQ(f.rescans(1).at(0).processed, 1u);
    EXPECT_TRUE(out(early).is_null());
    EXPECT_EQ(out(late).at("confirmations"), 3);

    // By time: the search's heights must bracket the early block for the rescan to find it.
    const std::uint32_t from_time = early.header.time;
    // `built` starts at height 1, so index 102 is the block at height 103.
    const std::uint32_t to_time = f.built[102].block.header.time;  // height 103
    const auto from = get_block_height_by_timestamp(*f.impl, from_time, RescanConfidence::Exact);
    const auto to = get_block_height_by_timestamp(*f.impl, to_time, RescanConfidence::Exact);
    ASSERT_TRUE(from && to);
    // Checked before the rescan, so that a wrong height from the search is not mistaken for a
    // fault in the rescan itself.
    ASSERT_LE(*from, 102u);
    ASSERT_GE(*to, 102u);
    EXPECT_EQ(f.call("rescanblockchain", json::array({from_time, to_time, true, "exact"})).at("result"), true);
    // The outcomes add up over the test: index 0 is the rescan by height, index 1 this one.
    const auto outcome = f.rescans(2).at(1);
    EXPECT_EQ(outcome.end, End::Finished);
    EXPECT_EQ(outcome.processed, 1u);
    EXPECT_EQ(out(early).at("confirmations"), 6);
}

TEST(WalletMethodsTest, ABlockThatDoesNotComeIsAskedAgainUntilItDoes) {
    RpcFixture f(101);
    // With the clock frozen the waits between tries end only when the test moves it, so the number
    // of tries does not depend on the machine's speed.
    f.clock->freeze();
    const Script script = watched(f, 6);
    const auto first = f.pay(script, 10'000).block;
    const auto second = f.pay(script, 20'000).block;

    // Once, then past the five doubling tries into the slow retries; the later block waits.
    f.blocks->withhold(first.hash(), 1);
    f.blocks->withhold(second.hash(), 7);
    // The counter runs from the fixture's start, so only the difference belongs to this rescan.
    const std::size_t calls_before = f.blocks->calls();
    EXPECT_EQ(f.call("rescanblockchain", json::array({102})).at("result"), true);
    const auto outcome = rescans_advancing(f, 1).at(0);
    EXPECT_EQ(outcome.end, End::Finished);
    EXPECT_EQ(outcome.processed, 2u);
    // The first block is missing once and comes on call 2; the second is missing seven times and
    // comes on call 8. That makes 10 calls.
    EXPECT_EQ(f.blocks->calls() - calls_before, 2u + 8u);
    EXPECT_FALSE(f.call("gettxout", json::array({second.txdata[1].txid().to_hex(), 0})).at("result").is_null());
}

TEST(WalletMethodsTest, ARescanWaitingForABlockEndsWhenTheNodeStops) {
    RpcFixture f(101);
    f.clock->freeze();
    const Script script = watched(f, 8);
    const auto block = f.pay(script, 10'000).block;
    // More refusals than the test can use up, so the block never comes.
    f.blocks->withhold(block.hash(), 1'000'000);
    EXPECT_EQ(f.call("rescanblockchain", nullptr).at("result"), true);
    // Moves time on until the block has been asked for three times, so that the stop meets a
    // rescan that is already retrying. The bound of 50 steps keeps the loop from running forever.
    for (int i = 0; i < 50 && f.blocks->calls() < 3; ++i) {
        f.clock->advance(30s);
        std::this_thread::sleep_for(2ms);
    }
    f.kill->set();
    // The clock has to move on after the stop as well, in case the rescan is still in one of its
    // waits.
    const auto outcome = rescans_advancing(f, 1).at(0);
    EXPECT_EQ(outcome.end, End::NodeStopped);
    EXPECT_EQ(outcome.processed, 0u);
    EXPECT_TRUE(f.call("gettxout", json::array({block.txdata[1].txid().to_hex(), 0})).at("result").is_null());
}

// The payment is at height 102 and the tip at 103. A search from 103 misses it, and one without a
// start height finds it with 103 - 102 + 1 = 2 confirmations.
TEST(WalletMethodsTest, FindTxOutWatchesTheScriptAndFindsTheOutput) {
    RpcFixture f(101);
    synced(f);
    const Script script = receive_script(9);
    const auto paid = f.pay(script, 30'000).block;
    f.extend();
    const std::string txid = paid.txdata[1].txid().to_hex();
    const std::string hex = to_hex(script.bytes());

    // From a height after the payment the filters find nothing.
    EXPECT_TRUE(f.call("findtxout", json::array({txid, 0, hex, 103})).at("result").is_null());
    // Even a search that finds nothing leaves the script watched.
    EXPECT_TRUE(f.wallet->is_address_cached(common::get_spk_hash(script)));
    const auto found = f.call("findtxout", json::array({txid, 0, hex})).at("result");
    EXPECT_EQ(found.at("confirmations"), 2);
    // 30'000 satoshis / 100'000'000 = 0.0003 bitcoin.
    EXPECT_DOUBLE_EQ(found.at("value").get<double>(), 0.0003);
}

// The routine the wallet servers share, called directly.
TEST(WalletRescanTest, StopsAtTheStoredFilterHeightAndFetchesNothingWithoutMatches) {
    RpcFixture f(101);
    const Script script = receive_script(10);
    ASSERT_TRUE(f.wallet->cache_address(script));
    const auto paid = f.pay(script, 40'000).block;
    rt::Runtime runtime(rt::RuntimeOptions{1, 1, "rescan-test"});
    // Runs one rescan on `runtime` and blocks until its outcome is there, so the calls below
    // follow one another.
    auto run = [&](std::vector<Bytes> scripts, std::optional<std::uint32_t> start, std::optional<std::uint32_t> stop) {
        watch_only::RescanContext context{f.filters, f.chain, f.wallet, f.blocks, f.kill, {}};
        std::promise<watch_only::RescanOutcome> done;
        auto result = done.get_future();
        // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in
        // the coroutine's frame, while captures would be gone with the temporary lambda before the
        // rescan ends. `done` points to a local of `run`, which waits for the result before it
        // returns.
        runtime.spawn([](auto context, auto scripts, auto start, auto stop, auto* done) -> rt::Task<void> {
            done->set_value(co_await watch_only::rescan_with_block_filters(std::move(context), std::move(scripts),
                                                                           start, stop));
        }(std::move(context), std::move(scripts), start, stop, &done));
        return result.get();
    };
    const Bytes bytes(script.bytes().begin(), script.bytes().end());

    // A stop far above the tip at 102 is no error here, unlike in `rescanblockchain`; the rescan
    // ends where the filters do.
    const auto above = run({bytes}, 100, 10'000);
    EXPECT_EQ(above.end, End::Finished) << above.detail;
    EXPECT_EQ(above.processed, 1u);
    // A start above the last filter leaves an empty range, which matches nothing.
    EXPECT_EQ(run({bytes}, 200, std::nullopt).matched, 0u);

    const std::size_t calls = f.blocks->calls();
    const auto none = run({Bytes{0x6a, 0x01, 0x07}}, std::nullopt, std::nullopt);
    EXPECT_EQ(none.end, End::Finished);
    EXPECT_EQ(none.matched, 0u);
    // Without a match in the filters no block may be asked for.
    EXPECT_EQ(f.blocks->calls(), calls);
    EXPECT_FALSE(f.call("gettxout", json::array({paid.txdata[1].txid().to_hex(), 0})).at("result").is_null());
}

// A server that notifies its clients takes the blocks itself, and gives up on a block that
// does not come when the timings allow no retry period.
TEST(WalletRescanTest, ASinkTakesTheBlocksAndAMissingBlockCanEndTheRescan) {
    RpcFixture f(101);
    const Script script = receive_script(11);
    ASSERT_TRUE(f.wallet->cache_address(script));
    const auto paid = f.pay(script, 40'000);
    rt::Runtime runtime(rt::RuntimeOptions{1, 1, "rescan-test"});
    // Filled by the sink away from the test's thread, and read only after `run` has returned with
    // the outcome.
    std::vector<std::uint32_t> taken;
    auto run = [&](watch_only::RescanTimings timings) {
        watch_only::RescanContext context{f.filters, f.chain, f.wallet, f.blocks, f.kill, std::move(timings)};
        // Receives each block found, in place of the wallet. Only the paid block can match, so any
        // other hash is a failure.
        context.sink = [&](bitcoin::Block block, std::uint32_t height) -> rt::Task<Result<void, std::string>> {
            EXPECT_EQ(block.hash(), paid.block.hash());
            taken.push_back(height);
            co_return Result<void, std::string>{};
        };
        context.blocking = &runtime;
        std::promise<watch_only::RescanOutcome> done;
        auto result = done.get_future();
        std::vector<Bytes> scripts{Bytes(script.bytes().begin(), script.bytes().end())};
        runtime.spawn([](auto context, auto scripts, auto* done) -> rt::Task<void> {
            done->set_value(co_await watch_only::rescan_with_block_filters(std::move(context), std::move(scripts),
                                                                           std::nullopt, std::nullopt));
        }(std::move(context), std::move(scripts), &done));
        return result.get();
    };

    const auto sunk = run({});
    EXPECT_EQ(sunk.end, End::Finished) << sunk.detail;
    EXPECT_EQ(sunk.processed, 1u);
    EXPECT_EQ(taken, std::vector<std::uint32_t>{paid.height});
    // The wallet saw nothing: the sink had the block.
    EXPECT_TRUE(f.call("gettxout", json::array({paid.block.txdata[1].txid().to_hex(), 0})).at("result").is_null());

    // Set after the first run, so that run got its block at once and only the next one meets the
    // gap.
    f.blocks->withhold(paid.block.hash(), 1);
    watch_only::RescanTimings once;
    // One try and no slow retry: a single refusal is enough to end the rescan with BlockMissing.
    once.tries = 1;
    once.missing_retry = std::nullopt;
    const auto missing = run(once);
    EXPECT_EQ(missing.end, End::BlockMissing);
    EXPECT_EQ(missing.processed, 0u);
    // Still the one height from the first run: the sink is not called for a block that did not
    // come.
    EXPECT_EQ(taken.size(), 1u);
}

}  // namespace
}  // namespace tarvenix::json_rpc
