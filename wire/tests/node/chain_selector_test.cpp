// The chain selector on the node's own tables: when header fetching starts, headers batches
// with a bad header, pokes nobody answers, accumulator-state answers and the nested waits.
#include <gtest/gtest.h>

#include "bridge/codec.hpp"
#include "phase_test_support.hpp"
#include "test_chain.hpp"
#include "wire/p2p_wire/node/chain_selector_ctx.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using Kind = PeerConnectionKind::Kind;
using Tag = ChainSelectorState::Tag;
using Harness = EngineHarness<ContextKind::ChainSelector>;

PeerConnectionKind regular() { return PeerConnectionKind::regular(0); }

// The order of members matters: the selector shares the harness's chain state and node refers to
// its core, so h has to be built first.
struct SelectorTest : ::testing::Test {
    explicit SelectorTest(UtreexoNodeConfig config = regtest_config()) : h(config), selector(h.chain_state, 10ms) {}
    Harness h;
    ChainSelector selector;
    NodeCore& node = h.core();
};

TEST(ChainSelectorStart, RegtestStartsWithOnePeerOtherNetworksWaitForTen) {
    struct Row {
        bitcoin::Network network;
        int peers;
        Tag expected;
    };
    // Nine and ten peers sit on either side of the threshold for Signet, while Regtest gets by
    // with one.
    const Row rows[] = {{bitcoin::Network::Regtest, 1, Tag::FetchingHeaders},
                        {bitcoin::Network::Signet, 9, Tag::AwaitingPeers},
                        {bitcoin::Network::Signet, 10, Tag::FetchingHeaders}};
    for (const Row& row : rows) {
        UtreexoNodeConfig config = regtest_config();
        config.network = row.network;
        Harness h(config);
        ChainSelector selector(h.chain_state, 10ms);
        std::vector<TestPeer> peers;
        for (int i = 0; i < row.peers; ++i) peers.push_back(add_peer(h.core(), regular()));
        EXPECT_EQ(tick(h, selector), rt::LoopControl::Continue);
        EXPECT_EQ(selector.state().tag, row.expected) << row.peers;
        // Counted over all peers: when fetching starts, a single peer is asked for headers, even
        // with ten connected, and while the selector still waits nobody is asked.
        std::size_t asked = 0;
        for (TestPeer& p : peers) asked += p.count<node_request::GetHeaders>(p.drain());
        EXPECT_EQ(asked, row.expected == Tag::FetchingHeaders ? 1u : 0u);
    }
}

// A batch is taken header by header up to the first bad one. What came before it is kept even
// though the sender is banned.
TEST_F(SelectorTest, BatchWithAnInvalidFifthHeaderBansTheSenderAndKeepsTheFourBefore) {
    const auto chain = bridge::testing::test_chain(5, 0, 2000);
    TestPeer p = add_peer(node, regular());
    std::vector<bitcoin::BlockHeader> batch;
    for (std::uint32_t height = 1; height <= 2000; ++height) batch.push_back(chain->at(height).block.header);
    // Index 4 is the header at height 5, as the batch starts at height 1. Its difficulty field no
    // longer matches what the chain requires, while heights 1 to 4 are untouched, so the best
    // height must end at 4.
    batch[4].bits ^= 1;
    deliver(h, selector, p.id, peer_message::Headers{batch});
    EXPECT_EQ(h.chain_state->get_best_block().first, 4u);
    EXPECT_EQ(node.peers.at(p.id).state, PeerStatus::Banned);
    // The ban has to reach the address manager as well as the peer table, since the address
    // outlives the connection.
    EXPECT_EQ(node.address_man.find(p.address_id)->state.kind(), AddressState::Kind::Banned);
    EXPECT_GE(p.count<node_request::Shutdown>(p.drain()), 1u);
}

