// The methods that reach peers, against a running node engine and a bridge persona over
// loopback.
#include <gtest/gtest.h>

#include <thread>

#include "bridge/bridge.hpp"
#include "engine_harness.hpp"
#include "rpc_support.hpp"

namespace tarvenix::json_rpc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::RpcFixture;
using wire::node::testing::EngineHarness;

// at() throws when a key is absent, so a reply that unexpectedly succeeded ends the test here
// instead of comparing as an empty message.
std::string error_message(const json& reply) { return reply.at("error").at("message").get<std::string>(); }
json error_data(const json& reply) { return reply.at("error").at("data"); }

// The chain is built on the first call and then shared by the tests in this process. It is handed
// out as const, so no test can change what another one's persona serves.
std::shared_ptr<const bridge::Chain> persona_chain() {
    static const auto chain = [] {
        bridge::ChainOptions options;
        options.seed = 23;
        auto c = std::make_shared<bridge::Chain>(options);
        c->extend(3);
        return c;
    }();
    return chain;
}

// The name comes back inside the peer's user agent: "rpc-peer" is reported by getpeerinfo as
// "/tarvenix-bridge:0.1/rpc-peer/".
bridge::PersonaOptions persona_options(std::string name) {
    bridge::PersonaOptions o;
    o.name = std::move(name);
    o.services = bridge::kBridgeServices | 0x400;
    return o;
}

// The persona must already have its port when this is called, since the address is fixed in the
// config before the node is built.
wire::UtreexoNodeConfig connecting_to(std::uint16_t port) {
    wire::UtreexoNodeConfig c = wire::node::testing::regtest_config();
    c.connect.push_back("127.0.0.1:" + std::to_string(port));
    return c;
}

// A mempool that refuses whatever is broadcast.
class FullMempool final : public tarvenix::testing::MapMempool {
public:
    // The transaction is never looked at, so even a well-formed one takes the refusal path.
    Result<void, domain::MempoolError> accept_to_mempool(const bitcoin::Transaction&) override {
        return fail(domain::MempoolError(domain::MempoolError::Kind::FullMempool));
    }
};

// The tag goes into the spent outpoint, so transactions with different tags have different txids.
bitcoin::Transaction some_transaction(std::uint8_t tag) {
    bitcoin::Transaction tx;
    tx.inputs.emplace_back();
    tx.inputs[0].prevout.txid.bytes[0] = tag;
    tx.outputs.push_back({5000, bitcoin::Script{0x51}});
    return tx;
}

// Runs a node connected to one persona and serves JSON-RPC over it.
struct NodeAndServer {
    // Returns with the persona connected, so tests can use the peer at once. The wait is an
    // EXPECT: if it fails, the server is still built and the test goes on without a peer.
    explicit NodeAndServer(std::unique_ptr<domain::MempoolBase> pool = std::make_unique<tarvenix::testing::MapMempool>())
        : persona(persona_chain(), persona_options("rpc-peer")),
          node(connecting_to(persona.port()), {}, std::move(pool)) {
        node.start();
        // The result is dropped because the wait below decides whether the connection came up.
        node.on_node([](wire::node::NodeCore& n) { (void)n.maybe_open_connection(0); });
        EXPECT_TRUE(node.wait_until([](wire::node::NodeCore& n) { return n.peer_ids.size() == 1; }));
        test::FixtureOptions options;
        options.node = node.handle();
        // The server and the node share one stop flag, which is how the "stop" method can end the
        // node.
        options.kill = node.kill;
        // The chain behind the server starts at height 0, holding genesis only; it is separate
        // from the persona's chain. The server sits in an optional because its options need a node
        // that is already running.
        server.emplace(0, AuthLimits{}, Auth{}, std::move(options));
    }

    // Member order matters. The persona comes first because the node's config needs its port, and
    // destruction runs in reverse: the server goes before the node it calls, and the node before
    // its peer.
    bridge::Persona persona;
    EngineHarness<> node;
    std::optional<RpcFixture> server;
};

