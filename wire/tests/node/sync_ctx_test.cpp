// Block sync on the node's own tables: the request window and its cursor, peers without the
// Utreexo service, slow-peer replacement, the stall rule, unrequested and repeated messages,
// and the classes of the block error policy.
#include <gtest/gtest.h>

#include "phase_test_support.hpp"
#include "test_chain.hpp"
#include "wire/p2p_wire/node/sync_ctx.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using Kind = PeerConnectionKind::Kind;
using Harness = EngineHarness<ContextKind::SyncNode>;
using BK = chain::BlockValidationErrors::Kind;

// These are the NETWORK, WITNESS and NETWORK_LIMITED service bits. A peer with just these can be
// asked for blocks, but it does not count as the Utreexo peer that block sync waits for.
constexpr std::uint64_t kPlain = 0x1 | 0x8 | 0x400;  // no UTREEXO

// Sixty blocks holding nothing but a coinbase, so they need no Utreexo proof and the tests can
// deliver a block alone.
std::shared_ptr<const bridge::Chain> short_chain() { return bridge::testing::test_chain(9, 0, 60); }

// Member order matters: `access` is built from the chain state of `h`, `sync` from `access`, and
// `node` is a reference into `h`, so `h` has to be constructed first and destroyed last.
struct SyncTest : ::testing::Test {
    SyncTest() : access(std::make_shared<ChainAccessOf<chain::ChainState>>(h.chain_state)), sync(access, 10ms) {}
    Harness h;
    std::shared_ptr<ChainAccess> access;
    SyncNode sync;
    NodeCore& node = h.core();
};

TEST_F(SyncTest, WindowOfFiftyAsksFiveAtATimeAndStopsAtTheBestHeader) {
    const auto chain = short_chain();
    accept_headers(h, *chain, 1, 52);
    TestPeer p = add_peer(node, PeerConnectionKind::regular(0));
    // Fills the window with 46 requests for made-up hashes. A batch is five, and 46 + 5 = 51 would
    // pass the limit of 50, so the first call must ask for nothing. The first byte runs from 1 to
    // 46, which keeps the keys distinct.
    for (int i = 0; i < 46; ++i) {
        bitcoin::uint256 other;
        other.bytes[0] = static_cast<std::uint8_t>(i + 1);
        node.inflight.insert_or_assign(InflightRequests::blocks(other), InflightEntry{p.id, node.now()});
    }
    sync.get_blocks_to_download(node);
    EXPECT_TRUE(asked(p).empty()) << "46 outstanding";
    // Rebuilds the made-up hash of i = 0 to free one slot: 45 + 5 = 50 just fits, so one full
    // batch goes out.
    bitcoin::uint256 first;
    first.bytes[0] = 1;
    node.inflight.erase(InflightRequests::blocks(first));
    sync.get_blocks_to_download(node);
    const auto five = asked(p);
    ASSERT_EQ(five.size(), 5u);
    // The cursor holds the last height asked for. It started at 0, so the batch covers heights 1
    // to 5 and leaves the cursor at 5.
    for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(five[i], chain->at(i + 1).hash);
    EXPECT_EQ(node.last_block_request, 5u);

    // Emptying the window leaves the best header as the one remaining limit. With the cursor at 50
    // and headers up to 52, a batch of five shrinks to heights 51 and 52.
    std::erase_if(node.inflight, [](const auto& e) { return e.first.kind == InflightRequests::Kind::Blocks; });
    node.last_block_request = 50;
    sync.get_blocks_to_download(node);
    EXPECT_EQ(asked(p).size(), 2u) << "only up to the best header";
    EXPECT_EQ(node.last_block_request, 52u);
}

TEST_F(SyncTest, NoBlockIsAskedForWhileNoUtreexoPeerIsReady) {
    const auto chain = short_chain();
    accept_headers(h, *chain, 1, 20);
    sync.start(node);
    // This peer is ready and could serve blocks, yet the tick must hold all requests back and
    // still return Continue, so that the phase waits instead of ending.
    TestPeer plain = add_peer(node, PeerConnectionKind::regular(0), kPlain);
    EXPECT_EQ(tick(h, sync), rt::LoopControl::Continue);
    EXPECT_TRUE(asked(plain).empty());
    TestPeer utreexo = add_peer(node, PeerConnectionKind::regular(0));
    EXPECT_EQ(tick(h, sync), rt::LoopControl::Continue);
    // Counted over both peers because either may be chosen for a block: the Utreexo peer has to be
    // present, but need not be the one asked.
    EXPECT_EQ(asked(plain).size() + asked(utreexo).size(), 5u);
    EXPECT_EQ(h.chain_state->ibd_state().tag, chain::IbdState::Tag::SyncingBlocks);
}