TEST_F(SelectorTest, HeavierForkWinsWhateverTheOrderAndALighterOneIsIgnored) {
    // Short branches: the harness's store has room for 16 side-chain headers.
    const auto base = bridge::testing::test_chain(3, 0, 150);
    // Leaves the base after height 145 and adds 8 blocks, ending at 153 against the base's 150.
    // The lighter fork leaves after 147 and adds 2, ending at 149, so it never overtakes.
    const auto heavier = base->fork(145, 8, 1);
    const auto lighter = base->fork(147, 2, 2);
    const auto headers_of = [](const bridge::Chain& chain, std::uint32_t from) {
        std::vector<bitcoin::BlockHeader> out;
        for (std::uint32_t height = from; height <= chain.height(); ++height) out.push_back(chain.at(height).block.header);
        return out;
    };
    TestPeer a = add_peer(node, regular());
    TestPeer b = add_peer(node, regular());
    TestPeer c = add_peer(node, regular());
    deliver(h, selector, a.id, peer_message::Headers{headers_of(*base, 1)});
    deliver(h, selector, c.id, peer_message::Headers{headers_of(lighter, 148)});
    EXPECT_EQ(h.chain_state->get_best_block().second, base->tip().hash);
    // The heavier branch arrives after both others and must still take over. The two deliveries
    // after it repeat known headers of the losing branches and must not move the best block back.
    deliver(h, selector, b.id, peer_message::Headers{headers_of(heavier, 146)});
    deliver(h, selector, c.id, peer_message::Headers{headers_of(lighter, 148)});
    deliver(h, selector, a.id, peer_message::Headers{headers_of(*base, 146)});
    EXPECT_EQ(h.chain_state->get_best_block().second, heavier.tip().hash);
    // Sending a losing branch, or repeating known headers, is not misbehaviour: each peer stays
    // ready.
    for (const TestPeer* p : {&a, &b, &c}) EXPECT_EQ(node.peers.at(p->id).state, PeerStatus::Ready);
    // Each batch with a new header asks for more from the branch it ended on; a repeated one
    // asks nothing.
    std::size_t asked = 0;
    for (TestPeer* p : {&a, &b, &c}) asked += p->count<node_request::GetHeaders>(p->drain());
    EXPECT_EQ(asked, 3u);
}

// A peer that sticks to a losing branch never sends an empty batch, so a batch without new headers
// has to count as its final answer, or the comparison of tips would wait for it.
TEST_F(SelectorTest, PeerOnALighterBranchRepeatingItsKnownHeadersCountsAsDone) {
    const auto base = bridge::testing::test_chain(3, 0, 150);
    const auto lighter = base->fork(147, 2, 2);
    std::vector<bitcoin::BlockHeader> mine, theirs;
    for (std::uint32_t height = 1; height <= 150; ++height) mine.push_back(base->at(height).block.header);
    for (std::uint32_t height = 148; height <= 149; ++height) theirs.push_back(lighter.at(height).block.header);
    TestPeer a = add_peer(node, regular());
    TestPeer c = add_peer(node, regular());
    // Takes the selector out of waiting for peers, so that the batches below arrive while it is
    // fetching headers.
    ASSERT_EQ(tick(h, selector), rt::LoopControl::Continue);
    deliver(h, selector, a.id, peer_message::Headers{mine});
    deliver(h, selector, c.id, peer_message::Headers{theirs});
    // The empty batch says that this peer has nothing more, which ends fetching and starts the
    // comparison of tips. It need not answer again: the other peer's reply alone finishes the
    // phase below.
    deliver(h, selector, a.id, peer_message::Headers{});
    ASSERT_EQ(selector.state().tag, Tag::ComparingTips);
    // Its answer to the pass: the same branch again, nothing new.
    deliver(h, selector, c.id, peer_message::Headers{theirs});
    EXPECT_EQ(selector.state().tag, Tag::Finished);
    EXPECT_EQ(h.chain_state->get_best_block().second, base->tip().hash);
    EXPECT_EQ(node.peers.at(c.id).state, PeerStatus::Ready);
}

TEST_F(SelectorTest, HeaderRefusedForALocalReasonBansNobody) {
    const auto chain = bridge::testing::test_chain(5, 0, 3);
    TestPeer p = add_peer(node, regular());
    bitcoin::BlockHeader ahead = chain->at(1).block.header;
    // Three hours ahead is past the two-hour limit on future block times. Such a header may become
    // acceptable later, so the refusal depends on the local clock and proves nothing against the
    // sender. The new time changes the hash, so the nonce is searched again to leave the time as
    // the only reason for refusal.
    ahead.time = static_cast<std::uint32_t>(h.clock.unix_now() + 3 * 3600);
    while (!ahead.check_proof_of_work()) ++ahead.nonce;
    deliver(h, selector, p.id, peer_message::Headers{{ahead}});
    EXPECT_EQ(h.chain_state->get_best_block().first, 0u);
    EXPECT_EQ(node.peers.at(p.id).state, PeerStatus::Ready);
}

