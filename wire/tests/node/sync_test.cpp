// Block sync end to end against bridge personas: the node selects the chain, downloads
// blocks and proofs, and ends Synced with the bridge's accumulator; lying personas are
// banned and what they lied about is fetched again from others.
#include <gtest/gtest.h>

#include <mutex>

#include "common/spsc.hpp"
#include "peer_support/child_process.hpp"
#include "sync_harness.hpp"
#include "test_chain.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using bridge::Profile;

// Records when each block was connected, on the same clock as the bridge's log.
class ConnectionTimes final : public common::BlockConsumer {
public:
    bool wants_spent_utxos() const override { return false; }
    void on_block(const std::shared_ptr<const bitcoin::Block>&, std::uint32_t height,
                  const common::SpentUtxos*) override {
        std::lock_guard lock(mutex_);
        times_.emplace_back(std::chrono::steady_clock::now(), height);
    }
    // The height connected last before `t`.
    std::uint32_t height_at(std::chrono::steady_clock::time_point t) const {
        std::lock_guard lock(mutex_);
        std::uint32_t h = 0;
        for (const auto& [when, height] : times_)
            if (when <= t) h = std::max(h, height);
        return h;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint32_t>> times_;
};

TEST(BlockSync, FreshNodeSyncsWithinTheWindowAndEndsSynced) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha"));
    bridge::Persona& b = bridge.add(chain, persona("beta"));
    tarvenix::testing::TempDir dir;
    SyncHarness h(dir.path(), connect_to({&a, &b}));
    auto times = std::make_shared<ConnectionTimes>();
    h.chain_state->subscribe(times);
    h.start();
    ASSERT_TRUE(h.wait_end());
    EXPECT_TRUE(h.handed_over);
    expect_synced_to(*h.chain_state, *chain);

    std::size_t asked = 0;
    for (const bridge::Persona* p : {&a, &b}) {
        const auto entries = p->log().entries();
        for (const auto& e : entries) {
            if (e.direction != bridge::Direction::In || e.command != "getdata") continue;
            const auto decoded = decode_payload(e.command, e.payload);
            ASSERT_TRUE(decoded);
            const std::vector<Inventory>& items = std::get<GetDataMsg>(*decoded).value;
            EXPECT_LE(items.size(), 5u);
            for (const Inventory& item : items) {
                EXPECT_EQ(item.type, kInvWitnessBlock);
                const auto height = chain->height_of(item.hash);
                ASSERT_TRUE(height);
                EXPECT_LE(*height, times->height_at(e.time) + 50) << "asked beyond the window";
                ++asked;
            }
        }
        // Coinbase-only blocks need no proof: only blocks that spend are asked for one.
        for (const auto& e : entries) {
            if (e.direction != bridge::Direction::In || e.command != "getuproof") continue;
            const auto request = bridge::decode_getuproof(e.payload);
            ASSERT_TRUE(request);
            EXPECT_GT(chain->at(*chain->height_of(request->block_hash)).block.txdata.size(), 1u);
        }
    }
    EXPECT_GE(asked, chain->height());
}

TEST(BlockSync, StopInTheMiddleThenRestartContinuesFromTheStore) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha"));
    tarvenix::testing::TempDir dir;
    std::uint32_t stopped_at = 0;
    {
        SyncHarness h(dir.path(), connect_to({&a}));
        h.start();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (h.chain_state->get_validation_index().value_or(0) < 60 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        h.kill->set();
        ASSERT_TRUE(h.wait_end());
        EXPECT_FALSE(h.handed_over);
        stopped_at = *h.chain_state->get_validation_index();
        ASSERT_GE(stopped_at, 60u);
        ASSERT_LT(stopped_at, chain->height());
    }
    const std::size_t before = a.log().entries().size();
    SyncHarness again(dir.path(), connect_to({&a}));
    ASSERT_EQ(*again.chain_state->get_validation_index(), stopped_at);
    again.start();
    ASSERT_TRUE(again.wait_end());
    expect_synced_to(*again.chain_state, *chain);
    for (std::uint32_t height : heights_asked(a, *chain, before)) EXPECT_GT(height, stopped_at) << "validated twice";
}