TEST(NetworkMethodsTest, PeersThroughTheNode) {
    NodeAndServer s;
    RpcFixture& f = *s.server;
    const auto peers = f.call("getpeerinfo", nullptr).at("result");
    // An ASSERT, since peers[0] is read next.
    ASSERT_EQ(peers.size(), 1u);
    const auto& peer = peers[0];
    EXPECT_EQ(peer.at("addr"), "127.0.0.1:" + std::to_string(s.persona.port()));
    EXPECT_EQ(peer.at("connection_type"), "manual");
    EXPECT_EQ(peer.at("state"), "Ready");
    EXPECT_EQ(peer.at("subver"), "/tarvenix-bridge:0.1/rpc-peer/");
    // Service flags are 64 bits wide, printed as 16 hex digits with leading zeros.
    EXPECT_EQ(peer.at("services").get<std::string>().size(), 16u);
    EXPECT_EQ(peer.at("permissions"), json::array());
    EXPECT_FALSE(peer.at("inbound").get<bool>());

    EXPECT_EQ(f.call("getconnectioncount", nullptr).at("result"), 1);
    EXPECT_TRUE(f.call("ping", nullptr).at("result").is_null());
    // The null result of "ping" does not show that anything was sent; the persona's log does.
    EXPECT_TRUE(s.persona.log().wait_for(bridge::Direction::In, "ping"));

    const auto info = f.call("getnetworkinfo", nullptr).at("result");
    EXPECT_EQ(info.at("version"), 1000);
    EXPECT_EQ(info.at("subversion"), "/tarvenix:test/");
    // 0x1808 is 0x8 + 0x800 + 0x1000, three bits that correspond to the three names expected
    // below.
    EXPECT_EQ(info.at("localservices"), "0000000000001808");
    EXPECT_EQ(info.at("localservicesnames"), json::array({"WITNESS", "P2P_V2", "UTREEXO"}));
    EXPECT_EQ(info.at("connections"), 1);
    EXPECT_EQ(info.at("connections_out"), 1);
    ASSERT_EQ(info.at("networks").size(), 5u);
    EXPECT_EQ(info.at("networks")[3], json({{"name", "i2p"}, {"limited", true}, {"reachable", false},
                                            {"proxy", ""}, {"proxy_randomize_credentials", false}}));

    const auto book = f.call("getaddrmaninfo", nullptr).at("result");
    for (const char* network : {"ipv4", "ipv6", "onion", "i2p", "cjdns", "all_networks"}) {
        const auto& counts = book.at(network);
        // Only the sum is checked, so the test does not depend on which addresses the node happens
        // to know.
        EXPECT_EQ(counts.at("total"), counts.at("new").get<std::size_t>() + counts.at("tried").get<std::size_t>());
    }

    // The peer by id, then gone.
    const std::uint32_t id = peer.at("id");
    // An empty address means that the peer is chosen by id. With a single peer connected, id + 1
    // matches nobody.
    EXPECT_EQ(error_message(f.call("disconnectnode", json{{"node_address", ""}, {"node_id", id + 1}}, 404)),
              "Peer not found");
    EXPECT_TRUE(f.call("disconnectnode", json{{"node_address", ""}, {"node_id", id}}).at("result").is_null());
    // The node is polled because a successful reply does not promise that the peer is already
    // gone.
    EXPECT_TRUE(s.node.wait_until([](wire::node::NodeCore& n) { return n.peers.empty(); }));
}