TEST_F(SyncTest, CaughtUpEndsThePhaseSynced) {
    // No headers were accepted, so the chain has nothing left to validate and the first tick ends
    // the phase.
    sync.start(node);
    EXPECT_EQ(tick(h, sync), rt::LoopControl::Stop);
    EXPECT_EQ(h.chain_state->ibd_state().tag, chain::IbdState::Tag::Synced);
}

TEST(SlowPeers, SlowestPlainPeerIsReplacedByTheRulesOfTheUpkeep) {
    struct Row {
        std::vector<double> latencies;
        int utreexo_peers;
        bool always;  // else only by the 5 % draw
    };
    // Each row lists its slowest peer last, which the checks on `plain.back()` rely on. In the
    // first row 61 stands out from the rest. The second and third share the same close latencies
    // and differ in the number of Utreexo peers: with five, replacement is left to the draw; with
    // one, it happens on every pass.
    const Row rows[] = {{{10, 20, 30, 40, 61}, 5, true},
                        {{40, 41, 42, 43, 44}, 5, false},
                        {{40, 41, 42, 43, 44}, 1, true}};
    for (const Row& row : rows) {
        Harness h;
        NodeCore& node = h.core();
        SyncNode sync(std::make_shared<ChainAccessOf<chain::ChainState>>(h.chain_state), 10ms);
        std::vector<TestPeer> plain;
        for (double latency : row.latencies) plain.push_back(add_peer(node, PeerConnectionKind::regular(0), kPlain, latency));
        // Brings each row to ten peers: 5 measured + 0 fillers + 5 Utreexo in the first two rows,
        // 5 + 4 + 1 in the third. The fillers have no latency sample. Adding 0x40 sets a bit that
        // kPlain lacks, so it works like an OR.
        for (int i = 0; i < 10 - row.utreexo_peers - 5; ++i) add_peer(node, PeerConnectionKind::regular(0), kPlain + 0x40, std::nullopt);
        for (int i = 0; i < row.utreexo_peers; ++i) add_peer(node, PeerConnectionKind::of(Kind::Manual));
        ASSERT_GE(node.connected_peers(), 10u);
        // At 5 % a pass, 2000 passes give a mean of 100 and a standard deviation of sqrt(2000 *
        // 0.05 * 0.95), about 9.7, so the limits of 40 and 160 lie 60 away on either side.
        constexpr int kPasses = 2000;
        int replaced = 0;
        for (int pass = 0; pass < kPasses; ++pass) {
            ASSERT_TRUE(sync.maintain_connections(node));
            // The shutdown is just queued here and no disconnection is processed, so the same peer
            // stays in the table and can be picked again on the next pass. Draining each time
            // keeps one pass from being counted twice.
            replaced += static_cast<int>(plain.back().count<node_request::Shutdown>(plain.back().drain()));
            for (std::size_t i = 0; i + 1 < plain.size(); ++i) EXPECT_TRUE(plain[i].drain().empty());
        }
        if (row.always) {
            EXPECT_EQ(replaced, kPasses);
        } else {
            // 100 expected; the bound is about six standard deviations wide.
            EXPECT_GT(replaced, 40);
            EXPECT_LT(replaced, 160);
        }
    }
}

TEST_F(SyncTest, StallOpensOneExtraConnectionPer900Seconds) {
    const auto chain = short_chain();
    // Without headers ahead of the validated tip the tick would find the node caught up and return
    // Stop before any stall could be seen.
    accept_headers(h, *chain, 1, 20);
    sync.start(node);
    add_peer(node, PeerConnectionKind::regular(0));
    std::vector<LocalAddress> spare;
    // Addresses the node can dial when the stall calls for an extra connection.
    for (std::uint32_t i = 0; i < 40; ++i) spare.push_back(routable(900 + i, kPlain));
    node.address_man.push_addresses(spare);
    const rt::SteadyTime start = node.last_tip_update;
    h.clock.advance(900s);
    ASSERT_EQ(tick(h, sync), rt::LoopControl::Continue);
    EXPECT_EQ(node.last_tip_update, start) << "900 whole seconds are no stall yet";
    h.clock.advance(1s);
    // Peer ids are handed out in rising order, so a grown counter shows that a connection was
    // opened, and the counter minus one is the id of the newest peer.
    const std::size_t before = node.next_peer_id;
    ASSERT_EQ(tick(h, sync), rt::LoopControl::Continue);
    const rt::SteadyTime stalled = node.last_tip_update;
    EXPECT_GT(stalled, start + 900s);
    ASSERT_GT(node.next_peer_id, before);
    EXPECT_EQ(node.peers.at(node.next_peer_id - 1).kind.kind, Kind::Extra);
    // Handling the stall moved `last_tip_update` forward although no block arrived. That restarts
    // the interval, so again 900 seconds are too few and 901 are enough.
    h.clock.advance(900s);
    ASSERT_EQ(tick(h, sync), rt::LoopControl::Continue);
    EXPECT_EQ(node.last_tip_update, stalled) << "the next stall counts from the last one";
    h.clock.advance(1s);
    ASSERT_EQ(tick(h, sync), rt::LoopControl::Continue);
    EXPECT_GT(node.last_tip_update, stalled);
}