// Three peers cover the cases: one answers each pass, while a regular and a manual one stay
// silent. Both silent ones stop holding up the phase after two passes, but just the regular one is
// disconnected.
TEST_F(SelectorTest, PeersThatNeverAnswerCountAsDoneAfterTwoPokesAndOnlyManualOnesStay) {
    TestPeer answering = add_peer(node, regular());
    TestPeer silent = add_peer(node, regular());
    TestPeer manual = add_peer(node, PeerConnectionKind::of(Kind::Manual));
    ASSERT_EQ(tick(h, selector), rt::LoopControl::Continue);
    ASSERT_EQ(selector.state().tag, Tag::FetchingHeaders);
    deliver(h, selector, answering.id, peer_message::Headers{});
    ASSERT_EQ(selector.state().tag, Tag::ComparingTips);

    // Long enough for the pass to time out. The two silent peers now have one unanswered poke
    // each, and the answering peer replies again below so that it never falls behind.
    h.clock.advance(61s);
    ASSERT_EQ(tick(h, selector), rt::LoopControl::Continue);
    EXPECT_EQ(selector.state().tag, Tag::ComparingTips) << "one unanswered poke is not enough";
    deliver(h, selector, answering.id, peer_message::Headers{});
    h.clock.advance(61s);
    // The second unanswered pass completes the set: the same tick finishes the phase.
    EXPECT_EQ(tick(h, selector), rt::LoopControl::Stop);
    EXPECT_EQ(selector.state().tag, Tag::Finished);
    EXPECT_EQ(silent.count<node_request::Shutdown>(silent.drain()), 1u);
    // A manual connection is kept although it was as silent as the other one.
    EXPECT_EQ(manual.count<node_request::Shutdown>(manual.drain()), 0u);
    // Finishing the phase also moves the chain state on to block download.
    EXPECT_EQ(h.chain_state->ibd_state().tag, chain::IbdState::Tag::SyncingBlocks);
}

TEST(ParseAcc, Rows) {
    struct Row {
        std::size_t length;
        std::uint64_t leaves;
        bool ok;
        std::size_t roots;
    };
    // A valid state is an 8-byte leaf count followed by one 32-byte root for each set bit of that
    // count. Three leaves are binary 11, so two roots and 8 + 64 = 72 bytes are needed; 40 bytes
    // fall short. Zero bytes stand for an empty accumulator, but 7 bytes cut the count short and
    // 41 leave one byte over.
    const Row rows[] = {{0, 0, true, 0},  {8, 0, true, 0},   {8, 1, false, 0}, {40, 1, true, 1},
                        {7, 0, false, 0}, {72, 3, true, 2},  {40, 3, false, 0}, {41, 1, false, 0}};
    for (const Row& row : rows) {
        Bytes bytes(row.length, 0x11);
        // Writes the leaf count in little-endian order over the filler. The second bound keeps the
        // rows shorter than 8 bytes from being overrun. The filler left after it makes each root
        // non-zero, and so present.
        for (std::size_t i = 0; i < 8 && i < row.length; ++i) bytes[i] = static_cast<std::uint8_t>(row.leaves >> (8 * i));
        const auto acc = parse_acc(bytes);
        ASSERT_EQ(acc.has_value(), row.ok) << row.length << " " << row.leaves;
        if (!row.ok) {
            // A malformed state is blamed on the peer that sent it, not treated as a local fault.
            EXPECT_EQ(acc.error().kind(), WireError::Kind::PeerMisbehaving);
            continue;
        }
        EXPECT_EQ(acc->leaves, row.leaves);
        ASSERT_EQ(acc->roots.size(), row.roots);
        for (const auto& root : acc->roots) EXPECT_TRUE(root.is_present());
    }
    // An all-zero root is a tree whose leaves were all deleted.
    Bytes deleted(40, 0);
    deleted[0] = 1;
    ASSERT_TRUE(parse_acc(deleted));
    EXPECT_TRUE(parse_acc(deleted)->roots[0].is_empty());
}

// A free coroutine rather than a capturing lambda: its parameters are copied into the coroutine
// frame and stay valid across suspension. The selector and node are passed as pointers and must
// outlive the call.
rt::Task<Result<ChainSelector::Answers, WireError>> grab(ChainSelector* s, NodeCore* n, PeerId a, PeerId b) {
    co_return co_await s->grab_both_peers_version(*n, a, b, bitcoin::uint256{}, 0);
}