// The steps build on each other: each add, remove or disconnect sets the state that the next
// expectation relies on, so they cannot be reordered freely.
TEST(NetworkMethodsTest, AddNodeAndDisconnectNodeRules) {
    NodeAndServer s;
    RpcFixture& f = *s.server;
    const std::string persona = "127.0.0.1:" + std::to_string(s.persona.port());

    // Exactly one selector is required. The first case gives neither, as an empty address without
    // an id counts as none; the second gives both.
    for (const json& params : {json{{"node_address", ""}}, json{{"node_address", persona}, {"node_id", 0}}})
        EXPECT_EQ(error_message(f.call("disconnectnode", params, 400)), "Invalid disconnectnode command") << params;
    // 99999 is above 65535, the highest port.
    const auto bad_address = f.call("disconnectnode", json::array({"1.2.3.4:99999"}), 400);
    EXPECT_EQ(error_message(bad_address), "Invalid network address provided");
    EXPECT_EQ(error_data(bad_address), "The provided port is invalid");

    const auto unknown_command = f.call("addnode", json::array({persona, "connect"}), 400);
    EXPECT_EQ(error_message(unknown_command), "Invalid parameter type");
    // rfind with position 0 tests for a prefix, leaving the rest of the parser's message open.
    EXPECT_EQ(error_data(unknown_command).get<std::string>().rfind("command: ", 0), 0u);
    // The object form must have one key with a null value, as in the accepted {"add": null} below.
    // A value of 1 or a second key is refused.
    EXPECT_EQ(error_message(f.call("addnode", json::array({persona, json{{"add", 1}}}), 400)), "Invalid parameter type");
    EXPECT_EQ(error_message(f.call("addnode", json::array({persona, json{{"add", nullptr}, {"remove", nullptr}}}), 400)),
              "Invalid parameter type");

    // The node text as written, without the port parsing added.
    const auto never_added = f.call("addnode", json::array({"127.0.0.2", "remove"}), 503);
    EXPECT_EQ(error_message(never_added), "Node error");
    EXPECT_EQ(error_data(never_added), "Failed to remove peer 127.0.0.2");

    EXPECT_TRUE(f.call("addnode", json::array({persona, json{{"add", nullptr}}})).at("result").is_null());
    // The address is already on the added list, so the same add now fails, whether written as an
    // object or as a string.
    EXPECT_EQ(error_data(f.call("addnode", json::array({persona, "add"}), 503)), "Failed to add peer " + persona);
    // Removing takes the address off the added list but leaves the connection up. That is why
    // "onetry" is refused next and why disconnectnode still finds the peer.
    EXPECT_TRUE(f.call("addnode", json::array({persona, "remove"})).at("result").is_null());
    EXPECT_EQ(error_data(f.call("addnode", json::array({persona, "onetry", false}), 503)),
              "Failed to onetry peer " + persona);  // already connected

    EXPECT_TRUE(f.call("disconnectnode", json::array({persona})).at("result").is_null());
    // The same call that just succeeded now gives 404, because the peer has left.
    EXPECT_EQ(error_message(f.call("disconnectnode", json::array({persona}), 404)), "Peer not found");
}

TEST(NetworkMethodsTest, SendRawTransactionReachesThePersona) {
    const bitcoin::Transaction tx = some_transaction(0x42);
    auto pool = std::make_unique<tarvenix::testing::MapMempool>();
    pool->txs[tx.txid()] = tx;  // served on the persona's "getdata"
    NodeAndServer s(std::move(pool));
    RpcFixture& f = *s.server;

    // Three ways to fail before any broadcast: text that is not hex, hex too short to be a
    // transaction, and a whole transaction with one byte left over. The last shows that trailing
    // data is refused rather than ignored.
    EXPECT_EQ(error_message(f.call("sendrawtransaction", json::array({"zz"}), 400)), "Invalid hex encoding");
    EXPECT_EQ(error_message(f.call("sendrawtransaction", json::array({"00"}), 400)), "Parse error");
    const std::string hex = to_hex(tx.serialize());
    EXPECT_EQ(error_message(f.call("sendrawtransaction", json::array({hex + "00"}), 400)), "Parse error");

    EXPECT_EQ(f.call("sendrawtransaction", json::array({hex})).at("result"), tx.txid().to_hex());
    // The reply carries the txid without waiting for the peer to fetch the transaction, so the
    // persona is polled for up to 10 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (s.persona.received_transactions().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Fails here if the deadline passed with nothing received, before element 0 is read.
    ASSERT_EQ(s.persona.received_transactions().size(), 1u);
    EXPECT_EQ(s.persona.received_transactions()[0].txid(), tx.txid());
}

// A refusal by the mempool is answered with 400 and its own message, unlike the 503 "Node error"
// given when the node cannot be reached.
TEST(NetworkMethodsTest, RefusedBroadcastIsAMempoolError) {
    NodeAndServer s(std::make_unique<FullMempool>());
    const auto refused =
        s.server->call("sendrawtransaction", json::array({to_hex(some_transaction(1).serialize())}), 400);
    EXPECT_EQ(error_message(refused), "Mempool error");
    EXPECT_EQ(error_data(refused), "The mempool is full and cannot accept any more transactions");
}

