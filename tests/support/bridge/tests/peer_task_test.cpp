// The node's peer task against bridge personas: handshakes in both transports, directly and
// through the onion-mapping proxy, and what it fetches decodes into the generated values.
#include <gtest/gtest.h>

#include "bridge/bridge.hpp"
#include "bridge/filters.hpp"
#include "peer_task.hpp"
#include "test_chain.hpp"

namespace tarvenix::bridge {
namespace {

namespace nr = wire::node_request;
namespace pm = wire::peer_message;
using testing::PeerTask;
using wire::TransportProtocol;

// The same arguments are used throughout this file, so the personas and the expected values are
// built from the same chain.
std::shared_ptr<const Chain> shared_chain() { return testing::test_chain(21, 4, 125); }

PersonaOptions options(TransportMode mode, std::string name = "bridge") {
    PersonaOptions o;
    o.name = std::move(name);
    o.transport = mode;
    return o;
}

// A block that spends something, so its proof has targets, hashes and leaf data.
std::uint32_t spending_height(const Chain& chain) {
    // Searches from the tip downwards and leaves out genesis, so 0 is free to mean that no such
    // block exists.
    for (std::uint32_t h = chain.height(); h > 0; --h)
        if (!chain.at(h).leaf_data.empty() && !chain.at(h).proof.hashes.empty()) return h;
    return 0;
}

// Goes through every kind of request once on a fresh connection and compares each answer with the
// chain record. The block chosen spends something, because an empty proof would make several of
// the comparisons trivial. A failed assertion leaves only this function, not the test that called
// it.
void fetch_and_check(PeerTask& peer, const Chain& chain, TransportProtocol expected) {
    // The transport is checked first, since nothing after it can work if the connection failed.
    ASSERT_EQ(peer.connected(), expected);
    const auto ready = peer.wait_for<pm::PeerReady>();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->services, kBridgeServices);
    EXPECT_EQ(ready->height, chain.height());
    EXPECT_EQ(ready->transport, expected);

    // The locator holds only the genesis hash, so the answer starts at height 1 and has one header
    // per height up to the tip.
    peer.request(nr::GetHeaders{{chain.at(0).hash}});
    const auto headers = peer.wait_for<pm::Headers>();
    ASSERT_TRUE(headers);
    ASSERT_EQ(headers->headers.size(), chain.height());
    for (std::uint32_t h = 1; h <= chain.height(); ++h) EXPECT_EQ(headers->headers[h - 1], chain.at(h).block.header);

    const std::uint32_t h = spending_height(chain);
    ASSERT_GT(h, 0u);
    const BlockRecord& r = chain.at(h);
    peer.request(nr::GetBlock{{r.hash}, false});
    const auto block = peer.wait_for<pm::Block>();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->block, r.block);

    peer.request(nr::GetBlockProof{r.hash, {}, {}});
    const auto proof = peer.wait_for<pm::UtreexoProofMsg>();
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->proof.block_hash, r.hash);
    EXPECT_EQ(proof->proof.targets, r.proof.targets);
    EXPECT_EQ(proof->proof.hashes, r.proof.hashes);
    EXPECT_EQ(proof->proof.leaf_data, r.leaf_data);

    peer.request(nr::GetUtreexoState{r.hash, h});
    const auto state = peer.wait_for<pm::UtreexoState>();
    ASSERT_TRUE(state);
    // Eight bytes of leaf count, then one 32-byte root for each bit set in it. With 11 leaves,
    // binary 1011, that is 8 + 3 * 32 = 104 bytes.
    ASSERT_EQ(state->state.size(), 8u + 32 * static_cast<std::size_t>(__builtin_popcountll(r.leaves)));
    std::uint64_t leaves = 0;
    // Reads the count from its highest byte, number 7, down to the lowest: bytes 05 01 followed by
    // zeros give 0x0105, which is 261.
    for (int i = 7; i >= 0; --i) leaves = (leaves << 8) | state->state[static_cast<std::size_t>(i)];
    EXPECT_EQ(leaves, r.leaves);

    peer.request(nr::GetFilter{r.hash, h});
    const auto filter = peer.wait_for<pm::BlockFilter>();
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->block_hash, r.hash);
    EXPECT_EQ(filter->filter, r.filter);

    // From h - 1 up to the block at h makes two filter hashes, and the header they build on is the
    // one at h - 2. A block that spends something lies far enough above genesis for that height to
    // exist.
    peer.request(nr::GetFilterHeaders{r.hash, h - 1});
    const auto cfheaders = peer.wait_for<pm::FilterHeaders>();
    ASSERT_TRUE(cfheaders);
    EXPECT_EQ(cfheaders->headers.previous_filter_header, chain.at(h - 2).filter_header);
    ASSERT_EQ(cfheaders->headers.filter_hashes.size(), 2u);
    EXPECT_EQ(cfheaders->headers.filter_hashes[1], filter_hash(r.filter));
}

