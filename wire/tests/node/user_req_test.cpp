// User requests on the node's own tables: answered from its state, passed to a peer and
// answered when the peer's message arrives, or swept when it never does.
#include <gtest/gtest.h>

#include "node_test_support.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using Kind = PeerConnectionKind::Kind;

// Only the first byte is set, so the same number gives the same hash in a request and in its
// answer, and different numbers give different hashes.
bitcoin::uint256 hash_of(std::uint8_t n) {
    bitcoin::uint256 h;
    h.bytes[0] = n;
    return h;
}

// The test's end of one request. The node holds the matching sender, so dropping it is how the
// node fails a caller without sending a reply.
struct Call {
    rt::OneshotReceiver<NodeResponse> answer;
    // The reply, or nullopt once the node dropped the sender (the caller's "channel closed").
    std::optional<NodeResponse> result() { return answer.blocking_receive(); }
};

// Hands the node the sending half and keeps the receiving half, so a test can drive peers, clock
// and sweeps between asking and looking at the outcome. The call is made on the test's own thread,
// which is why tests can drain a peer's queue straight after it.
Call post(NodeCore& node, UserRequest request) {
    auto [sender, receiver] = rt::oneshot<NodeResponse>();
    node.perform_user_request(std::move(request), std::move(sender));
    return Call{std::move(receiver)};
}

// Takes the one value out of the channel, so it is used once for each Call. It checks with EXPECT
// because gtest's ASSERT macros need a function returning void. A reply of another kind makes
// std::get throw, which also fails the test.
template <class R>
R reply_of(Call& call) {
    auto r = call.result();
    EXPECT_TRUE(r);
    EXPECT_TRUE(r && std::holds_alternative<R>(*r));
    return std::get<R>(*r);
}

class UserRequestTest : public ::testing::Test {
protected:
    // Declared before node, because node is a reference initialised from h.core() and members are
    // built in order of declaration.
    EngineHarness<> h;
    NodeCore& node = h.core();
};

TEST_F(UserRequestTest, EqualConcurrentRequestsAreAllAnswered) {
    TestPeer p = add_peer(node, PeerConnectionKind::regular(0));
    Call first = post(node, user_request::Block{hash_of(1)});
    Call second = post(node, user_request::Block{hash_of(1)});
    // The second caller joins the request already in flight: two calls, one GetBlock on the wire.
    EXPECT_EQ(p.count<node_request::GetBlock>(p.drain()), 1u);
    bitcoin::Block block;
    block.header.nonce = 7;
    // True means that somebody was waiting for this hash. One arriving block serves both callers.
    EXPECT_TRUE(node.answer_user_block(hash_of(1), block));
    EXPECT_EQ(reply_of<node_response::Block>(first).block, block);
    EXPECT_EQ(reply_of<node_response::Block>(second).block, block);
    // The first answer removed the waiting entry, so the same block now finds no caller and the
    // result is false.
    EXPECT_FALSE(node.answer_user_block(hash_of(1), block));
}

TEST_F(UserRequestTest, UnansweredRequestIsAskedOfAnotherPeerOnceThenFails) {
    // The two peers differ only in the last argument, and the request is expected at the one with
    // 1.0. That fixes which peer stays silent and which is left for the second attempt.
    TestPeer silent = add_peer(node, PeerConnectionKind::regular(0), kPeerServices, 1.0);
    TestPeer other = add_peer(node, PeerConnectionKind::regular(0), kPeerServices, 1e9);
    Call call = post(node, user_request::GetTransaction{hash_of(2)});
    ASSERT_EQ(silent.count<node_request::GetTransaction>(silent.drain()), 1u);

    // 121 s is one second past the age at which a request is still kept (see the next test). The
    // sweep then passes the request on instead of failing it, so the caller's channel must still
    // be empty.
    h.clock.advance(121s);
    node.check_for_timeout();
    EXPECT_EQ(other.count<node_request::GetTransaction>(other.drain()), 1u);
    EXPECT_FALSE(call.answer.try_receive());
    // The second attempt has to expire by itself too. Its sweep has no further retry: the entry
    // goes, the sender goes with it, and result() returns nullopt instead of blocking.
    h.clock.advance(121s);
    node.check_for_timeout();
    EXPECT_TRUE(node.inflight_user_requests.empty());
    EXPECT_FALSE(call.result());
}

TEST_F(UserRequestTest, UnansweredRequestWithNobodyElseFailsAtTheSweep) {
    TestPeer only = add_peer(node, PeerConnectionKind::regular(0));
    Call call = post(node, user_request::Block{hash_of(3)});
    ASSERT_EQ(node.inflight_user_requests.size(), 1u);
    // Checks both sides of the limit. At an age of exactly 120 s the sweep keeps the request; one
    // second later, at 121 s, it drops it, since there is no other peer to ask.
    h.clock.advance(120s);
    node.check_for_timeout();
    EXPECT_EQ(node.inflight_user_requests.size(), 1u);
    h.clock.advance(1s);
    node.check_for_timeout();
    EXPECT_FALSE(call.result());
}