// A stop ends the phase that waits on its queue at once, not at its next tick: on a frozen
// clock no tick ever comes, so only the kill signal's wake-up can end the run.
TEST(BlockSync, TheKillSignalEndsAWaitingPhaseWithoutItsTick) {
    tarvenix::testing::TempDir dir;
    UtreexoNodeConfig config;
    config.network = bitcoin::Network::Regtest;
    config.disable_dns_seeds = true;
    SyncHarness h(dir.path(), config);
    h.clock.freeze();
    h.start({1s, 5s});
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(h.wait_end(0ms));
    h.kill->set();
    ASSERT_TRUE(h.wait_end());
    EXPECT_TRUE(h.completed());
    EXPECT_FALSE(h.handed_over);
}

TEST(BlockSync, KilledInTheMiddleThenAFreshProcessReopensTheStoreAndFinishes) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha"));
    tarvenix::testing::TempDir dir;
    {
        tarvenix::testing::Child child({TVX_SYNC_CHILD, dir.path().string(), std::to_string(a.port())});
        for (std::string line = child.line();; line = child.line()) {
            ASSERT_FALSE(line.empty() || line == "done") << "the child ended before the kill";
            if (std::stoul(line.substr(line.find(' ') + 1)) >= 110) break;
        }
    }  // SIGKILL
    SyncHarness again(dir.path(), connect_to({&a}));
    again.start();
    ASSERT_TRUE(again.wait_end());
    expect_synced_to(*again.chain_state, *chain);
}

// A persona whose proofs or blocks do not fit is banned; what it lied about comes again
// from another persona, and no block is marked invalid for it.
struct LieRow {
    const char* name;
    bridge::ProofLie proof = bridge::ProofLie::None;
    bridge::BlockLie block = bridge::BlockLie::None;
};

class Lies : public ::testing::TestWithParam<LieRow> {};

TEST_P(Lies, BanTheLiarAndSyncFromTheHonestPersona) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    Profile lying;
    lying.proof_lie = GetParam().proof;
    lying.block_lie = GetParam().block;
    lying.lie_from = 101;  // the first spends
    bridge::Persona& liar = bridge.add(chain, persona("liar", lying));
    Profile slow;
    slow.delay = 20ms;  // the liar is the faster one, so it is asked first
    bridge::Persona& honest = bridge.add(chain, persona("honest", slow));
    tarvenix::testing::TempDir dir;
    write_peers_file(dir.path(), {&liar, &honest});
    SyncHarness h(dir.path(), through_proxy(bridge));
    h.start();
    ASSERT_TRUE(h.wait_end());
    expect_synced_to(*h.chain_state, *chain);
    const auto state = saved_state(dir.path(), liar);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind(), AddressState::Kind::Banned);
    EXPECT_NE(saved_state(dir.path(), honest)->kind(), AddressState::Kind::Banned);
}

INSTANTIATE_TEST_SUITE_P(Personas, Lies,
                         ::testing::Values(LieRow{"TamperedHash", bridge::ProofLie::TamperedHash},
                                           LieRow{"WrongLeafAmount", bridge::ProofLie::WrongLeafAmount},
                                           LieRow{"MissingLeafData", bridge::ProofLie::MissingLeafData},
                                           LieRow{"BadMerkleRoot", {}, bridge::BlockLie::BadMerkleRoot},
                                           LieRow{"Mutated", {}, bridge::BlockLie::Mutated},
                                           LieRow{"StrippedWitness", {}, bridge::BlockLie::StrippedWitness}),
                         [](const auto& info) { return std::string(info.param.name); });


// A branch that is heavier but breaks a rule in a block with real proof of work and a valid
// proof: the block and those above it are invalidated, its sender is not blamed, and the
// node ends Synced on the block below it. (Invalidation moves the best block to the parent;
// the lighter valid branch is taken once a peer announces more of it.)
struct BadBlockRow {
    const char* name;
    void (bridge::Chain::*extend)();
};

class BadBranch : public ::testing::TestWithParam<BadBlockRow> {};

