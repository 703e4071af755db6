// The whole daemon over loopback: it syncs a bridge persona's chain, and its JSON-RPC methods
// then reach the persona through the node, find the bridge's payments in the wallet, and
// fail once the node has stopped while both servers go on answering until the release.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "../json_rpc/basic_auth.hpp"
#include "../json_rpc/http_client.hpp"
#include "base/hex.hpp"
#include "base/testing/temp_dir.hpp"
#include "bridge/bridge.hpp"
#include "daemon_support.hpp"
#include "watch_only/descriptor/derivation.hpp"

namespace tarvenix::daemon {
namespace {

using namespace std::chrono_literals;
using namespace test;
using nlohmann::json;
using bridge::Direction;

// Used twice: the chain's payment scripts are derived from it, and the daemon's wallet is given
// it. The two must stay the same, or the wallet would find no payments in the chain.
const std::string kReceive =
    "wpkh(xpub6BosfCnifzxcFwrSzQiqu2DBVTshkCXacvNsWGYJVVhhawA7d4R5WSWGFNbi8Aw6ZRc1brxMyWMzG3DSSSSoekkudhUd9yLb6qx39T9nMdj/0/*)";

// Past coinbase maturity, so that the chain pays the wallet.
constexpr std::uint32_t kBlocks = 110;

// An upper bound for what the node does on a loaded machine, reached only by a failure.
constexpr auto kLimit = 300s;

// Polls `done` until it holds or the limit passes; true when it held.
bool eventually(const std::function<bool()>& done) {
    // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
        // The deadline is looked at only after a failed poll, so `done` runs at least once and is
        // tried again after the last sleep.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The chain is built on the first call and shared by later ones. Both personas therefore serve the
// same blocks, and the tests can compare the daemon's replies with this very object. Callers get
// it const, because a test that extended it would change the height the others count on.
std::shared_ptr<const bridge::Chain> paying_chain() {
    static const auto chain = [] {
        auto scripts = watch_only::descriptor::derive_addresses_from_descriptor(kReceive, 0, 2).value();
        auto c = std::make_shared<bridge::Chain>(bridge::ChainOptions{7, 4}, std::move(scripts));
        c->extend(kBlocks);
        return c;
    }();
    return chain;
}

bridge::PersonaOptions persona(std::string name) {
    bridge::PersonaOptions o;
    o.name = std::move(name);
    return o;
}

// A daemon connected to persona "a", with persona "b" on the same chain that it does not
// know of, synced to the chain's tip.
class SyncedDaemon : public ::testing::Test {
protected:
    // The order matters: persona a must exist before the Config, which needs its port, and the
    // daemon's own ports and cookie are known only from what start() returns. The set-up ends once
    // the daemon reports block 110, so the tests may take the whole chain as synced.
    void SetUp() override {
        a = &bridge.add(paying_chain(), persona("a"));
        b = &bridge.add(paying_chain(), persona("b"));
        Config c(bitcoin::Network::Regtest, dir.path());
        c.disable_dns_seeds = true;
        c.connect = {loopback(a->port())};
        // Port 0 lets the system choose; the real ports are read from `listening_at` afterwards.
        c.json_rpc_address = "127.0.0.1:0";
        c.electrum_address = "127.0.0.1:0";
        c.wallet_descriptor = {{kReceive}};
        node.emplace(std::move(c));
        auto started = node->start();
        ASSERT_TRUE(started) << started.error().to_string();
        listening_at = *started;
        const std::string cookie = contents(*started->cookie);
        // The cookie file holds "user:password". The cut is at the first colon, so a later one
        // would stay in the password.
        const auto colon = cookie.find(':');
        authorization = json_rpc::test::basic(cookie.substr(0, colon), cookie.substr(colon + 1));
        client.emplace(started->json_rpc->port());
        // Each poll goes through call(), so a reply with a status other than 200 during the sync
        // is recorded as a failure and not merely polled again.
        ASSERT_TRUE(eventually([&] { return call("getblockchaininfo", json::array()).at("result").at("blocks") == kBlocks; }))
            << "the node did not sync the persona's chain";
    }

    json_rpc::test::HttpReply send(const std::string& method, const json& params) {
        const json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
        return client->post(request.dump(), authorization);
    }
    // A wrong status is recorded but does not end the test. The body is parsed without exceptions,
    // so invalid JSON gives a discarded value, on which a caller's at() then throws.
    json call(const std::string& method, const json& params, long expect_status = 200) {
        const auto reply = send(method, params);
        EXPECT_EQ(reply.status, expect_status) << method << ": " << reply.body;
        return json::parse(reply.body, nullptr, false);
    }
    // Gives an empty text when the error carries no data, but throws when the reply has no error
    // at all.
    std::string error_data(const json& reply) { return reply.at("error").value("data", json("")).get<std::string>(); }

    std::uint16_t electrum_port() const { return listening_at.electrum->port(); }

    bool connected_to(const bridge::Persona& p) {
        const std::string address = loopback(p.port());
        const json peers = call("getpeerinfo", json::array()).at("result");
        return std::any_of(peers.begin(), peers.end(), [&](const json& peer) { return peer.at("addr") == address; });
    }

    // Members are destroyed in reverse order: the client first, then the node, then the bridge
    // with its personas, and the data directory last. The daemon thus never outlives the peers and
    // files it uses.
    tarvenix::testing::TempDir dir;
    bridge::Bridge bridge;
    // Taken from the references that bridge.add() returns and not owned here, so they must not be
    // used once `bridge` is gone.
    bridge::Persona* a = nullptr;
    bridge::Persona* b = nullptr;
    std::optional<Node> node;
    Listening listening_at;
    std::string authorization;
    std::optional<json_rpc::test::HttpClient> client;
};

TEST_F(SyncedDaemon, BlocksComeFromThePersonaAndUnknownHashesNeverReachIt) {
    // Height 107 under a tip of 110, hence the 110 - 107 + 1 = 4 confirmations expected below.
    const auto& record = paying_chain()->at(kBlocks - 3);
    const std::size_t asked = a->log().count(Direction::In, "getdata");
    EXPECT_EQ(call("getblock", json::array({record.hash.to_hex(), 0})).at("result"), to_hex(record.block.serialize()));
    // One more than the count taken before the call: the requests made during the sync are already
    // in `asked`, so this one belongs to the getblock above.
    EXPECT_TRUE(a->log().wait_for(Direction::In, "getdata", 10s, asked + 1));

    const json verbose = call("getblock", json::array({record.hash.to_hex(), 1})).at("result");
    EXPECT_EQ(verbose.at("height"), kBlocks - 3);
    EXPECT_EQ(verbose.at("confirmations"), 4);
    EXPECT_EQ(verbose.at("tx").size(), record.block.txdata.size());

    // The hash below is well formed but belongs to no block. The 404 must come without asking the
    // peer, which the unchanged count shows.
    const std::size_t before_unknown = a->log().count(Direction::In, "getdata");
    const json unknown = call("getblock", json::array({std::string(64, 'c')}), 404);
    EXPECT_EQ(unknown.at("error").at("message"), "Block not found");
    EXPECT_EQ(a->log().count(Direction::In, "getdata"), before_unknown);
}

TEST_F(SyncedDaemon, WalletTransactionsAndBroadcasts) {
    const auto& payments = paying_chain()->payments();
    ASSERT_FALSE(payments.empty());
    const bridge::Payment& paid = payments.front();
    const std::string txid = paid.outpoint.txid.to_hex();
    const bitcoin::Transaction* tx = paying_chain()->transaction(paid.outpoint.txid);
    ASSERT_NE(tx, nullptr);

    // The wallet takes each block after the chain does.
    ASSERT_TRUE(eventually([&] { return send("getrawtransaction", json::array({txid})).status == 200; }));
    EXPECT_EQ(call("getrawtransaction", json::array({txid})).at("result"), to_hex(tx->serialize()));
    const json record = call("getrawtransaction", json::array({txid, 1})).at("result");
    EXPECT_EQ(record.at("blockhash"), paying_chain()->at(paid.height).hash.to_hex());
    // The block that holds the payment counts as the first confirmation, so a payment in the tip
    // itself would have 110 - 110 + 1 = 1.
    EXPECT_EQ(record.at("confirmations"), kBlocks - paid.height + 1);
    EXPECT_EQ(record.at("in_active_chain"), true);
    const json output = call("gettxout", json::array({txid, paid.outpoint.vout})).at("result");
    EXPECT_EQ(output.at("confirmations"), kBlocks - paid.height + 1);

    // A spend of that payment reaches the persona through the node's announcement.
    bitcoin::Transaction spend;
    spend.inputs.emplace_back();
    spend.inputs[0].prevout = paid.outpoint;
    // The output is 1000 below the value spent, and the difference is left as the fee.
    spend.outputs.push_back({paid.value - 1000, bitcoin::Script{0x51}});
    EXPECT_EQ(call("sendrawtransaction", json::array({to_hex(spend.serialize())})).at("result"), spend.txid().to_hex());
    // The persona may receive the transaction after the call has been answered, so its arrival is
    // polled for.
    ASSERT_TRUE(eventually([&] { return !a->received_transactions().empty(); }));
    EXPECT_EQ(a->received_transactions().at(0).txid(), spend.txid());
}

TEST_F(SyncedDaemon, AddedPeersComeAndGo) {
    const std::string at_b = loopback(b->port());
    EXPECT_FALSE(connected_to(*b));
    EXPECT_TRUE(call("addnode", json::array({at_b, "add"})).at("result").is_null());
    ASSERT_TRUE(eventually([&] { return connected_to(*b); }));
    // Persona a from the configuration and persona b just added.
    EXPECT_EQ(call("getconnectioncount", json::array()).at("result"), 2);

    // Removed from the added peers first, so that nothing opens it again.
    EXPECT_TRUE(call("addnode", json::array({at_b, "remove"})).at("result").is_null());
    EXPECT_TRUE(call("disconnectnode", json::array({at_b})).at("result").is_null());
    // Both ends are checked: the persona must see its connection close, and the daemon must then
    // drop the peer from its own list.
    EXPECT_TRUE(b->log().wait_for(Direction::In, "@close", kLimit));
    ASSERT_TRUE(eventually([&] { return !connected_to(*b); }));
    EXPECT_TRUE(connected_to(*a));
    // The peer is already gone, so asking again is an error and not a silent success.
    EXPECT_EQ(call("disconnectnode", json::array({at_b}), 404).at("error").at("message"), "Peer not found");
}

TEST_F(SyncedDaemon, StopEndsTheNodeWhileTheServersServeUntilTheRelease) {
    EXPECT_EQ(call("stop", json::array()).at("result"), "Tarvenix stopping");
    // The peer and anchor files must be on disk by the time this wait returns, while the daemon
    // object itself is still alive.
    ASSERT_TRUE((*node)->wait_node_shutdown(30s));
    for (const char* file : {"peers.json", "anchors.json"})
        EXPECT_TRUE(std::filesystem::exists(dir.path() / file)) << file;

    // The connection count needs the running node and fails with 503, whereas the chain height and
    // the Electrum version below are still served.
    EXPECT_EQ(error_data(call("getconnectioncount", json::array(), 503)), "Failed to get connection count");
    EXPECT_EQ(call("getblockchaininfo", json::array()).at("result").at("blocks"), kBlocks);
    EXPECT_NE(electrum_call(electrum_port(), "server.version", R"(["t","1.4"])").find(R"("result")"), std::string::npos);

    // The test's own client goes first, so that it holds no connection while the servers are taken
    // down.
    client.reset();
    // The fixture releases the node again when it is destroyed; that second call returns at once
    // because the daemon is already gone.
    node->release();
    // The ports come from the fixture's own copy of what start() returned, which stays valid after
    // the release.
    EXPECT_FALSE(listening(listening_at.json_rpc->port()));
    EXPECT_FALSE(listening(electrum_port()));
}

}  // namespace
}  // namespace tarvenix::daemon