TEST(NetworkMethodsTest, BlocksTheNodeDoesNotKeepComeFromThePeer) {
    NodeAndServer s;
    RpcFixture& f = *s.server;
    const auto& chain = *persona_chain();
    // Only headers are added to the server's chain, so it knows the hashes and heights but has no
    // block bodies. Each request below for a whole block therefore has to go through the node to
    // the persona.
    for (std::uint32_t h = 1; h <= chain.height(); ++h) ASSERT_TRUE(f.chain->accept_header(chain.at(h).block.header));
    const auto& block = chain.at(2).block;
    // Verbosity 0 returns the serialized block as hex, so every byte is compared.
    EXPECT_EQ(f.call("getblock", json::array({block.hash().to_hex(), 0})).at("result"), to_hex(block.serialize()));
    const auto header = f.call("getblockheader", json::array({block.hash().to_hex()})).at("result");
    EXPECT_EQ(header.at("height"), 2);
    // A header does not hold the transaction count, so even getblockheader needs the whole block
    // here.
    EXPECT_EQ(header.at("nTx"), block.txdata.size());
    const std::string txid = block.txdata[0].txid().to_hex();
    const auto proof = f.call("gettxoutproof", json::array({json::array({txid}), block.hash().to_hex()})).at("result");
    // The proof starts with the block header: 80 bytes, or 160 hex digits.
    EXPECT_EQ(proof.get<std::string>().substr(0, 160), to_hex(block.header.serialize()));
    EXPECT_TRUE(s.persona.log().wait_for(bridge::Direction::In, "getdata"));
}

TEST(NodeBlockSourceTest, BlocksFromThePeerUntilTheNodeStops) {
    NodeAndServer s;
    watch_only::NodeBlockSource source(s.node.handle());
    const auto hash = persona_chain()->at(2).hash;
    auto block = s.node.call(source.get_block(hash));
    // There are two layers to check: the outer result says whether the request worked, the inner
    // optional whether a block was found.
    ASSERT_TRUE(block && *block);
    EXPECT_EQ((*block)->hash(), hash);
    bitcoin::uint256 unknown;
    unknown.bytes[3] = 7;
    auto absent = s.node.call(source.get_block(unknown));
    ASSERT_TRUE(absent);
    // A block the peer does not have is a successful, empty answer. Only the stopped node below
    // produces an error.
    EXPECT_FALSE(absent->has_value());
    s.node.stop();
    auto after = s.node.call(source.get_block(hash));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "channel closed");
}

TEST(NetworkMethodsTest, StopEndsTheNodeAndLaterNodeCallsFail) {
    NodeAndServer s;
    RpcFixture& f = *s.server;
    EXPECT_EQ(f.call("stop", nullptr).at("result"), "Tarvenix stopping");
    // The flag is checked before s.node.stop(), so it must have been set by the RPC call itself.
    EXPECT_TRUE(s.node.kill->is_set());
    s.node.stop();  // waits for the node task to see the signal and end
    EXPECT_EQ(s.node.end(), wire::node::PhaseEnd::Finished);

    const auto count = f.call("getconnectioncount", nullptr, 503);
    EXPECT_EQ(error_message(count), "Node error");
    EXPECT_EQ(error_data(count), "Failed to get connection count");
    // getnetworkinfo includes the connection count, so it fails with that lookup's message.
    EXPECT_EQ(error_data(f.call("getnetworkinfo", nullptr, 503)), "Failed to get connection count");
    EXPECT_EQ(error_data(f.call("getpeerinfo", nullptr, 503)), "Failed to get peer information");
    EXPECT_EQ(error_data(f.call("ping", nullptr, 503)), "channel closed");
    EXPECT_EQ(error_data(f.call("getaddrmaninfo", nullptr, 503)), "channel closed");
    EXPECT_EQ(error_data(f.call("addnode", json::array({"127.0.0.1:1", "add"}), 503)), "channel closed");
    // The server itself keeps answering.
    EXPECT_EQ(f.call("getblockcount", nullptr).at("result"), 0);
}

}  // namespace
}  // namespace tarvenix::json_rpc