TEST_F(SyncTest, UnrequestedProofCostsBanScoreAndARepeatedBlockDoesNot) {
    const auto chain = short_chain();
    accept_headers(h, *chain, 1, 5);
    TestPeer p = add_peer(node, PeerConnectionKind::regular(0));
    UtreexoProof stray;
    // No request for this proof is in flight, which costs the sender 5 points. The later checks
    // expect the score to stay at exactly that 5.
    stray.block_hash = chain->at(4).hash;
    deliver(h, sync, p.id, peer_message::UtreexoProofMsg{stray});
    EXPECT_EQ(node.peers.at(p.id).banscore, 5u);

    const bitcoin::uint256 hash = chain->at(3).hash;
    // Registers the request by hand so that the first copy counts as asked for. Blocks 1 and 2 are
    // missing, so block 3 is held in `node.blocks`, and the second copy finds it there.
    node.inflight.insert_or_assign(InflightRequests::blocks(hash), InflightEntry{p.id, node.now()});
    deliver(h, sync, p.id, peer_message::Block{chain->at(3).block});
    deliver(h, sync, p.id, peer_message::Block{chain->at(3).block});
    EXPECT_TRUE(node.blocks.contains(hash));
    EXPECT_EQ(node.peers.at(p.id).banscore, 5u);
    // A coinbase-only block needs no proof: none is asked for.
    EXPECT_EQ(p.count<node_request::GetBlockProof>(p.drain()), 0u);
    ASSERT_TRUE(node.blocks.at(hash).udata);

    // Nor does a copy that comes after the first was connected.
    const bitcoin::uint256 first = chain->at(1).hash;
    // Block 1 extends the genesis block and is connected at once, so the repeat that follows is
    // recognised by a block already validated instead of one still held.
    node.inflight.insert_or_assign(InflightRequests::blocks(first), InflightEntry{p.id, node.now()});
    deliver(h, sync, p.id, peer_message::Block{chain->at(1).block});
    ASSERT_EQ(*h.chain_state->get_validation_index(), 1u);
    deliver(h, sync, p.id, peer_message::Block{chain->at(1).block});
    EXPECT_EQ(node.peers.at(p.id).banscore, 5u);
}

TEST(BlockPolicy, ClassesOfChainErrors) {
    const auto chain = short_chain();
    const bitcoin::Block& block = chain->at(2).block;
    struct Row {
        chain::BlockchainError error;
        BlockFault fault;
    };
    // The two outpoints differ in whether the block itself creates the output. One from elsewhere
    // may be missing because the proof data was bad; one made by the block's own first transaction
    // cannot be blamed on the proof, so the block is at fault. This is why the classifier takes
    // the block as well as the error.
    const bitcoin::OutPoint elsewhere{bitcoin::uint256{}, 7};
    const bitcoin::OutPoint inside{block.txdata[0].txid(), 0};
    const Row rows[] = {
        {chain::BlockchainError(chain::BlockchainError::Kind::InvalidUtreexoProof), BlockFault::Proof},
        {chain::BlockchainError(accumulator::StumpError::roots_mismatch()), BlockFault::Proof},
        {chain::BlockchainError(chain::BlockValidationErrors::utxo_not_found(elsewhere)), BlockFault::Proof},
        {chain::BlockchainError(chain::BlockValidationErrors::utxo_not_found(inside)), BlockFault::InvalidBlock},
        {chain::BlockchainError(BK::BlockDoesntExtendTip), BlockFault::OutOfOrder},
        {chain::BlockchainError(BK::BlockExtendsAnOrphanChain), BlockFault::OutOfOrder},
        {chain::BlockchainError(BK::BadMerkleRoot), BlockFault::BlockPeer},
        {chain::BlockchainError(BK::BadWitnessCommitment), BlockFault::BlockPeer},
        {chain::BlockchainError(BK::BlockTooBig), BlockFault::InvalidBlock},
        {chain::BlockchainError(chain::TransactionError{bitcoin::uint256{}, BK::NotEnoughMoney}), BlockFault::InvalidBlock},
        {chain::BlockchainError(chain::BlockchainError::Kind::BlockNotPresent), BlockFault::None},
    };
    for (const Row& row : rows) EXPECT_EQ(classify_block_error(row.error, block), row.fault) << row.error.debug();
}