// One row of the transport table: how the persona is set up, how the node connects, and the
// protocol both should end up with.
struct TransportCase {
    const char* name;
    TransportMode persona;
    // True makes the node speak v1 from the start, without trying v2 first.
    bool force_v1;
    TransportProtocol expected;
};

class BridgeTransport : public ::testing::TestWithParam<TransportCase> {};

TEST_P(BridgeTransport, PeerTaskHandshakesAndFetches) {
    const auto& c = GetParam();
    // Declared before the peer, so the peer is shut down first and the persona is still there
    // while it closes.
    Persona persona(shared_chain(), options(c.persona, c.name));
    const std::uint16_t port = persona.port();
    PeerTask peer(c.force_v1 ? testing::Connect([port] {
        // A single attempt with the v1 flag set, unlike connect, which may make a second one as a
        // fallback.
        return wire::try_connection(wire::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                                    bitcoin::Network::Regtest, true);
    })
                             : testing::direct(port));
    fetch_and_check(peer, *shared_chain(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BridgeTransport,
    ::testing::Values(TransportCase{"v1_only_after_fallback", TransportMode::V1, false, TransportProtocol::V1},
                      TransportCase{"v2_only", TransportMode::V2, false, TransportProtocol::V2},
                      TransportCase{"either_as_v2", TransportMode::Either, false, TransportProtocol::V2},
                      TransportCase{"either_as_v1", TransportMode::Either, true, TransportProtocol::V1}),
    [](const auto& info) { return std::string(info.param.name); });

// The two refusals show up at different stages: the first connection never comes about, while the
// second is made and then closed by the persona.
TEST(BridgeTransport, EachModeRefusesTheOtherFraming) {
    // A v1-only persona is not reached without the fallback.
    Persona plain(shared_chain(), options(TransportMode::V1));
    PeerTask refused(testing::direct(plain.port(), false));
    // With the fallback off, the failed v2 attempt is final and no protocol is reported.
    EXPECT_EQ(refused.connected(), std::nullopt);
    // A v2-only persona closes on a plain "version".
    Persona encrypted(shared_chain(), options(TransportMode::V2));
    const std::uint16_t port = encrypted.port();
    PeerTask forced([port] {
        return wire::try_connection(wire::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                                    bitcoin::Network::Regtest, true);
    });
    // A v1 connection has no transport handshake, so it counts as made once TCP is up. The refusal
    // comes later, as a disconnect before the peer is ready.
    ASSERT_EQ(forced.connected(), TransportProtocol::V1);
    EXPECT_TRUE(forced.wait_for<pm::Disconnected>());
    EXPECT_EQ(forced.count_of<pm::PeerReady>(), 0u);
}

// The persona logs and the proxy's list of requests are counted at the end, so the number and
// order of connections in this test matter to the checks.
TEST(BridgeProxy, OnionNamesReachTheirPersonas) {
    Bridge bridge;
    Persona& a = bridge.add(shared_chain(), options(TransportMode::V2, "alice"));
    Persona& b = bridge.add(shared_chain(), options(TransportMode::V1, "bob"));
    SocksProxy& proxy = bridge.proxy();
    const wire::tcp::endpoint proxy_at(boost::asio::ip::address_v4::loopback(), proxy.port());
    // Makes a connect function for an onion name. The target is captured by value, because the
    // coroutine uses it after this call has returned.
    const auto through = [&](const std::string& onion) {
        const auto address = wire::parse_address(onion + ":18444", bitcoin::Network::Regtest);
        EXPECT_TRUE(address) << onion;
        return testing::Connect([proxy_at, target = wire::LocalAddress{.address = *address}] {
            return wire::connect_proxy(proxy_at, target, bitcoin::Network::Regtest, true);
        });
    };
    {
        // The scope ends this connection before the next persona is tried.
        PeerTask peer(through(a.onion_name()));
        fetch_and_check(peer, *shared_chain(), TransportProtocol::V2);
    }
    {
        PeerTask peer(through(b.onion_name()));
        fetch_and_check(peer, *shared_chain(), TransportProtocol::V1);
    }
    // The persona logs "@accept" once per incoming connection. It speaks v2, so the first attempt
    // succeeded and no second one was needed.
    EXPECT_EQ(a.log().count(Direction::In, "@accept"), 1u);
    // The v1 persona was reached on the second tunnel, after the encrypted attempt.
    EXPECT_EQ(b.log().count(Direction::In, "@accept"), 2u);
    const auto asked = proxy.requests();
    // The fallback opens a new tunnel, so the proxy is asked for the same name and port a second
    // time.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), b.onion_name() + ":18444"), 2);
    // A name the proxy does not know fails the connection.
    Persona unknown(shared_chain(), options(TransportMode::V2, "carol"));
    {
        // This persona was made outside the bridge and never added to it, so its onion name has no
        // mapping in the proxy although the persona itself is running.
        PeerTask peer(through(unknown.onion_name()));
        EXPECT_EQ(peer.connected(), std::nullopt);
    }
    // Proves that the failure came from the proxy and not from the persona turning the connection
    // away.
    EXPECT_EQ(unknown.log().count(Direction::In, "@accept"), 0u);
    // An IPv4 target is forwarded as it is.
    PeerTask direct([&] {
        // The destination is an address with the persona's real port instead of an onion name, and
        // with the v1 flag off the connection has to come up as v2.
        return wire::try_proxy_connection(proxy_at, wire::Socks5Destination{boost::asio::ip::address_v4::loopback(), a.port()},
                                          bitcoin::Network::Regtest, false);
    });
    EXPECT_EQ(direct.connected(), TransportProtocol::V2);
    EXPECT_TRUE(direct.wait_for<pm::PeerReady>());
}

TEST(BridgePersona, ServesItsOwnBranch) {
    const Chain& main = *shared_chain();
    // Shares the blocks up to height 110 with the main chain and adds 30 of its own, so its tip is
    // at 140.
    auto branch = std::make_shared<Chain>(main.fork(110, 30));
    Persona persona(branch, PersonaOptions{});
    PeerTask peer(testing::direct(persona.port()));
    const auto ready = peer.wait_for<pm::PeerReady>();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->height, 140u);
    // Asked with the main chain's locator, it answers from the last block both share.
    peer.request(nr::GetHeaders{main.locator(main.height())});
    const auto headers = peer.wait_for<pm::Headers>();
    ASSERT_TRUE(headers);
    // Heights 111 to 140 make 30 headers. Had the persona fallen back to genesis there would be
    // 140, and the first would not build on block 110.
    ASSERT_EQ(headers->headers.size(), 30u);
    EXPECT_EQ(headers->headers.front().prev_blockhash, main.at(110).hash);
    EXPECT_EQ(headers->headers.back().hash(), branch->tip().hash);
    // Blocks of the other branch are not found.
    peer.request(nr::GetBlock{{main.at(115).hash}, false});
    const auto missing = peer.wait_for<pm::NotFound>();
    ASSERT_TRUE(missing);
    // Height 115 exists on both branches with different hashes, so a lookup by height instead of
    // by hash would show here.
    EXPECT_EQ(missing->item.hash, main.at(115).hash);
}

// One connection is used for the whole test and the persona's log keeps growing, so the counts
// awaited further down depend on the messages sent earlier.
TEST(BridgePersona, AnswersAddressesTransactionsAndPushes) {
    Persona other(shared_chain(), options(TransportMode::V2, "other"));
    PersonaOptions gossip;
    // One plain IPv4 entry, network id 1 in BIP155, and one onion entry taken from another
    // persona.
    gossip.addresses = {{0, 0x1009, 1, {10, 4, 5, 6}, 18444}, other.onion_entry(18444)};
    Persona persona(shared_chain(), gossip);
    PeerTask peer(testing::direct(persona.port()));
    ASSERT_TRUE(peer.wait_for<pm::PeerReady>());

    peer.request(nr::GetAddresses{});
    const auto addr = peer.wait_for<pm::Addr>();
    ASSERT_TRUE(addr);
    ASSERT_EQ(addr->entries.size(), 2u);
    EXPECT_EQ(addr->entries[0].address, (Bytes{10, 4, 5, 6}));
    EXPECT_EQ(addr->entries[0].port, 18444);
    // The entry was set up with 0 in its first field, so a time above zero was filled in when it
    // was sent.
    EXPECT_GT(addr->entries[0].time, 0u);
    // The onion entry names the other persona, as the proxy maps it.
    const auto onion = wire::AddrV2::from_bip155(addr->entries[1].network_id, addr->entries[1].address);
    ASSERT_TRUE(onion);
    const wire::BitcoinSocketAddr gossiped{*onion, addr->entries[1].port};
    EXPECT_EQ(gossiped.to_string(), other.onion_name() + ":18444");

    // Transaction 0 is the coinbase; a block that spends something has at least one more after it.
    const auto& tx = shared_chain()->at(spending_height(*shared_chain())).block.txdata[1];
    peer.request(nr::GetTransaction{tx.txid()});
    const auto got = peer.wait_for<pm::Transaction>();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->tx.txid(), tx.txid());

    // Pushes the headers above the given height: with the tip at 125 it starts from 122 and sends
    // 123, 124 and 125.
    persona.push_headers(shared_chain()->height() - 3);
    const auto pushed = peer.wait_for<pm::Headers>();
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->headers.size(), 3u);
    const std::vector<bitcoin::uint256> tip = {shared_chain()->tip().hash};
    persona.push_block_inv(tip);
    // The node reports a block announcement as NewBlock, with the hash only; the block itself is
    // not fetched here.
    const auto announced = peer.wait_for<pm::NewBlock>();
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->hash, tip[0]);

    // A transaction it announces is served to getdata.
    bitcoin::Transaction extra = tx;
    // A different lock time gives a different transaction id, so the persona cannot find this one
    // in its chain and has to serve it from what it announced.
    extra.lock_time = 77;
    persona.announce_transaction(extra);
    // The block announcement above was the first outgoing "inv", so the second is awaited before
    // the transaction is asked for.
    ASSERT_TRUE(persona.log().wait_for(Direction::Out, "inv", std::chrono::seconds(10), 2));
    peer.request(nr::GetTransaction{extra.txid()});
    const auto fetched = peer.wait_for<pm::Transaction>();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->tx.txid(), extra.txid());

    // A broadcast is fetched back with getdata (the test node's mempool has nothing to give).
    peer.request(nr::BroadcastTransaction{tx.txid()});
    EXPECT_TRUE(persona.log().wait_for(Direction::In, "inv"));
    EXPECT_EQ(persona.log().count(Direction::Out, "getdata"), 0u);  // a transaction of its own chain
    bitcoin::uint256 unknown;
    // No transaction of the chain has this id, so the persona does not know it and has to ask for
    // it.
    unknown.bytes[0] = 0x42;
    peer.request(nr::BroadcastTransaction{unknown});
    EXPECT_TRUE(persona.log().wait_for(Direction::Out, "getdata"));
}

}  // namespace
}  // namespace tarvenix::bridge
