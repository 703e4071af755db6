// Request forms and the methods answered from the chain state, over a real connection.
#include <gtest/gtest.h>

#include "bitcoin/network.hpp"
#include "server_harness.hpp"

namespace tarvenix::electrum::test {
namespace {

// Each row's parameters are sent as they stand, but the expected reply is a constant. The two
// server.version rows, one with a client name and version and one with an empty array, expect the
// same text.
TEST(ElectrumMethods, FixedRepliesWhateverTheParameters) {
    ServerHarness h;
    auto c = h.client();
    const std::string genesis = bitcoin::genesis_block(bitcoin::Network::Regtest).hash().to_hex();
    struct Case {
        const char* method;
        Json params;
        // Null marks a row whose reply is requested here but compared elsewhere.
        const char* result;
    };
    const std::vector<Case> cases = {
        {"server.ping", Json::array(), "null"},
        {"server.version", Json::array({"Electrum 4.5", "1.2"}), R"(["Tarvenix 0.6.0","1.4"])"},
        {"server.version", Json::array(), R"(["Tarvenix 0.6.0","1.4"])"},
        {"server.banner", Json::array(), R"("Welcome to Tarvenix's Electrum Server.")"},
        {"server.donation_address", Json::array(), R"("")"},
        {"server.add_peer", Json::array({Json::object()}), "true"},
        {"server.peers.subscribe", Json::array(), "[]"},
        {"mempool.get_fee_histogram", Json::array(), "[]"},
        {"blockchain.scripthash.get_mempool", Json::array({"00"}), "[]"},
        {"blockchain.estimatefee", Json::array({6}), "0.0001"},
        {"blockchain.relayfee", Json::array(), "1e-05"},
        {"server.features", Json::array(),
         nullptr},  // checked below
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.method);
        Json reply = c->request(k.method, k.params);
        // Comparing a std::string with a null const char* is undefined, so a row without an
        // expected text must skip the comparison.
        if (k.result) {
            EXPECT_EQ(dump(reply["result"]), k.result);
        }
    }
    // The comparison is on exact text, so the order of the keys counts as well as their values.
    // The genesis hash is the one part taken from the code under test's own chain parameters.
    EXPECT_EQ(dump(c->call("server.features")),
              R"({"genesis_hash":")" + genesis +
                  R"(","hash_function":"sha256","hosts":{"127.0.0.1":{"tcp_port":50001}},"protocol_max":"1.4",)"
                  R"("protocol_min":"1.4","pruning":null,"server_version":"Tarvenix 0.6.0"})");
}

// All lines go over one connection, so a row also shows that the errors before it did not close
// that connection.
TEST(ElectrumMethods, ReplyForms) {
    ServerHarness h;
    auto c = h.client();
    struct Case {
        std::string line;
        std::string reply;
    };
    // Two failures are told apart here. A well-formed request that cannot be carried out gets
    // -32000 under its own id, and inside a batch only its own entry fails. Input that is not a
    // request gets -32700 with a null id, and a batch holding one such element is answered by a
    // single error object instead of an array. The 200 nested brackets are balanced JSON, yet they
    // belong to the second group.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","method":"server.ping","id":7})", R"({"id":7,"jsonrpc":"2.0","result":null})"},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"server.ping\",\"id\":\"a\"}\r", R"({"id":"a","jsonrpc":"2.0","result":null})"},
        {R"({"jsonrpc":"2.0","method":"no.such.method","id":3})",
         R"({"error":{"code":-32000,"data":null,"message":"Internal JSON-RPC error."},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"blockchain.transaction.broadcast","params":[12],"id":4})",
         R"({"error":{"code":-32000,"data":null,"message":"Internal JSON-RPC error."},"id":4,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"blockchain.block.header","params":["x"],"id":5})",
         R"({"error":{"code":-32000,"data":null,"message":"Internal JSON-RPC error."},"id":5,"jsonrpc":"2.0"})"},
        {"[]", "[]"},
        {R"([{"jsonrpc":"2.0","method":"server.ping","id":1},{"jsonrpc":"2.0","method":"nope","id":2}])",
         R"([{"id":1,"jsonrpc":"2.0","result":null},)"
         R"({"error":{"code":-32000,"data":null,"message":"Internal JSON-RPC error."},"id":2,"jsonrpc":"2.0"}])"},
        // Not requests: unreadable, no id, params not an array, a batch with a non-request.
        {"{not json", R"({"error":{"code":-32700,"data":null,"message":"Parse error. Invalid JSON was received by the server."},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"server.ping"})",
         R"({"error":{"code":-32700,"data":null,"message":"Parse error. Invalid JSON was received by the server."},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"server.ping","params":{},"id":1})",
         R"({"error":{"code":-32700,"data":null,"message":"Parse error. Invalid JSON was received by the server."},"id":null,"jsonrpc":"2.0"})"},
        {R"([{"jsonrpc":"2.0","method":"server.ping","id":1},5])",
         R"({"error":{"code":-32700,"data":null,"message":"Parse error. Invalid JSON was received by the server."},"id":null,"jsonrpc":"2.0"})"},
        {std::string(200, '[') + std::string(200, ']'),
         R"({"error":{"code":-32700,"data":null,"message":"Parse error. Invalid JSON was received by the server."},"id":null,"jsonrpc":"2.0"})"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        // Each line sent must be matched by one line read; a row with an extra or missing reply
        // would shift the replies of the rows after it.
        c->send_line(k.line);
        // A closed connection gives an empty optional, which fails this comparison without being
        // dereferenced.
        EXPECT_EQ(c->read_line(), std::optional<std::string>(k.reply));
    }
}

