// SwiftSync in the run sequence against bridge personas: 300 blocks, hints for the first 200
// and the assume-valid block at 250. The node checks blocks 1 to 200 in parallel without
// proofs, takes the chain as valid up to 200 with the accumulator it built, and block sync
// fetches proofs only above. Wrong hints, a block breaking a rule, a damaged copy and the
// edges of the run sequence around the phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "bridge/hints.hpp"
#include "sync_harness.hpp"
#include "wire/p2p_wire/node/swift_sync_ctx.hpp"

namespace tarvenix::wire::node::testing {
namespace {

using State = chain::DiskBlockHeader::State;

constexpr std::uint32_t kStop = 200;
constexpr std::uint32_t kAssumed = 250;
constexpr std::uint32_t kTip = 300;

struct HintedChain {
    std::shared_ptr<const bridge::Chain> chain;
    Bytes hints;  // what is unspent at the stop height, for the heights up to it
};

// The chain grown to the stop height, its hints taken there, then grown to the tip; `breach`
// may add a block that breaks a rule on the way.
HintedChain hinted_chain(const std::function<void(bridge::Chain&)>& breach = {}) {
    auto chain = std::make_shared<bridge::Chain>(bridge::ChainOptions{3, 4});
    if (breach) breach(*chain);
    chain->extend(kStop - chain->height());
    Bytes hints = bridge::hints_file(*chain);
    chain->extend(kTip - kStop);
    return {std::move(chain), std::move(hints)};
}

const HintedChain& plain_chain() {
    static const HintedChain built = hinted_chain();
    return built;
}

std::filesystem::path hints_path(const std::filesystem::path& dir) { return dir / "regtest.hints"; }

ChainSetup assumed_at(const bridge::Chain& chain) {
    ChainSetup setup;
    setup.assume_valid = chain.at(kAssumed).hash;
    return setup;
}

// Heights of the blocks whose proofs a persona was asked for, from log entry `from` on.
std::vector<std::uint32_t> proof_heights(const bridge::Persona& persona, const bridge::Chain& chain,
                                         std::size_t from = 0) {
    std::vector<std::uint32_t> out;
    const auto entries = persona.log().entries();
    for (std::size_t i = from; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.direction != bridge::Direction::In || e.command != "getuproof") continue;
        const auto request = bridge::decode_getuproof(e.payload);
        EXPECT_TRUE(request);
        if (const auto height = request ? chain.height_of(request->block_hash) : std::nullopt) out.push_back(*height);
    }
    return out;
}

std::vector<std::uint32_t> proof_heights(std::initializer_list<const bridge::Persona*> personas,
                                         const bridge::Chain& chain) {
    std::vector<std::uint32_t> out;
    for (const bridge::Persona* p : personas) {
        const auto some = proof_heights(*p, chain);
        out.insert(out.end(), some.begin(), some.end());
    }
    return out;
}

State header_state(const chain::ChainState& chain, const bridge::Chain& expected, std::uint32_t height) {
    const auto header = chain.get_disk_block_header(expected.at(height).hash);
    EXPECT_TRUE(header);
    return header ? header->state() : State::Orphan;
}

// Counts the block checks running at once on the pool. The first ones wait (a bounded while)
// until `target` of them run together, so that checks run one by one show as a maximum of 1.
class CheckProbe {
public:
    explicit CheckProbe(std::size_t target) : target_(target) {}