TEST_F(SyncTest, OutOfOrderBlockRewindsTheCursorAndBansNobody) {
    const auto chain = short_chain();
    accept_headers(h, *chain, 1, 20);
    TestPeer p = add_peer(node, PeerConnectionKind::regular(0));
    // Nothing has been validated yet, so the rewind from 15 must go back to 0, from where the
    // missing blocks are asked for again.
    node.last_block_request = 15;
    // Built directly on the node's tables so that chain errors can be handed in without delivering
    // a block that causes them.
    BlockProcessor blocks(node, *access);
    auto block = std::make_shared<const bitcoin::Block>(chain->at(9).block);
    EXPECT_TRUE(blocks.handle_block_error(chain::BlockchainError(BK::BlockDoesntExtendTip), block, p.id, true, p.id, true));
    EXPECT_EQ(node.last_block_request, 0u);
    EXPECT_EQ(node.peers.at(p.id).state, PeerStatus::Ready);
    // A mutated or bad-merkle copy is its sender's fault, and the block stays valid.
    auto bad = blocks.handle_block_error(chain::BlockchainError(BK::BadMerkleRoot), block, p.id, false, p.id, true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), WireError::Kind::PeerMisbehaving);
    EXPECT_EQ(node.peers.at(p.id).state, PeerStatus::Banned);
    // The header keeps its HeadersOnly state, so a good copy of the same block can still be
    // accepted from another peer.
    EXPECT_EQ(h.chain_state->get_disk_block_header(chain->at(9).hash)->state(),
              chain::DiskBlockHeader::State::HeadersOnly);
}

// A block refused for its structure is invalidated where it stands in the window, which
// leaves the cursor above the best header; blocks below it whose request was lost are still
// asked for again.
TEST_F(SyncTest, ReRequestsReachTheBestHeaderWhenTheCursorIsAboveIt) {
    const auto chain = short_chain();
    accept_headers(h, *chain, 1, 20);
    sync.start(node);
    TestPeer p = add_peer(node, PeerConnectionKind::regular(0));
    // Fifteen requests leave ample room in the window of 50, so the five lost blocks are not held
    // back by it.
    for (std::uint32_t height = 6; height <= 20; ++height)
        node.inflight.insert_or_assign(InflightRequests::blocks(chain->at(height).hash),
                                       InflightEntry{p.id, node.now()});
    node.last_block_request = 20;  // the request for 1 to 5 failed
    // Invalidating height 15 drops the best header to 14, while the cursor stays at 20. The gap at
    // 1 to 5 must still be found, and nothing above it asked for.
    ASSERT_TRUE(h.chain_state->invalidate_block(chain->at(15).hash));
    EXPECT_EQ(tick(h, sync), rt::LoopControl::Continue);
    std::vector<bitcoin::uint256> lost;
    for (std::uint32_t height = 1; height <= 5; ++height) lost.push_back(chain->at(height).hash);
    EXPECT_EQ(asked(p), lost);
}

// The peers a request went to since their queues were last drained.
std::vector<PeerId> asked_of(std::vector<TestPeer*> peers) {
    // Holds one entry per request, grouped in the order of `peers` rather than of sending.
    // Draining also discards the other queued requests, so each call starts the next one from
    // empty queues.
    std::vector<PeerId> out;
    for (TestPeer* p : peers)
        for (const NodeRequest& r : p->drain())
            if (std::holds_alternative<node_request::GetBlock>(r) ||
                std::holds_alternative<node_request::GetBlockProof>(r))
                out.push_back(p->id);
    return out;
}