TEST_P(BadBranch, IsInvalidatedAndTheNodeEndsOnTheValidOne) {
    bridge::Chain base(bridge::ChainOptions{13, 3});
    base.extend(140);
    const auto valid = std::make_shared<const bridge::Chain>(base.fork(140, 4, 3));
    (base.*GetParam().extend)();
    const bitcoin::uint256 bad_hash = base.tip().hash;
    base.extend(5);
    const auto heavier = std::make_shared<const bridge::Chain>(std::move(base));
    bridge::Bridge bridge;
    bridge::Persona& breaking = bridge.add(heavier, persona("breaking"));
    bridge::Persona& keeping = bridge.add(valid, persona("keeping"));
    tarvenix::testing::TempDir dir;
    write_peers_file(dir.path(), {&breaking, &keeping});
    SyncHarness h(dir.path(), through_proxy(bridge));
    h.start();
    ASSERT_TRUE(h.warp_through_selection({&breaking, &keeping}));
    ASSERT_TRUE(h.wait_end_warping());
    EXPECT_EQ(h.chain_state->get_best_block().second, valid->at(140).hash);
    EXPECT_EQ(*h.chain_state->get_validation_index(), 140u);
    EXPECT_EQ(h.chain_state->ibd_state().tag, chain::IbdState::Tag::Synced);
    EXPECT_EQ(h.chain_state->acc().roots, valid->at(140).roots);
    EXPECT_EQ(h.chain_state->get_disk_block_header(bad_hash)->state(), chain::DiskBlockHeader::State::InvalidChain);
    for (const bridge::Persona* p : {&breaking, &keeping})
        EXPECT_NE(saved_state(dir.path(), *p)->kind(), AddressState::Kind::Banned) << p->options().name;
}

INSTANTIATE_TEST_SUITE_P(Rules, BadBranch,
                         ::testing::Values(BadBlockRow{"CoinbaseClaimsTooMuch", &bridge::Chain::extend_invalid},
                                           BadBlockRow{"Overweight", &bridge::Chain::extend_overweight}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockSync, SpendUnderATimeBasedRelativeLockConnects) {
    auto built = std::make_shared<bridge::Chain>(bridge::ChainOptions{17, 2});
    built->extend(120);
    built->extend_time_locked();
    built->extend(3);
    const std::shared_ptr<const bridge::Chain> chain = built;
    const bitcoin::Transaction& locked = chain->at(121).block.txdata.at(1);
    ASSERT_EQ(locked.inputs[0].sequence & ((1u << 31) | (1u << 22)), 1u << 22);
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha"));
    tarvenix::testing::TempDir dir;
    SyncHarness h(dir.path(), connect_to({&a}));
    h.start();
    ASSERT_TRUE(h.wait_end());
    expect_synced_to(*h.chain_state, *chain);
}

TEST(BlockSync, BlocksSentTwiceRaiseNoBanScore) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    Profile twice;
    twice.blocks_twice = true;
    bridge::Persona& a = bridge.add(chain, persona("twice", twice));
    tarvenix::testing::TempDir dir;
    write_peers_file(dir.path(), {&a});
    SyncHarness h(dir.path(), through_proxy(bridge));
    h.start();
    ASSERT_TRUE(h.wait_end());
    expect_synced_to(*h.chain_state, *chain);
    // Every block arrives twice: a score for each second copy would have banned it long since.
    EXPECT_NE(saved_state(dir.path(), a)->kind(), AddressState::Kind::Banned);
}

TEST(BlockSync, NoBlockIsAskedForUntilAUtreexoPersonaIsReady) {
    const auto chain = spending_chain();
    bridge::Bridge bridge;
    bridge::Persona& plain = bridge.add(chain, persona("plain", {}, bridge::kBridgeServices & ~std::uint64_t{0x3000}));
    bridge::Persona& utreexo = bridge.add(chain, persona("utreexo"));
    tarvenix::testing::TempDir dir;
    SyncHarness h(dir.path(), connect_to({&plain}));
    h.start();
    // Selection ends on the plain persona's headers; block sync then waits through ticks
    // and time-outs without asking anybody for a block.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (h.chain_state->ibd_state().tag != chain::IbdState::Tag::SyncingBlocks &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(h.chain_state->ibd_state().tag, chain::IbdState::Tag::SyncingBlocks);
    for (int i = 0; i < 5; ++i) {
        h.clock.advance(6s);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(plain.log().count(bridge::Direction::In, "getdata"), 0u);
    ASSERT_TRUE(h.call(h.handle->add_peer(BitcoinSocketAddr{AddrV2::ipv4({127, 0, 0, 1}), utreexo.port()}, false)).value_or(false));
    ASSERT_TRUE(h.wait_end_warping());
    expect_synced_to(*h.chain_state, *chain);
    // The node cannot count the persona ready before the persona's own verack.
    const auto ready = utreexo.log().wait_for(bridge::Direction::Out, "verack");
    ASSERT_TRUE(ready);
    for (const bridge::Persona* p : {&plain, &utreexo})
        for (const auto& e : p->log().entries())
            if (e.direction == bridge::Direction::In && e.command == "getdata") {
                EXPECT_GT(e.time, ready->time);
            }
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