// With 1000 headers mined on top of genesis, the valid heights are 0 to 1000. A header is 80
// bytes, so 160 hex characters.
TEST(ElectrumMethods, HeadersOverTheChainState) {
    HarnessOptions options;
    // One mebibyte lets the largest single reply through (1001 * 160 = 160,160 characters of hex)
    // but not the batch of eight at the end.
    options.server.max_batch_reply_bytes = 1 << 20;
    ServerHarness h(options);
    for (int i = 0; i < 1000; ++i) h.mine_header_only();
    auto c = h.client();

    // Heights 100 to 1000 inclusive are 901 headers, so the chain's end and not the requested 5000
    // sets the count.
    Json chunk = c->call("blockchain.block.headers", {100, 5000});
    EXPECT_EQ(chunk["count"], 901);
    EXPECT_EQ(chunk["max"], 2016);
    ASSERT_EQ(chunk["hex"].get<std::string>().size(), 901u * 160);
    EXPECT_EQ(chunk["hex"].get<std::string>().substr(0, 160), c->call("blockchain.block.header", {100}));
    // Offset 900 * 160 is where the last of the 901 headers starts, which is height 100 + 900 =
    // 1000.
    EXPECT_EQ(chunk["hex"].get<std::string>().substr(900 * 160), c->call("blockchain.block.header", {1000}));

    // Heights 995 to 1000 are six headers.
    EXPECT_EQ(dump(c->call("blockchain.block.headers", {995, 10})["count"]), "6");
    EXPECT_EQ(c->call("blockchain.block.headers", {10, 10})["count"], 10);
    // A range that starts past the tip is an empty success, unlike the single-header request
    // below, which fails for the same height.
    EXPECT_EQ(dump(c->call("blockchain.block.headers", {1001, 10})), R"({"count":0,"hex":"","max":2016})");
    // Start plus count would wrap around in 32 bits; the expected result is still an empty range.
    EXPECT_EQ(c->call("blockchain.block.headers", {4294967295u, 4294967295u})["count"], 0);

    const auto tip = h.builder().tip().serialize();
    EXPECT_EQ(c->call("blockchain.block.header", {1000}), to_hex(tip));
    EXPECT_TRUE(c->request("blockchain.block.header", {1001}).contains("error"));
    EXPECT_EQ(dump(c->call("blockchain.headers.subscribe")), R"({"height":1000,"hex":")" + to_hex(tip) + R"("})");

    // A batch whose answer would outgrow what a connection may hold drops that connection.
    Json batch = Json::array();
    // Each entry asks for 2016 headers and can get the 1001 that exist, so the eight answers hold
    // 8 * 160,160 = 1,281,280 characters of hex, above the 1,048,576 allowed.
    for (int i = 0; i < 8; ++i)
        batch.push_back({{"jsonrpc", "2.0"}, {"method", "blockchain.block.headers"}, {"params", {0, 2016}}, {"id", i}});
    c->send_line(batch.dump());
    EXPECT_TRUE(c->closed_by_server());
    // This needs a new client, because the first one's connection is gone; it shows that the
    // server itself goes on.
    EXPECT_EQ(h.client()->call("blockchain.block.headers", {0, 1})["count"], 1);
}

TEST(ElectrumMethods, LineBounds) {
    ServerHarness h;
    auto c = h.client();
    auto other = h.client();
    // Long but within the bound: answered.
    const std::string id(20'000, 'x');
    // The id is echoed, so this tests a long reply line as well as a long request line.
    c->send_line(R"({"jsonrpc":"2.0","method":"server.ping","id":")" + id + R"("})");
    EXPECT_EQ(c->read_line(), R"({"id":")" + id + R"(","jsonrpc":"2.0","result":null})");
    // Past the bound: that connection closes, the other goes on.
    c->send_raw(std::string(kMaxLineBytes + 1, ' '));
    // No newline was sent, so the server has to close on the number of bytes alone, without
    // waiting for the line to end.
    EXPECT_TRUE(c->closed_by_server());
    EXPECT_EQ(other->call("server.ping"), nullptr);
    // A line that is not UTF-8 also closes it.
    other->send_line("\xff\xfe");
    EXPECT_TRUE(other->closed_by_server());
    // Both earlier connections are closed by now, so a third one is needed to show that new
    // clients are still served.
    EXPECT_EQ(h.client()->call("server.ping"), nullptr);
}

TEST(ElectrumMethods, TlsClientsAndASilentOne) {
    HarnessOptions options;
    options.tls = true;
    ServerHarness h(options);
    // Never sends its ClientHello: must hold up no one.
    auto silent = ScriptedClient::silent(h.tls_port());
    // The silent client connected to this port first. If the accept loop waited for one handshake
    // before taking the next connection, this handshake would run into the client's time limit.
    auto tls = ScriptedClient::tls(h.tls_port());
    auto plain = h.client();
    EXPECT_EQ(dump(tls->call("server.version")), R"(["Tarvenix 0.6.0","1.4"])");
    // Each connection gets only its own replies, whichever listener it came through.
    tls->send_line(R"({"jsonrpc":"2.0","method":"server.ping","id":1})");
    // Both requests carry id 1, so only the differing results can reveal a reply sent to the wrong
    // connection.
    plain->send_line(R"({"jsonrpc":"2.0","method":"server.banner","id":1})");
    EXPECT_EQ(tls->read_line(), R"({"id":1,"jsonrpc":"2.0","result":null})");
    EXPECT_EQ(plain->read_line(), R"({"id":1,"jsonrpc":"2.0","result":"Welcome to Tarvenix's Electrum Server."})");
}

}  // namespace
}  // namespace tarvenix::electrum::test
