// The server loop's rules: the wallet's cache height, the idle work's own deadline,
// re-broadcasts and filter rescans. Time moves through the clock seam only.
#include <gtest/gtest.h>

#include "common/common.hpp"
#include "server_harness.hpp"

namespace tarvenix::electrum::test {
namespace {

using namespace std::chrono_literals;

// Long enough that the real clock never reaches it during a test: idle work runs only when
// the test moves the clock.
constexpr auto kIdle = std::chrono::hours(1);

HarnessOptions moved_by_hand(bool filters = false) {
    HarnessOptions options;
    options.server.idle_period = kIdle;
    options.filters = filters;
    return options;
}

// After the second reply, the idle work that the first message found due has run.
void sync(ScriptedClient& c) {
    ASSERT_EQ(c.call("server.ping"), nullptr);
    ASSERT_EQ(c.call("server.ping"), nullptr);
}

void idle_second(ServerHarness& h, ScriptedClient& c, rt::Duration extra = {}) {
    h.clock().advance(kIdle + 1s + extra);
    sync(c);
}

std::uint32_t cache_height(ServerHarness& h) { return h.wallet().get_cache_height().value_or(0); }

TEST(ElectrumLoop, CacheHeightDuringAndAfterInitialDownload) {
    ServerHarness h;
    auto c = h.client();
    for (int i = 0; i < 999; ++i) h.mine();
    sync(*c);
    EXPECT_EQ(cache_height(h), 0u);
    h.mine();  // 1000: a multiple of 1000 raises it even in initial download
    sync(*c);
    EXPECT_EQ(cache_height(h), 1000u);
    h.mine();  // 1001 does not
    sync(*c);
    EXPECT_EQ(cache_height(h), 1000u);
    h.chain().update_ibd(chain::IbdState{chain::IbdState::Tag::Synced});
    h.mine();
    sync(*c);
    EXPECT_EQ(cache_height(h), 1002u);
}

TEST(ElectrumLoop, RebroadcastFirstIdleThenDailyOutsideInitialDownload) {
    ServerHarness h(moved_by_hand());
    for (int i = 0; i < 101; ++i) h.mine();
    const bitcoin::Script s = wallet_script(7401);
    ASSERT_TRUE(h.wallet().cache_address(s));
    auto c = h.client();
    const auto tx = pay(h.builder().take_coins(1).at(0), {bitcoin::TxOut{10'000, s}});
    ASSERT_EQ(c->call("blockchain.transaction.broadcast", {to_hex(tx.serialize())}), tx.txid().to_hex());
    ASSERT_EQ(h.node().broadcasts().size(), 1u);

    idle_second(h, *c);  // the first idle work re-broadcasts, even in initial download
    EXPECT_EQ(h.node().broadcasts().size(), 2u);
    idle_second(h, *c, 86'400s);  // in initial download: never again
    EXPECT_EQ(h.node().broadcasts().size(), 2u);
    h.chain().update_ibd(chain::IbdState{chain::IbdState::Tag::Synced});
    idle_second(h, *c);  // more than a day since the last one
    EXPECT_EQ(h.node().broadcasts().size(), 3u);
    idle_second(h, *c);
    EXPECT_EQ(h.node().broadcasts().size(), 3u);
    EXPECT_EQ(h.node().broadcasts().back(), tx);
}

// A block the node does not have, or does not send within the limit on node calls.
TEST(ElectrumLoop, FilterRescanKeepsItsScriptsUntilItsBlocksArrive) {
    for (const auto mode : {ScriptedNode::Blocks::Missing, ScriptedNode::Blocks::Silent}) {
        SCOPED_TRACE(static_cast<int>(mode));
        ServerHarness h(moved_by_hand(/*filters=*/true));
        for (int i = 0; i < 101; ++i) h.mine();
        const bitcoin::Script s = wallet_script(7501);
        const auto tx = pay(h.builder().take_coins(1).at(0), {bitcoin::TxOut{10'000, s}});
        h.mine({tx});  // 102, before anyone watches s
        h.mine();
        h.chain().update_ibd(chain::IbdState{chain::IbdState::Tag::Synced});
        h.node().set_blocks(mode);

        auto c = h.client();
        EXPECT_EQ(c->call("blockchain.scriptpubkey.subscribe", {to_hex(s.bytes())}), nullptr);
        idle_second(h, *c);
        ASSERT_TRUE(h.node().wait_block_requests(1));
        EXPECT_TRUE(h.wallet().is_address_cached(common::get_spk_hash(s)));  // watched when the rescan starts

        // The block did not come: the script waits for the next idle second, which is also
        // past the limit on node calls.
        for (int i = 0; i < 200 && h.node().block_requests() < 2; ++i) idle_second(h, *c);
        ASSERT_GE(h.node().block_requests(), 2u);
        EXPECT_EQ(dump(c->call("blockchain.scripthash.get_history", {script_hash_hex(s)})), "[]");

        h.node().set_blocks(ScriptedNode::Blocks::Serve);
        for (int i = 0; i < 200 && c->kept_notifications() == 0; ++i) idle_second(h, *c);
        ASSERT_EQ(c->kept_notifications(), 1u);
        const Json note = *c->next_notification();
        EXPECT_EQ(note["params"][0], script_hash_hex(s));
        EXPECT_EQ(note["params"][1], c->call("blockchain.scripthash.subscribe", {script_hash_hex(s)}));
        EXPECT_EQ(dump(c->call("blockchain.scripthash.get_history", {script_hash_hex(s)})),
                  R"([{"height":102,"tx_hash":")" + tx.txid().to_hex() + R"("}])");
    }
}

// A node that never answers holds up its caller only until the limit, on the server's clock.
TEST(ElectrumLoop, BroadcastWaitsOnTheNodeWithALimit) {
    ServerHarness h(moved_by_hand());
    for (int i = 0; i < 101; ++i) h.mine();
    const bitcoin::Script s = wallet_script(7601);
    ASSERT_TRUE(h.wallet().cache_address(s));
    h.node().hold_broadcasts();
    auto c = h.client(), other = h.client();
    const auto tx = pay(h.builder().take_coins(1).at(0), {bitcoin::TxOut{10'000, s}});
    c->send_line(Json{{"jsonrpc", "2.0"}, {"method", "blockchain.transaction.broadcast"},
                      {"params", {to_hex(tx.serialize())}}, {"id", 1}}.dump());
    ASSERT_TRUE(h.node().wait_broadcasts(1));
    h.clock().advance(ServerOptions{}.node_timeout + 1s);
    EXPECT_EQ(c->read_line(),
              R"({"error":{"code":-32000,"data":null,"message":"Internal JSON-RPC error."},"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(other->call("server.ping"), nullptr);
    // Nothing is recorded for a broadcast the node never confirmed.
    EXPECT_EQ(dump(c->call("blockchain.scripthash.get_history", {script_hash_hex(s)})), "[]");
}

}  // namespace
}  // namespace tarvenix::electrum::test