TEST_F(UserRequestTest, NoMeasuredPeerOrTooManyOutstandingRequestsFailTheCaller) {
    // No peer has been added yet, so the block request has nowhere to go and the sender is dropped
    // at once. Otherwise result() would block here.
    Call nobody = post(node, user_request::Block{hash_of(4)});
    EXPECT_FALSE(nobody.result());
    // Fills the table with 1000 distinct keys. The index is spread over two bytes because one byte
    // would give only 256 different hashes: i = 999 becomes 0xe7, 0x03.
    for (std::uint32_t i = 0; i < 1000; ++i) {
        bitcoin::uint256 hash;
        hash.bytes[0] = static_cast<std::uint8_t>(i);
        hash.bytes[1] = static_cast<std::uint8_t>(i >> 8);
        node.inflight[InflightRequests::blocks(hash)] = InflightEntry{0, node.now()};
    }
    // ConnectionCount needs no peer when it is answered, yet it fails here too: the limit on
    // outstanding requests also covers requests served from the node's own state.
    Call count = post(node, user_request::ConnectionCount{});
    EXPECT_FALSE(count.result());
}

TEST_F(UserRequestTest, PeerMessagesAnswerWaitingCallers) {
    TestPeer p = add_peer(node, PeerConnectionKind::regular(0), kPeerServices | 0x40);
    Call block = post(node, user_request::Block{hash_of(5)});
    Call tx = post(node, user_request::GetTransaction{hash_of(6)});
    Call headers = post(node, user_request::FilterHeaders{hash_of(7), 3});
    Call proof = post(node, user_request::UtreexoProof{hash_of(8)});
    const auto seen = p.drain();
    // Four requests of different kinds share nothing, so each one becomes its own message to the
    // peer.
    EXPECT_EQ(seen.size(), 4u);

    // NotFound is an answer, not a failure: the caller gets a reply whose block is empty, whereas
    // a dropped sender would give no reply at all.
    ASSERT_TRUE(node.handle_peer_msg_common(p.id, peer_message::NotFound{{kInvWitnessBlock, hash_of(5)}}, node.now()));
    EXPECT_FALSE(reply_of<node_response::Block>(block).block);
    ASSERT_TRUE(node.handle_peer_msg_common(p.id, peer_message::NotFound{{kInvWitnessTx, hash_of(6)}}, node.now()));
    EXPECT_FALSE(reply_of<node_response::GetTransaction>(tx).tx);
    // The answer finds its caller by hash_of(7), the hash that was asked for. The reply passes on
    // only the list of filter hashes.
    CFHeaders answer{0, hash_of(7), {}, {hash_of(9)}};
    ASSERT_TRUE(node.handle_peer_msg_common(p.id, peer_message::FilterHeaders{answer}, node.now()));
    EXPECT_EQ(reply_of<node_response::FilterHeaders>(headers).filter_hashes, std::vector{hash_of(9)});
    // The proof is given straight to answer_user_proof, which matches it by the block hash in its
    // last field, hash_of(8). The caller receives the targets 4 and 5 as an accumulator proof.
    UtreexoProof arrived{{}, {4, 5}, {}, hash_of(8)};
    EXPECT_TRUE(node.answer_user_proof(arrived));
    EXPECT_EQ(reply_of<node_response::UtreexoProof>(proof).proof, (accumulator::Proof{{4, 5}, {}}));
    // Answers that were waited for cost nothing.
    EXPECT_EQ(node.peers.at(p.id).banscore, 0u);
}

TEST_F(UserRequestTest, PeerListingHoldsAcceptedPeersInReadyOrder) {
    // Four peers are added, but the feeler and the extra one must not be listed, which leaves this
    // one and the regular one. Its services, 0x409, are printed as 16 hex digits padded with
    // zeros.
    TestPeer second = add_peer(node, PeerConnectionKind::of(Kind::Manual), 0x409);
    add_peer(node, PeerConnectionKind::of(Kind::Feeler));
    add_peer(node, PeerConnectionKind::of(Kind::Extra));
    TestPeer third = add_peer(node, PeerConnectionKind::regular(0));
    Call call = post(node, user_request::GetPeerInfo{});
    const auto peers = reply_of<node_response::GetPeerInfo>(call).peers;
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].id, second.id);
    EXPECT_EQ(peers[0].services, "0000000000000409");
    EXPECT_EQ(peers[0].services_names, common::service_flags_strings(0x409));
    EXPECT_EQ(peers[0].kind.kind, Kind::Manual);
    EXPECT_EQ(peers[0].state, PeerStatus::Ready);
    EXPECT_EQ(peers[0].user_agent, "/test:1/");
    EXPECT_EQ(peers[0].initial_height, 5u);
    EXPECT_EQ(peers[1].id, third.id);
    // The count follows the same rule as the listing: 2, although four peers are connected.
    Call count = post(node, user_request::ConnectionCount{});
    EXPECT_EQ(reply_of<node_response::ConnectionCount>(count).count, 2u);
}

