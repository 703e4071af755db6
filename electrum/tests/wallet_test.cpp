// The server over the real wallet and a chain fed by the chain builder: histories,
// balances, unspent outputs, proofs, subscriptions and notifications.
#include <gtest/gtest.h>

#include "bitcoin/hash.hpp"
#include "bitcoin/merkle.hpp"
#include "common/common.hpp"
#include "server_harness.hpp"

namespace tarvenix::electrum::test {
namespace {

using bitcoin::TxOut;

// The status as a client computes it: SHA-256 of "txid:height:" for each history item.
std::string status_of(const std::vector<std::pair<bitcoin::uint256, std::uint32_t>>& history) {
    // One item at height 102 gives "<txid>:102:", with the colon after the last item too; an
    // unconfirmed one ends in ":0:". Order matters, so callers list the items as the server does.
    // An empty history would give the hash of no bytes, whereas the server answers null for it;
    // callers pass at least one item.
    std::string text;
    for (const auto& [txid, height] : history) text += txid.to_hex() + ":" + std::to_string(height) + ":";
    return to_hex(bitcoin::sha256(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// The whole notification, compared as a tree. Unlike a reply it has no id, and `params` holds the
// script hash followed by the new status.
Json status_note(const bitcoin::Script& script, const std::string& status) {
    return Json{{"jsonrpc", "2.0"}, {"method", "blockchain.scripthash.subscribe"}, {"params", {script_hash_hex(script), status}}};
}

// Blocks until every notification written before now has arrived.
void sync(ScriptedClient& c) { ASSERT_EQ(c.call("server.ping"), nullptr); }

// Enough blocks that the builder's first `coins` coinbases can be spent in the next block.
void mature(ServerHarness& h, int coins = 1) {
    // A coinbase needs 100 confirmations before it can be spent. The default mines 101 blocks,
    // which is why the first payment in most tests lands at height 102; with 3 coins it lands at
    // 104. Each later block matures one more coinbase, so a test that mines between payments can
    // keep taking coins.
    for (int i = 0; i < 100 + coins; ++i) h.mine();
}

TEST(ElectrumWallet, HistoryBalanceAndUnspentFollowTheBlocks) {
    ServerHarness h;
    mature(h);
    const bitcoin::Script b = wallet_script(7001), c = wallet_script(7002);
    ASSERT_TRUE(h.wallet().cache_address(b));
    ASSERT_TRUE(h.wallet().cache_address(c));
    auto client = h.client();
    // Null, because the script is watched but has no history yet. The subscription is registered
    // all the same, as the notification for block 102 shows.
    EXPECT_EQ(client->call("blockchain.scripthash.subscribe", {script_hash_hex(b)}), nullptr);

    // Script b is paid twice, by outputs 0 and 2. The history must still name the transaction
    // once, while the balance adds both (100,000,000 + 50,000,000) and the unspent list has an
    // entry for each.
    const auto tx1 = pay(h.builder().take_coins(1).at(0), {TxOut{100'000'000, b}, TxOut{200'000'000, c}, TxOut{50'000'000, b}});
    h.mine({tx1});  // height 102
    sync(*client);
    EXPECT_EQ(client->next_notification(), status_note(b, status_of({{tx1.txid(), 102}})));
    EXPECT_EQ(dump(client->call("blockchain.scripthash.get_history", {script_hash_hex(b)})),
              R"([{"height":102,"tx_hash":")" + tx1.txid().to_hex() + R"("}])");
    EXPECT_EQ(dump(client->call("blockchain.scripthash.get_balance", {script_hash_hex(b)})),
              R"({"confirmed":150000000,"unconfirmed":0})");
    EXPECT_EQ(dump(client->call("blockchain.scripthash.listunspent", {script_hash_hex(b)})),
              R"([{"height":102,"tx_hash":")" + tx1.txid().to_hex() + R"(","tx_pos":0,"value":100000000},)" +
                  R"({"height":102,"tx_hash":")" + tx1.txid().to_hex() + R"(","tx_pos":2,"value":50000000}])");

    // A block that only spends from b, paying nothing back: b is notified all the same.
    const auto tx2 = pay(wallet_coin(7001, tx1, 0), {TxOut{90'000'000, wallet_script(9999)}});
    h.mine({tx2});  // height 103
    sync(*client);
    EXPECT_EQ(client->next_notification(), status_note(b, status_of({{tx1.txid(), 102}, {tx2.txid(), 103}})));
    // Subscribing again returns the current status. It must not register the connection twice, or
    // the count of kept notifications at the end would not be 0.
    EXPECT_EQ(client->call("blockchain.scripthash.subscribe", {script_hash_hex(b)}),
              status_of({{tx1.txid(), 102}, {tx2.txid(), 103}}));
    // 150,000,000 less the spent 100,000,000: what is left is output 2 of tx1.
    EXPECT_EQ(client->call("blockchain.scripthash.get_balance", {script_hash_hex(b)})["confirmed"], 50'000'000);
    EXPECT_EQ(client->call("blockchain.scripthash.listunspent", {script_hash_hex(b)}).size(), 1u);
    // Served although tx2 pays no watched script: the wallet has it because it spends from b.
    EXPECT_EQ(client->call("blockchain.transaction.get", {tx2.txid().to_hex()}), to_hex(tx2.serialize()));
    EXPECT_TRUE(client->request("blockchain.transaction.get", {std::string(64, '0')}).contains("error"));

    // Unwatched scripts: zeros, not null; empty history.
    const bitcoin::Script unwatched = wallet_script(8001);
    EXPECT_EQ(dump(client->call("blockchain.scripthash.get_balance", {script_hash_hex(unwatched)})),
              R"({"confirmed":0,"unconfirmed":0})");
    EXPECT_EQ(dump(client->call("blockchain.scripthash.get_history", {script_hash_hex(unwatched)})), "[]");
    EXPECT_EQ(dump(client->call("blockchain.scripthash.listunspent", {script_hash_hex(unwatched)})), "[]");

    // An unspent output whose transaction the store lost: nothing is listed.
    h.hide_transaction(tx1.txid());
    EXPECT_EQ(dump(client->call("blockchain.scripthash.listunspent", {script_hash_hex(b)})), "[]");
    // Both notifications were taken above, so anything left here would be a duplicate or one sent
    // without a change.
    EXPECT_EQ(client->kept_notifications(), 0u);
}

// Electrum's own check of a merkle branch against the header's root.
TEST(ElectrumWallet, MerkleBranchOfPositionFiveInASevenTransactionBlock) {
    ServerHarness h;
    mature(h, 6);
    std::vector<bitcoin::Transaction> txs;
    // `txs.size()` is read before the push, so the seeds run from 7100 to 7105 in order. The
    // coinbase takes position 0 of the block, which puts seed 7104, the one watched below, at
    // position 5.
    for (const auto& coin : h.builder().take_coins(6))
        txs.push_back(pay(coin, {TxOut{1'000'000, wallet_script(7100 + static_cast<std::uint32_t>(txs.size()))}}));
    ASSERT_TRUE(h.wallet().cache_address(wallet_script(7104)));
    const auto built = h.mine(txs);
    ASSERT_EQ(built.block.txdata.size(), 7u);
    const bitcoin::uint256 txid = built.block.txdata[5].txid();

    auto client = h.client();
    const Json proof = client->call("blockchain.transaction.get_merkle", {txid.to_hex(), built.height});
    ASSERT_EQ(proof["pos"], 5);
    ASSERT_EQ(proof["block_height"], built.height);
    bitcoin::uint256 node = txid;
    std::uint64_t index = proof["pos"];
    for (const Json& sibling_hex : proof["merkle"]) {
        const auto sibling = bitcoin::uint256::from_hex(sibling_hex.get<std::string>());
        ASSERT_TRUE(sibling);
        // An odd index means the node is the right child, so the sibling goes first. From position
        // 5 the index runs 5, 2, 1: transaction 4 is hashed on the left, then the parent of
        // transaction 6 paired with itself on the right, then the parent of the first four on the
        // left.
        node = (index & 1) ? bitcoin::merkle_parent(*sibling, node) : bitcoin::merkle_parent(node, *sibling);
        index >>= 1;
    }
    EXPECT_EQ(node, built.block.header.merkle_root);
    // Seven leaves shrink to 4, 2 and 1 nodes, so the branch has three siblings.
    EXPECT_EQ(proof["merkle"].size(), 3u);
    // Position 4 pays seed 7103, which is not watched, and this request names no height.
    EXPECT_TRUE(client->request("blockchain.transaction.get_merkle", {built.block.txdata[4].txid().to_hex()}).contains("error"));
}

TEST(ElectrumWallet, SubscriptionsBelongToTheirConnections) {
    ServerHarness h;
    mature(h);
    const bitcoin::Script s = wallet_script(7201);
    ASSERT_TRUE(h.wallet().cache_address(s));
    // Three separate connections: two subscribe to the same script, the third to headers only, so
    // that a notification sent to the wrong one is noticed.
    auto first = h.client(), second = h.client(), headers = h.client();
    first->call("blockchain.scripthash.subscribe", {script_hash_hex(s)});
    second->call("blockchain.scripthash.subscribe", {script_hash_hex(s)});
    const Json tip = headers->call("blockchain.headers.subscribe");
    EXPECT_EQ(tip["height"], 101);

    // A second subscriber adds itself; header notifications go to the registered one only.
    const auto tx1 = pay(h.builder().take_coins(1).at(0), {TxOut{10'000, s}});
    const auto block = h.mine({tx1});
    // Each connection needs its own ping: a reply on one says nothing about what is still on its
    // way to another. Only after this do the counts of kept notifications mean anything.
    for (auto* c : {first.get(), second.get(), headers.get()}) sync(*c);
    const Json note = status_note(s, status_of({{tx1.txid(), 102}}));
    EXPECT_EQ(first->next_notification(), note);
    EXPECT_EQ(second->next_notification(), note);
    // One notification each and no header among them, since neither of these two subscribed to
    // headers.
    EXPECT_EQ(first->kept_notifications() + second->kept_notifications(), 0u);
    EXPECT_EQ(dump(*headers->next_notification()),
              R"({"jsonrpc":"2.0","method":"blockchain.headers.subscribe","params":[{"height":102,"hex":")" +
                  to_hex(block.block.header.serialize()) + R"("}]})");

    // Unsubscribing affects the caller only; a closed connection's subscriptions go with it.
    EXPECT_EQ(first->call("blockchain.scripthash.unsubscribe", {script_hash_hex(s)}), true);
    const auto tx2 = pay(h.builder().take_coins(1).at(0), {TxOut{20'000, s}});
    h.mine({tx2});
    sync(*first);
    sync(*second);
    // `first` is synced above, so 0 means that nothing was sent, not that it has yet to arrive.
    EXPECT_EQ(first->kept_notifications(), 0u);
    EXPECT_EQ(second->next_notification(), status_note(s, status_of({{tx1.txid(), 102}, {tx2.txid(), 103}})));
    // Destroying the client closes its connection; the block mined below then finds `first` as the
    // remaining subscriber of s.
    second.reset();
    // The same script named by its bytes instead of its hash. The status covers the payment at 103
    // as well, which `first` was not notified of.
    EXPECT_EQ(first->call("blockchain.scriptpubkey.subscribe", {to_hex(s.bytes())}),
              status_of({{tx1.txid(), 102}, {tx2.txid(), 103}}));
    h.mine({pay(h.builder().take_coins(1).at(0), {TxOut{30'000, s}})});
    sync(*first);
    EXPECT_EQ(first->kept_notifications(), 1u);
    EXPECT_EQ(first->call("blockchain.scriptpubkey.unsubscribe", {to_hex(s.bytes())}), true);
}

TEST(ElectrumWallet, BroadcastRecordsAndNotifies) {
    ServerHarness h;
    mature(h);
    const bitcoin::Script s = wallet_script(7301);
    ASSERT_TRUE(h.wallet().cache_address(s));
    auto client = h.client();
    client->call("blockchain.scripthash.subscribe", {script_hash_hex(s)});

    const auto tx = pay(h.builder().take_coins(1).at(0), {TxOut{40'000, s}});
    // The reply is the transaction's id, given once the scripted node has accepted the broadcast.
    EXPECT_EQ(client->call("blockchain.transaction.broadcast", {to_hex(tx.serialize())}), tx.txid().to_hex());
    // No block is mined here: the broadcast itself changes the history, with height 0 standing for
    // unconfirmed.
    EXPECT_EQ(client->next_notification(), status_note(s, status_of({{tx.txid(), 0}})));
    EXPECT_EQ(dump(client->call("blockchain.scripthash.get_history", {script_hash_hex(s)})),
              R"([{"fee":2000,"height":0,"tx_hash":")" + tx.txid().to_hex() + R"("}])");
    ASSERT_EQ(h.node().broadcasts().size(), 1u);
    EXPECT_EQ(h.node().broadcasts()[0], tx);

    // A refusal is a failure and records nothing.
    h.node().refuse_broadcasts(domain::MempoolError(domain::MempoolError::Kind::FullMempool));
    const bitcoin::Script other = wallet_script(7302);
    // Watched so that the empty history below proves something: had the refused transaction been
    // recorded, it would be listed there.
    ASSERT_TRUE(h.wallet().cache_address(other));
    const auto refused = pay(h.builder().take_coins(1).at(0), {TxOut{40'000, other}});
    EXPECT_TRUE(client->request("blockchain.transaction.broadcast", {to_hex(refused.serialize())}).contains("error"));
    EXPECT_EQ(dump(client->call("blockchain.scripthash.get_history", {script_hash_hex(other)})), "[]");
    // Not one transaction: trailing bytes.
    EXPECT_TRUE(client->request("blockchain.transaction.broadcast", {to_hex(tx.serialize()) + "00"}).contains("error"));
}

// History replies are written as text; they must be the bytes the generic tree gives.
TEST(ElectrumWallet, HistoryReplyIsTheTreeFormByteForByte) {
    ServerHarness h;
    mature(h, 3);
    const bitcoin::Script s = wallet_script(7351);
    ASSERT_TRUE(h.wallet().cache_address(s));
    auto coins = h.builder().take_coins(3);
    // Two payments in one block: they share height 104, so only their order in the block decides
    // which is listed first.
    const auto a = pay(coins[0], {TxOut{10'000, s}}), b = pay(coins[1], {TxOut{20'000, s}});
    h.mine({a, b});  // 104, in block order
    const auto c = pay(coins[2], {TxOut{30'000, s}});
    h.mine({c});
    auto client = h.client();
    // Spends a's output back to the same script, so it touches s through an input and an output
    // and must still appear once.
    const auto unconfirmed = pay(wallet_coin(7351, a, 0), {TxOut{9'000, s}});
    ASSERT_EQ(client->call("blockchain.transaction.broadcast", {to_hex(unconfirmed.serialize())}),
              unconfirmed.txid().to_hex());

    Json tree = Json::array();
    // The first element is spelled as a `std::pair` to fix the list's element type; the bare
    // braces after it convert to that type.
    for (const auto& [tx, height] : {std::pair{a, 104}, {b, 104}, {c, 105}})
        tree.push_back(Json{{"height", height}, {"tx_hash", tx.txid().to_hex()}});
    // Unconfirmed entries follow the confirmed ones and carry a `fee`, which confirmed ones lack.
    tree.push_back(Json{{"fee", 2000}, {"height", 0}, {"tx_hash", unconfirmed.txid().to_hex()}});
    auto reply = [&](const Json& id) { return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", tree}}; };

    // The server must echo an id of whatever JSON type: here a number, a string with non-ASCII
    // letters and an object whose keys are not in alphabetical order.
    const Json ids = Json::array({7, "\u00e9t\u00e9", Json::object({{"b", 1}, {"a", nullptr}})});
    for (const Json& id : ids) {
        SCOPED_TRACE(id.dump());
        // Sent and read as raw lines, since the comparison is of bytes and the test picks the id.
        // The client has subscribed to nothing, so the next line is the reply and not a
        // notification.
        client->send_line(Json{{"jsonrpc", "2.0"}, {"method", "blockchain.scripthash.get_history"},
                               {"params", {script_hash_hex(s)}}, {"id", id}}.dump());
        EXPECT_EQ(client->read_line(), dump(reply(id)));
        client->send_line(Json{{"jsonrpc", "2.0"}, {"method", "blockchain.scriptpubkey.get_history"},
                               {"params", {to_hex(s.bytes())}}, {"id", id}}.dump());
        EXPECT_EQ(client->read_line(), dump(reply(id)));
    }
    Json batch = Json::array();
    for (int id : {1, 2})
        batch.push_back({{"jsonrpc", "2.0"}, {"method", "blockchain.scripthash.get_history"}, {"params", {script_hash_hex(s)}},
                         {"id", id}});
    client->send_line(batch.dump());
    // A batch is answered by one line, an array with the replies in the order of the requests.
    EXPECT_EQ(client->read_line(), dump(Json::array({reply(1), reply(2)})));
}

TEST(ElectrumWallet, ScriptPubkeyQueueIsBoundedBeforeAnythingIsWatched) {
    HarnessOptions options;
    options.server.max_scan_queue = 2;
    ServerHarness h(options);
    auto client = h.client();
    auto hex = [](std::uint32_t seed) { return to_hex(wallet_script(seed).bytes()); };
    EXPECT_EQ(client->call("blockchain.scriptpubkey.subscribe", {hex(1)}), nullptr);
    // Takes no second place: if it did, the queue of 2 would be full here and script 2 below would
    // be refused.
    EXPECT_EQ(client->call("blockchain.scriptpubkey.subscribe", {hex(1)}), nullptr);  // already queued
    // A balance query queues and watches an unknown script just as a subscription does, and fills
    // the second and last place.
    EXPECT_EQ(dump(client->call("blockchain.scriptpubkey.get_balance", {hex(2)})), R"({"confirmed":0,"unconfirmed":0})");
    EXPECT_TRUE(h.wallet().is_address_cached(common::get_spk_hash(wallet_script(2))));
    // The queue is full: refused before the script is watched.
    EXPECT_TRUE(client->request("blockchain.scriptpubkey.get_history", {hex(3)}).contains("error"));
    // Were script 3 watched despite the refusal, a later query would be answered from the wallet
    // with an empty history, as if the script had been scanned.
    EXPECT_FALSE(h.wallet().is_address_cached(common::get_spk_hash(wallet_script(3))));
    EXPECT_TRUE(client->request("blockchain.scriptpubkey.subscribe", {hex(4)}).contains("error"));
    // A watched script is answered from the wallet without queueing.
    EXPECT_EQ(dump(client->call("blockchain.scriptpubkey.get_history", {hex(2)})), "[]");
}

}  // namespace
}  // namespace tarvenix::electrum::test