// Peers on another branch answer "notfound" for the blocks above the fork point; Manual ones
// stay connected, and the fastest of them would be asked for ever.
TEST_F(SyncTest, ABlockAPeerLacksIsAskedOfTheOthersInTurn) {
    const auto chain = short_chain();
    accept_headers(h, *chain, 1, 20);
    // The large gap in latency makes `fast` the natural choice each time, so a request going
    // elsewhere shows that peers lacking the block are skipped.
    TestPeer fast = add_peer(node, PeerConnectionKind::of(Kind::Manual), kPeerServices, 1.0);
    TestPeer b = add_peer(node, PeerConnectionKind::of(Kind::Manual), kPeerServices, 1000.0);
    TestPeer c = add_peer(node, PeerConnectionKind::of(Kind::Manual), kPeerServices, 1000.0);
    const bitcoin::uint256 hash = chain->at(7).hash;
    const InflightRequests key = InflightRequests::blocks(hash);
    const auto not_found = [&](PeerId from) {
        return node.handle_peer_msg_common(from, peer_message::NotFound{{kInvWitnessBlock, hash}}, node.now());
    };
    node.inflight.insert_or_assign(key, InflightEntry{fast.id, node.now()});

    ASSERT_TRUE(not_found(b.id));
    EXPECT_TRUE(asked_of({&fast, &b, &c}).empty()) << "b was not asked";
    // `order` collects the peers that have been asked. Each round the latest one answers
    // "notfound", and the request must move to a peer not yet listed, so after two rounds all
    // three are in it.
    std::vector<PeerId> order{fast.id};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(not_found(order.back()));
        const auto asked = asked_of({&fast, &b, &c});
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(std::count(order.begin(), order.end(), asked[0]), 0) << "asked again of a peer that lacks it";
        EXPECT_EQ(node.inflight.at(key).peer, asked[0]);
        order.push_back(asked[0]);
    }
    const rt::SteadyTime sent = node.inflight.at(key).sent;
    // Moving the clock makes a rewritten `sent` visible; without it a renewed request would carry
    // the same time as the old one.
    h.clock.advance(5s);
    EXPECT_FALSE(not_found(order.back())) << "nobody left to ask";
    EXPECT_TRUE(asked_of({&fast, &b, &c}).empty());
    EXPECT_EQ(node.inflight.at(key).peer, order.back());
    EXPECT_EQ(node.inflight.at(key).sent, sent) << "the request waits for the sweep as it stood";

    // The sweep starts over, with the peer that let it time out asked last.
    h.clock.advance(121s);
    node.check_for_timeout();
    const auto asked = asked_of({&fast, &b, &c});
    ASSERT_EQ(asked.size(), 1u);
    // The other two may be asked again although they answered "notfound" before; just the peer
    // that stayed silent is passed over.
    EXPECT_NE(asked[0], order.back());
}

// A proof asked of a Manual peer that never answers (it lacks the block) goes to the others
// before it is asked of that peer again.
TEST_F(SyncTest, AProofAManualPeerLeavesUnansweredGoesToAnotherPeer) {
    const auto chain = short_chain();
    accept_headers(h, *chain, 1, 20);
    TestPeer fast = add_peer(node, PeerConnectionKind::of(Kind::Manual), kPeerServices, 1.0);
    TestPeer slow = add_peer(node, PeerConnectionKind::of(Kind::Manual), kPeerServices, 1e6);
    const bitcoin::uint256 hash = chain->at(7).hash;
    const InflightRequests key = InflightRequests::utreexo_proof(hash);
    InflightBlock held = InflightBlock::create(std::make_shared<const bitcoin::Block>(chain->at(7).block), fast.id);
    // Clearing `udata` makes the held block look as if it still waits for its proof, which a
    // coinbase-only block would not do by itself.
    held.udata.reset();
    node.blocks.insert_or_assign(hash, std::move(held));
    node.inflight.insert_or_assign(key, InflightEntry{fast.id, node.now()});

    // 121 seconds is past the request time-out, so the sweep takes the request from `fast` and,
    // despite the far worse latency, records it under `slow`.
    h.clock.advance(121s);
    node.check_for_timeout();
    EXPECT_EQ(asked_of({&fast, &slow}), std::vector<PeerId>{slow.id});
    EXPECT_EQ(node.inflight.at(key).peer, slow.id);
    // Both have failed it: any of them may be asked again.
    h.clock.advance(121s);
    node.check_for_timeout();
    EXPECT_EQ(asked_of({&fast, &slow}).size(), 1u);
    // The request must stay registered after both peers failed it, or the held block would wait
    // for a proof that nobody is asked for.
    EXPECT_TRUE(node.inflight.contains(key));
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