TEST_F(UserRequestTest, AddedPeersOneTriesAndDisconnects) {
    TestPeer current = add_peer(node, PeerConnectionKind::regular(0));
    const BitcoinSocketAddr fresh = routable(900).address;
    // Read back from the node's own table, so that the rows below name exactly the address under
    // which the peer is held.
    const BitcoinSocketAddr connected = node.peers.at(current.id).address.address;

    struct Row {
        UserRequest request;
        bool expected;
    };
    // The rows run in order on one node and lean on each other: the second Add fails because of
    // the first, the second Remove because of the first, and the Onetry to the connected address
    // must come before that peer is disconnected.
    const Row rows[] = {
        {user_request::Add{fresh, false}, true},
        {user_request::Add{fresh, true}, false},  // already added
        {user_request::Remove{fresh}, true},
        {user_request::Remove{fresh}, false},
        {user_request::Onetry{connected, false}, false},  // a current peer
        {user_request::Onetry{routable(901).address, true}, true},
        {user_request::Disconnect{routable(902).address}, false},
        {user_request::Disconnect{connected}, true},
        {user_request::Ping{}, true},
    };
    for (const Row& row : rows) {
        Call call = post(node, row.request);
        auto r = call.result();
        ASSERT_TRUE(r);
        // Picks the ok member out of whichever reply kind came back. A reply without one counts as
        // false, so it fails a row that expects true.
        const bool ok = std::visit(
            [](const auto& reply) {
                if constexpr (requires { reply.ok; }) return reply.ok;
                return false;
            },
            *r);
        // The rows carry no names, so a failure prints the position of the request's type in the
        // variant.
        EXPECT_EQ(ok, row.expected) << row.request.index();
    }
    // The added peer was dialled as Manual and stays after its removal; the one-try peer too.
    std::size_t manual = 0;
    for (const auto& [id, view] : node.peers) manual += view.kind.kind == Kind::Manual;
    EXPECT_EQ(manual, 2u);
    EXPECT_TRUE(node.added_peers.empty());
    EXPECT_EQ(current.count<node_request::Shutdown>(current.drain()), 1u);
}

// Refuses every transaction with a fixed error, so the rejection path can be tested without
// building a transaction that is really invalid.
class Rejecting : public tarvenix::testing::MapMempool {
public:
    Result<void, domain::MempoolError> accept_to_mempool(const bitcoin::Transaction&) override {
        return fail(domain::MempoolError(domain::MempoolError::Kind::DuplicatedInputs));
    }
};

TEST(UserRequestBroadcast, RejectionIsTheReplyAndAcceptanceIsAnnounced) {
    bitcoin::Transaction tx;
    tx.outputs.push_back({1, bitcoin::Script{0x51}});
    {
        // The rejecting pool needs a harness of its own. The inner scope destroys it before the
        // accepting one is built.
        EngineHarness<> h(regtest_config(), {}, std::make_unique<Rejecting>());
        TestPeer p = add_peer(h.core(), PeerConnectionKind::regular(0));
        Call call = post(h.core(), user_request::BroadcastTransaction{tx});
        const auto result = reply_of<node_response::BroadcastTransaction>(call).result;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), domain::MempoolError::Kind::DuplicatedInputs);
        // A refused transaction must not be announced to anyone.
        EXPECT_TRUE(p.drain().empty());
    }
    EngineHarness<> h;
    TestPeer regular = add_peer(h.core(), PeerConnectionKind::regular(0));
    TestPeer extra = add_peer(h.core(), PeerConnectionKind::of(Kind::Extra));
    Call call = post(h.core(), user_request::BroadcastTransaction{tx});
    // On success the reply is the transaction's id, and the announcement goes to the regular peer
    // but not to the extra one.
    EXPECT_EQ(*reply_of<node_response::BroadcastTransaction>(call).result, tx.txid());
    EXPECT_EQ(regular.count<node_request::BroadcastTransaction>(regular.drain()), 1u);
    EXPECT_TRUE(extra.drain().empty());
}

TEST_F(UserRequestTest, StateRepliesNeedNoPeer) {
    Call config = post(node, user_request::NodeConfig{});
    EXPECT_EQ(reply_of<node_response::NodeConfig>(config).config.network, bitcoin::Network::Regtest);
    // Compared with what the address manager itself reports, so the test depends on no particular
    // numbers.
    Call info = post(node, user_request::AddrManInfo{});
    EXPECT_EQ(reply_of<node_response::AddrManInfo>(info).counts, node.address_man.get_connection_stats());
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