    std::function<void(bool)> hook() {
        return [this](bool starting) {
            std::unique_lock lock(mutex_);
            if (!starting) {
                --running_;
                return;
            }
            max_ = std::max(max_, ++running_);
            if (max_ >= target_) cv_.notify_all();
            cv_.wait_for(lock, 10s, [&] { return max_ >= target_; });
        };
    }
    std::size_t max_running() {
        std::lock_guard lock(mutex_);
        return max_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    const std::size_t target_;
    std::size_t running_ = 0;
    std::size_t max_ = 0;
};

TEST(SwiftSyncRun, ChecksUpToTheStopHeightInParallelAndAsksProofsOnlyAbove) {
    const auto& [chain, hints] = plain_chain();
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha"));
    bridge::Persona& b = bridge.add(chain, persona("beta"));
    tarvenix::testing::TempDir dir;
    ASSERT_TRUE(bridge::write_hints_file(hints, hints_path(dir.path())));
    rt::Runtime sizing{rt::RuntimeOptions{1, 6, "tvx-sizing"}};  // the harness's pool size
    const std::size_t workers = swift_sync_workers(sizing);
    sizing.shutdown();
    CheckProbe probe(workers);
    SyncHarness h(dir.path(), connect_to({&a, &b}), [&](NodeEnv& env) { env.swift_check_probe = probe.hook(); },
                  assumed_at(*chain));
    h.start();
    ASSERT_TRUE(h.wait_end());
    expect_synced_to(*h.chain_state, *chain);

    // The accumulator built without proofs is the bridge forest's at the stop height.
    const auto at_stop = h.chain_state->get_roots_for_block(kStop);
    ASSERT_TRUE(at_stop && *at_stop);
    EXPECT_EQ((*at_stop)->leaves, chain->at(kStop).leaves);
    EXPECT_EQ((*at_stop)->roots, chain->at(kStop).roots);
    EXPECT_EQ(header_state(*h.chain_state, *chain, 100), State::AssumedValid);
    EXPECT_EQ(header_state(*h.chain_state, *chain, kStop), State::FullyValid);

    const auto proofs = proof_heights({&a, &b}, *chain);
    EXPECT_FALSE(proofs.empty());
    for (const std::uint32_t height : proofs) {
        EXPECT_GT(height, kStop) << "a proof asked for within the hints' range";
        EXPECT_GT(chain->at(height).block.txdata.size(), 1u) << "a proof asked for a block that spends nothing";
    }
    EXPECT_LE(probe.max_running(), workers);
    EXPECT_EQ(probe.max_running(), workers) << "checks did not run in parallel";
}

// With the SwiftSync and block sync ticks an hour apart, only their first ticks come: the
// blocks are asked for at once, and the phase finishes on the builder's wake-up as soon as
// the last check is in; block sync then finds nothing left. Hints up to the tip.
TEST(SwiftSyncRun, FinishesOnTheLastCheckWithoutWaitingForATick) {
    auto chain = std::make_shared<bridge::Chain>(bridge::ChainOptions{3, 4});
    chain->extend(kStop);
    const Bytes hints = bridge::hints_file(*chain);
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha"));
    tarvenix::testing::TempDir dir;
    ASSERT_TRUE(bridge::write_hints_file(hints, hints_path(dir.path())));
    ChainSetup setup;
    setup.assume_valid = chain->tip().hash;
    SyncHarness h(dir.path(), connect_to({&a}), {}, setup);
    h.start(RunPeriods{10ms, 1h});
    ASSERT_TRUE(h.wait_end());
    expect_synced_to(*h.chain_state, *chain);
    EXPECT_EQ(header_state(*h.chain_state, *chain, 100), State::AssumedValid);
    EXPECT_TRUE(proof_heights(a, *chain).empty());
}

TEST(SwiftSyncRun, SubsidyTotals) {
    struct Row {
        std::uint32_t stop;
        bool regtest;
        std::uint64_t total;
    };
    for (const Row& row : {Row{0, true, 0}, Row{100, true, 500'000'000'000}, Row{149, true, 745'000'000'000},
                           Row{150, true, 747'500'000'000}, Row{209'999, false, 1'049'995'000'000'000}})
        EXPECT_EQ(subsidy_total(row.stop, row.regtest), row.total) << row.stop;
    // All halvings: the total stays below the 21 million coins.
    EXPECT_LT(subsidy_total(std::numeric_limits<std::uint32_t>::max(), true), 2'100'000'000'000'000u);
}

// Hints that do not add up are found at the end: nothing is marked and block sync validates
// everything with proofs.
struct AbandonRow {
    const char* name;
    std::function<HintedChain()> make;
    std::uint32_t synced_to;
};

class AbandonedAtTheFinish : public ::testing::TestWithParam<AbandonRow> {};

TEST_P(AbandonedAtTheFinish, BlockSyncThenValidatesEverythingWithProofs) {
    const HintedChain made = GetParam().make();
    const bridge::Chain& chain = *made.chain;
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(made.chain, persona("alpha"));
    tarvenix::testing::TempDir dir;
    ASSERT_TRUE(bridge::write_hints_file(made.hints, hints_path(dir.path())));
    SyncHarness h(dir.path(), connect_to({&a}), {}, assumed_at(chain));
    h.start();
    ASSERT_TRUE(h.wait_end());
    EXPECT_TRUE(h.handed_over);

    const std::uint32_t synced = GetParam().synced_to;
    EXPECT_EQ(h.chain_state->get_validation_index().value_or(0), synced);
    EXPECT_EQ(h.chain_state->get_best_block().second, chain.at(synced).hash);
    EXPECT_EQ(h.chain_state->acc().roots, chain.at(synced).roots);
    EXPECT_EQ(h.chain_state->ibd_state().tag, chain::IbdState::Tag::Synced);
    EXPECT_EQ(header_state(*h.chain_state, chain, 100), State::FullyValid) << "marked assumed";
    const auto proofs = proof_heights(a, chain);
    EXPECT_TRUE(std::any_of(proofs.begin(), proofs.end(), [](std::uint32_t height) { return height <= kStop; }))
        << "no proof was asked for within the hints' range";
}

INSTANTIATE_TEST_SUITE_P(
    Hints, AbandonedAtTheFinish,
    ::testing::Values(
        AbandonRow{"OneFlippedPosition",
                   [] {
                       HintedChain made = hinted_chain();
                       kessor::SpanSource source(made.hints);
                       auto read = kessor::read_hints(source);
                       EXPECT_TRUE(read);
                       std::vector<std::vector<std::uint32_t>> lists;
                       for (const auto& [height, list] : read->lists) lists.push_back(list.decompress());
                       // An output unspent at the stop height called spent.
                       auto kept = std::find_if(lists.begin() + 120, lists.end(), [](const auto& l) { return !l.empty(); });
                       kept->erase(kept->begin());
                       made.hints = bridge::hints_file(lists);
                       return made;
                   },
                   kTip},
        // A coinbase one satoshi above what it may claim: each block checks, the sum does not.
        AbandonRow{"Inflation",
                   [] {
                       return hinted_chain([](bridge::Chain& c) {
                           c.extend(150);
                           c.extend_invalid();
                       });
                   },
                   150}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SwiftSyncRun, ABlockBreakingARuleIsInvalidatedAndItsSenderBanned) {
    const HintedChain made = hinted_chain([](bridge::Chain& c) {
        c.extend(120);
        c.extend_bad_bip34();
    });
    const bridge::Chain& chain = *made.chain;
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(made.chain, persona("alpha"));
    bridge::Persona& b = bridge.add(made.chain, persona("beta"));
    tarvenix::testing::TempDir dir;
    ASSERT_TRUE(bridge::write_hints_file(made.hints, hints_path(dir.path())));
    write_peers_file(dir.path(), {&a, &b});
    ChainSetup setup = assumed_at(chain);
    setup.params = chain::ChainParams::from(bitcoin::Network::Regtest);
    setup.params->params.bip34_height = 1;
    SyncHarness h(dir.path(), through_proxy(bridge), {}, setup);
    // The node runs on until the ban is in its book (once the sender's disconnection is handled).
    h.start({10ms, 10ms}, true);
    EXPECT_TRUE(eventually([&] {
        return h.chain_state->ibd_state().tag == chain::IbdState::Tag::Synced &&
               h.addresses_not_banned(ReachableNetwork::TorV3) == 1;
    }));
    h.kill->set();
    ASSERT_TRUE(h.wait_end());

    EXPECT_EQ(h.chain_state->get_validation_index().value_or(0), 120u);
    EXPECT_EQ(h.chain_state->get_best_block().second, chain.at(120).hash);
    EXPECT_EQ(h.chain_state->acc().roots, chain.at(120).roots);
    EXPECT_EQ(header_state(*h.chain_state, chain, 121), State::InvalidChain);
    EXPECT_EQ(header_state(*h.chain_state, chain, 100), State::FullyValid) << "marked assumed";
    std::size_t banned = 0;
    for (const bridge::Persona* p : {&a, &b}) {
        const auto state = saved_state(dir.path(), *p);
        ASSERT_TRUE(state);
        banned += state->kind() == AddressState::Kind::Banned;
    }
    EXPECT_EQ(banned, 1u) << "the sender of the invalid block, and only it, is banned";
}

TEST(SwiftSyncRun, ADamagedCopyBansItsSenderAndComesFromAnotherPersona) {
    const auto& [chain, hints] = plain_chain();
    bridge::Bridge bridge;
    bridge::Profile lying;
    lying.block_lie = bridge::BlockLie::BadMerkleRoot;
    bridge::Persona& liar = bridge.add(chain, persona("liar", lying));
    bridge::Profile slow;
    slow.delay = 20ms;  // the liar is the faster one, so it is asked first
    bridge::Persona& honest = bridge.add(chain, persona("honest", slow));
    tarvenix::testing::TempDir dir;
    ASSERT_TRUE(bridge::write_hints_file(hints, hints_path(dir.path())));
    write_peers_file(dir.path(), {&liar, &honest});
    SyncHarness h(dir.path(), through_proxy(bridge), {}, assumed_at(*chain));
    h.start();
    ASSERT_TRUE(h.wait_end());
    expect_synced_to(*h.chain_state, *chain);
    EXPECT_EQ(header_state(*h.chain_state, *chain, 100), State::AssumedValid);
    EXPECT_EQ(saved_state(dir.path(), liar)->kind(), AddressState::Kind::Banned);
    EXPECT_NE(saved_state(dir.path(), honest)->kind(), AddressState::Kind::Banned);
}

// Holds the first block check until opened, so that the test acts while SwiftSync runs.
class CheckGate {
public:
    std::function<void(bool)> hook() {
        return [this](bool starting) {
            if (!starting) return;
            std::unique_lock lock(mutex_);
            entered_ = true;
            cv_.notify_all();
            cv_.wait_for(lock, 20s, [&] { return open_; });
        };
    }
    bool wait_entered() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 30s, [&] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

// One persona serving the plain chain, and a data folder for the node.
struct OnePersona {
    void write_hints(ByteSpan bytes) const { ASSERT_TRUE(bridge::write_hints_file(bytes, hints_path(dir.path()))); }

    const std::shared_ptr<const bridge::Chain>& chain = plain_chain().chain;
    bridge::Bridge bridge;
    bridge::Persona& a = bridge.add(chain, persona("alpha"));
    tarvenix::testing::TempDir dir;
};

TEST(SwiftSyncRun, AStopDuringSwiftSyncShutsDownAndFiresTheCompletion) {
    OnePersona run;
    const auto& [chain, a, dir] = std::tie(run.chain, run.a, run.dir);
    run.write_hints(plain_chain().hints);
    CheckGate gate;
    SyncHarness h(dir.path(), connect_to({&a}), [&](NodeEnv& env) { env.swift_check_probe = gate.hook(); },
                  assumed_at(*chain));
    h.start();
    ASSERT_TRUE(gate.wait_entered());
    EXPECT_EQ(h.chain_state->ibd_state().tag, chain::IbdState::Tag::SwiftSyncing);
    h.kill->set();
    const bool ended = h.wait_end();
    gate.open();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(h.handed_over);
    EXPECT_TRUE(h.completed());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "peers.json")) << "no shut-down";
    EXPECT_EQ(h.chain_state->get_validation_index().value_or(1), 0u);
    EXPECT_TRUE(proof_heights(a, *chain).empty()) << "block sync ran after the stop";
}

TEST(SwiftSyncRun, AFailedFinishSetsTheKillSignalAndDropsTheCompletion) {
    OnePersona run;
    const auto& [chain, a, dir] = std::tie(run.chain, run.a, run.dir);
    run.write_hints(plain_chain().hints);
    ChainSetup setup = assumed_at(*chain);
    setup.failing_store = true;
    SyncHarness h(dir.path(), connect_to({&a}), {}, setup);
    ASSERT_NE(h.failing_store, nullptr);
    h.failing_store->fail_roots = true;  // the accumulator marked at the stop height cannot be written
    h.start();
    ASSERT_TRUE(h.wait_end());
    EXPECT_TRUE(h.kill->is_set());
    EXPECT_FALSE(h.handed_over);
    EXPECT_FALSE(h.completed());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "peers.json")) << "shut down after a phase failure";
    EXPECT_TRUE(proof_heights(a, *chain).empty()) << "block sync ran after the failure";
}

TEST(SwiftSyncRun, AHintsFileWithAWrongMagicIsSkipped) {
    OnePersona run;
    const auto& [chain, a, dir] = std::tie(run.chain, run.a, run.dir);
    Bytes wrong = plain_chain().hints;
    wrong[0] ^= 0xff;
    run.write_hints(wrong);
    SyncHarness h(dir.path(), connect_to({&a}), {}, assumed_at(*chain));
    h.start();
    ASSERT_TRUE(h.wait_end());
    expect_synced_to(*h.chain_state, *chain);
    EXPECT_EQ(header_state(*h.chain_state, *chain, 100), State::FullyValid);
    const auto proofs = proof_heights(a, *chain);
    EXPECT_TRUE(std::any_of(proofs.begin(), proofs.end(), [](std::uint32_t height) { return height <= kStop; }));
}

TEST(SwiftSyncRun, ARestartedNodeThatValidatedBlocksSkipsSwiftSync) {
    OnePersona run;
    const auto& [chain, a, dir] = std::tie(run.chain, run.a, run.dir);
    std::uint32_t stopped_at = 0;
    {
        SyncHarness h(dir.path(), connect_to({&a}), {}, assumed_at(*chain));
        h.start();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (h.chain_state->get_validation_index().value_or(0) < 110 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        h.kill->set();
        ASSERT_TRUE(h.wait_end());
        stopped_at = *h.chain_state->get_validation_index();
        ASSERT_GE(stopped_at, 110u);
        ASSERT_LT(stopped_at, kStop);
    }
    run.write_hints(plain_chain().hints);
    const std::size_t before = a.log().entries().size();
    SyncHarness again(dir.path(), connect_to({&a}), {}, assumed_at(*chain));
    again.start();
    ASSERT_TRUE(again.wait_end());
    expect_synced_to(*again.chain_state, *chain);
    const auto proofs = proof_heights(a, *chain, before);
    EXPECT_TRUE(std::any_of(proofs.begin(), proofs.end(), [&](std::uint32_t height) { return height <= kStop; }))
        << "SwiftSync ran on a chain that had validated blocks";
}

}  // namespace
}  // namespace tarvenix::wire::node::testing