TEST_F(SelectorTest, StrayItemsDuringANestedWaitAreKeptForTheLoopAndBothAnswersAwaited) {
    TestPeer a = add_peer(node, regular());
    TestPeer b = add_peer(node, regular());
    TestPeer other = add_peer(node, regular());
    const auto post = [&](PeerId from, PeerMessages m) {
        ASSERT_TRUE(node.node_tx.send(node_notification::FromPeer{from, std::move(m), h.clock.now()}));
    };
    // All four messages are queued before the wait starts, so it must read past those of the third
    // peer to reach both answers.
    post(other.id, peer_message::Headers{});
    post(a.id, peer_message::UtreexoState{Bytes(8, 0)});
    // The right kind of message from the wrong peer: it must be matched by sender as well as by
    // type, or it would be taken for the answer still awaited from b.
    post(other.id, peer_message::UtreexoState{Bytes(8, 1)});
    // An empty reply is still a reply. It must end the wait for b and not be confused with no
    // answer.
    post(b.id, peer_message::UtreexoState{Bytes{}});
    const auto answers = h.call(grab(&selector, &node, a.id, b.id));
    ASSERT_TRUE(answers);
    EXPECT_EQ(answers->first, Bytes(8, 0));
    EXPECT_EQ(answers->second, Bytes{});
    std::size_t stashed = 0;
    while (selector.take_stashed()) ++stashed;
    // Both messages of the third peer, the headers and the state, are still there for the main
    // loop to handle.
    EXPECT_EQ(stashed, 2u);
    EXPECT_EQ(a.count<node_request::GetUtreexoState>(a.drain()), 1u);
    EXPECT_EQ(b.count<node_request::GetUtreexoState>(b.drain()), 1u);
}

// The tip is taken by value, so the coroutine holds its own copy while it is suspended.
rt::Task<Result<void, WireError>> check_tip(ChainSelector* s, NodeCore* n, bitcoin::uint256 tip) {
    co_return co_await s->is_our_chain_invalid(*n, tip);
}

TEST_F(SelectorTest, OurBranchProvenInvalidAboveTheForkPointIsLeftForTheOtherTip) {
    bridge::Chain ours(bridge::ChainOptions{3, 0});
    ours.extend(20);
    const bridge::Chain other = ours.fork(20, 2, 5);
    ours.extend_invalid();  // height 21: the block the fork point's accumulator must prove
    // Brings our branch to height 23 against the other's 22, so ours is the best chain until its
    // block at 21 is proven invalid.
    ours.extend(2);
    // The branch peers are added without this service bit, and the archive peer gets a further one
    // on top, so the search can tell them apart. It has to turn to the archive peer, the only one
    // in whose name answers are queued.
    const std::uint64_t plain = kPeerServices & ~std::uint64_t{0x1000};
    TestPeer archive = add_peer(node, regular(), kPeerServices | 0x2000);
    TestPeer on_ours = add_peer(node, regular(), plain);
    TestPeer on_other = add_peer(node, regular(), plain);
    std::vector<bitcoin::BlockHeader> mine, theirs;
    for (std::uint32_t height = 1; height <= 23; ++height) mine.push_back(ours.at(height).block.header);
    for (std::uint32_t height = 21; height <= 22; ++height) theirs.push_back(other.at(height).block.header);
    deliver(h, selector, on_ours.id, peer_message::Headers{mine});
    deliver(h, selector, on_other.id, peer_message::Headers{theirs});
    // Without this the final check would prove nothing, as the other tip could have been best from
    // the start.
    ASSERT_EQ(h.chain_state->get_best_block().second, ours.tip().hash);

    // What the archive persona answers, queued before the search reads it.
    const auto post = [&](PeerMessages m) {
        ASSERT_TRUE(node.node_tx.send(node_notification::FromPeer{archive.id, std::move(m), h.clock.now()}));
    };
    const bridge::BlockRecord& invalid = ours.at(21);
    post(peer_message::Block{invalid.block});
    post(peer_message::UtreexoProofMsg{UtreexoProof{invalid.proof.hashes, invalid.proof.targets, invalid.leaf_data, invalid.hash}});
    // The state after height 20, the last block both branches share. The proof for block 21 is
    // checked against it, so a state from another height would not fit.
    post(peer_message::UtreexoState{bridge::encode_acc_state(ours.at(20).leaves, ours.at(20).roots)});
    ASSERT_TRUE(h.call(check_tip(&selector, &node, other.tip().hash)));

    EXPECT_EQ(h.chain_state->get_best_block().second, other.tip().hash);
    // The block is marked in the stored headers, so the longer branch through it can't win again
    // on length alone.
    EXPECT_EQ(h.chain_state->get_disk_block_header(invalid.hash)->state(), chain::DiskBlockHeader::State::InvalidChain);
    // The peer that sent the invalid branch pays for it, while the one on the other branch and the
    // one that supplied the evidence stay connected.
    EXPECT_EQ(node.peers.at(on_ours.id).state, PeerStatus::Banned);
    EXPECT_EQ(node.peers.at(on_other.id).state, PeerStatus::Ready);
    EXPECT_EQ(node.peers.at(archive.id).state, PeerStatus::Ready);
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
