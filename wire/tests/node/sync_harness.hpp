// A whole node run from its start files to the hand-over, against bridge personas reached
// through `connect`, on a chain store in a temporary folder that a later harness may reopen.
// Time moves only through the clock seam; the phases tick every few milliseconds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "bridge/bridge.hpp"
#include "chain_builder/failing_store.hpp"
#include "onion_entry.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "peer_support/map_mempool.hpp"
#include "test_chain.hpp"
#include "wire/p2p_wire/node/run.hpp"
#include "wire/p2p_wire/node/running_ctx.hpp"

namespace tarvenix::wire::node::testing {

using namespace std::chrono_literals;

// How a harness's chain state is made beyond the defaults.
struct ChainSetup {
    std::optional<bitcoin::uint256> assume_valid;
    // Parameters of a new chain state other than regtest's own.
    std::optional<chain::ChainParams> params;
    // The store goes through a FailingStore the test can switch.
    bool failing_store = false;
};

// The chain state in `dir`, reopened when it exists; `failing` gets the FailingStore when
// the setup asks for one.
inline std::shared_ptr<chain::ChainState> open_chain(const std::filesystem::path& dir, const rt::Clock& clock,
                                                     const ChainSetup& setup = {},
                                                     tarvenix::testing::FailingStore** failing = nullptr) {
    chain::FlatChainStoreConfig config(dir / "chaindata");
    config.block_index_size = 1 << 14;
    config.headers_file_size = 1 << 14;
    config.fork_file_size = 1 << 10;
    config.cache_size = 64;
    const auto wrap = [&](std::unique_ptr<chain::FlatChainStore> store) -> std::unique_ptr<chain::ChainStore> {
        if (!setup.failing_store) return store;
        auto wrapped = std::make_unique<tarvenix::testing::FailingStore>(std::move(store));
        if (failing) *failing = wrapped.get();
        return wrapped;
    };
    auto store = chain::FlatChainStore::open(config);
    EXPECT_TRUE(store);
    chain::ChainState::Options options{
        bitcoin::Network::Regtest,
        setup.assume_valid ? chain::AssumeValidArg::user_input(*setup.assume_valid) : chain::AssumeValidArg::disabled(),
        [&clock] { return static_cast<std::int64_t>(clock.unix_now()); }};
    auto loaded = chain::ChainState::load(wrap(std::move(*store)), options);
    if (loaded) return *loaded;
    auto fresh = chain::FlatChainStore::open(config);
    EXPECT_TRUE(fresh);
    auto created = setup.params ? chain::ChainState::create(wrap(std::move(*fresh)), options, *setup.params)
                                : chain::ChainState::create(wrap(std::move(*fresh)), options);
    EXPECT_TRUE(created);
    return *created;
}

inline UtreexoNodeConfig connect_to(const std::vector<const bridge::Persona*>& personas) {
    UtreexoNodeConfig c;
    c.network = bitcoin::Network::Regtest;
    c.disable_dns_seeds = true;
    for (const bridge::Persona* p : personas) c.connect.push_back("127.0.0.1:" + std::to_string(p->port()));
    return c;
}

// 150 blocks, spends from height 101 on (coinbases mature there).
inline std::shared_ptr<const bridge::Chain> spending_chain() { return bridge::testing::test_chain(3, 4, 150); }

// 1,100 coinbase-only blocks: long enough for the per-tick, per-batch and fork-depth limits.
inline std::shared_ptr<const bridge::Chain> long_chain() { return bridge::testing::test_chain(5, 0, 1100); }

// A block hash no chain has.
inline bitcoin::uint256 some_hash(std::uint32_t n) {
    bitcoin::uint256 h;
    h.bytes[0] = static_cast<std::uint8_t>(n);
    h.bytes[1] = static_cast<std::uint8_t>(n >> 8);
    h.bytes[31] = 0xee;
    return h;
}

inline bridge::PersonaOptions persona(std::string name, bridge::Profile profile = {},
                                     std::uint64_t services = bridge::kBridgeServices) {
    bridge::PersonaOptions o;
    o.name = std::move(name);
    // NETWORK_LIMITED too: the address book keeps only peers offering it with WITNESS.
    o.services = services | 0x400;
    o.profile = profile;
    return o;
}

// Heights of the blocks a persona was asked for, from its log entry `from` on.
inline std::vector<std::uint32_t> heights_asked(const bridge::Persona& persona, const bridge::Chain& chain,
                                                std::size_t from = 0) {
    std::vector<std::uint32_t> out;
    const auto entries = persona.log().entries();
    for (std::size_t i = from; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.direction != bridge::Direction::In || e.command != "getdata") continue;
        auto decoded = decode_payload(e.command, e.payload);
        if (!decoded) continue;
        for (const Inventory& item : std::get<GetDataMsg>(*decoded).value)
            if (auto h = chain.height_of(item.hash)) out.push_back(*h);
    }
    return out;
}

inline void expect_synced_to(const chain::ChainState& chain, const bridge::Chain& expected) {
    EXPECT_EQ(chain.get_best_block().second, expected.tip().hash);
    const auto validated = chain.get_validation_index();
    ASSERT_TRUE(validated);
    EXPECT_EQ(*validated, expected.height());
    EXPECT_EQ(chain.ibd_state().tag, chain::IbdState::Tag::Synced);
    EXPECT_EQ(chain.acc().leaves, expected.tip().leaves);
    EXPECT_EQ(chain.acc().roots, expected.tip().roots);
}

// Personas reached through the bridge's onion-mapping proxy from a prepared "peers.json", so
// that they are Regular peers the node may ban.
inline UtreexoNodeConfig through_proxy(bridge::Bridge& bridge) {
    UtreexoNodeConfig c;
    c.network = bitcoin::Network::Regtest;
    c.disable_dns_seeds = true;
    c.proxy = BitcoinSocketAddr{AddrV2::ipv4({127, 0, 0, 1}), bridge.proxy().port()};
    return c;
}


inline void write_peers_file(const std::filesystem::path& dir, const std::vector<const bridge::Persona*>& personas) {
    std::vector<LocalAddress> entries;
    for (const bridge::Persona* p : personas) entries.push_back(onion_address(*p, 100 + entries.size()));
    ASSERT_TRUE(write_addresses_file(dir / "peers.json", entries, 1));
}

// The saved address-book state of a persona after the run.
inline std::optional<AddressState> saved_state(const std::filesystem::path& dir, const bridge::Persona& persona) {
    Rng rng(1);
    auto saved = read_addresses_file(dir / "peers.json", rng);
    if (!saved) return std::nullopt;
    const LocalAddress wanted = onion_address(persona, 0);
    for (const LocalAddress& a : *saved)
        if (a.address == wanted.address) return a.state;
    return std::nullopt;
}

// Whether `pred` held within the limit, looked at every few milliseconds.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// The inventory items of every "getdata" a persona received from `from_entry` on.
inline std::vector<Inventory> asked_items(const bridge::Persona& persona, std::size_t from_entry = 0) {
    std::vector<Inventory> out;
    const auto entries = persona.log().entries();
    for (std::size_t i = from_entry; i < entries.size(); ++i) {
        if (entries[i].direction != bridge::Direction::In || entries[i].command != "getdata") continue;
        auto decoded = decode_payload(entries[i].command, entries[i].payload);
        if (!decoded) continue;
        for (const Inventory& item : std::get<GetDataMsg>(*decoded).value) out.push_back(item);
    }
    return out;
}

class SyncHarness {
public:
    // `dir` is the data folder (kept by the caller across restarts).
    SyncHarness(const std::filesystem::path& dir, UtreexoNodeConfig config,
                const std::function<void(NodeEnv&)>& tweak = {}, const ChainSetup& setup = {},
                unsigned worker_threads = 2)
        : chain_state(open_chain(dir, clock, setup, &failing_store)),
          runtime(rt::RuntimeOptions{worker_threads, 6, "tvx-sync-test"}) {
        config.datadir = dir.string();
        NodeEnv env;
        env.runtime = &runtime;
        env.clock = &clock;
        env.peer_timings.tick = 10ms;
        env.peer_timings.handshake_timeout = 24h;
        env.seed = 11;
        if (tweak) tweak(env);
        AddressMan book(Rng(5), [this] { return clock.unix_now(); });
        auto made = NodeCommon<chain::ChainState>::create(
            std::move(config), chain_state,
            domain::SharedMempool(std::make_unique<tarvenix::testing::MapMempool>()), nullptr, kill, std::move(book),
            std::move(env));
        EXPECT_TRUE(made) << made.error().to_string();
        common.emplace(std::move(*made));
    }

    ~SyncHarness() {
        kill->set();
        if (started_) (void)ended_future_.wait_for(20s);
        handle.reset();  // its queue lives on the runtime
        runtime.shutdown();
    }

    // The first connection upkeep comes ten seconds after construction: warped past at once.
    // With `keep_running` the running phase follows the hand-over, ticking at the selector's period.
    void start(RunPeriods periods = {10ms, 10ms}, bool keep_running = false) {
        started_ = true;
        keep_running_ = keep_running;
        handle.emplace(common->handle());
        started_at_ = std::chrono::steady_clock::now();
        clock.advance(11s);
        auto [tx, rx] = rt::oneshot<std::monostate>();
        completion_rx_.emplace(std::move(rx));
        runtime.spawn(drive(this, periods, std::move(tx)));
    }

    // Whether the run ended within the limit.
    bool wait_end(std::chrono::milliseconds limit = 60s) {
        return ended_future_.wait_for(limit) == std::future_status::ready;
    }
    // The same, moving the clock past the request time-outs whenever block sync stands
    // still for a while: blocks a persona does not have are asked of another after them.
    // (Not at the first quiet moment: a warp while a large block is on its way would time
    // its request out.)
    bool wait_end_warping(int rounds = 600) {
        return warp_until([this] { return wait_end(50ms); }, rounds);
    }
    // The same until the chain is synced, for a run that goes on into the running phase.
    bool wait_synced_warping(int rounds = 600) {
        return warp_until(
            [this] {
                std::this_thread::sleep_for(50ms);
                return chain_state->ibd_state().tag == chain::IbdState::Tag::Synced;
            },
            rounds);
    }
    // `done` is asked every round, each taking about 50 ms.
    bool warp_until(const std::function<bool()>& done, int rounds) {
        std::uint32_t seen = 0;
        int quiet = 0;
        for (int i = 0; i < rounds; ++i) {
            if (done()) return true;
            const std::uint32_t now = chain_state->get_validation_index().value_or(0);
            const bool syncing = chain_state->ibd_state().tag == chain::IbdState::Tag::SyncingBlocks;
            quiet = syncing && now == seen ? quiet + 1 : 0;
            if (quiet >= 6) {
                clock.advance(121s);
                quiet = 0;
            }
            seen = now;
        }
        return false;
    }

    // Moves the clock a selector pass ahead every few milliseconds until selection is over,
    // once each persona has finished its handshake (earlier, a warp would time connections
    // out). False when that did not happen within the limit.
    bool warp_through_selection(const std::vector<const bridge::Persona*>& personas, std::chrono::milliseconds limit = 30s) {
        // A persona's log keeps the handshakes of earlier runs: only one since start() counts.
        for (const bridge::Persona* p : personas) {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            const auto since_start = [&] {
                const auto entries = p->log().entries();
                return std::any_of(entries.begin(), entries.end(), [&](const bridge::LogEntry& e) {
                    return e.direction == bridge::Direction::In && e.command == "verack" && e.time >= started_at_;
                });
            };
            while (!since_start()) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::sleep_for(5ms);
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (chain_state->ibd_state().tag == chain::IbdState::Tag::SelectingChain) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
            clock.advance(61s);
        }
        return true;
    }

    // Runs a handle call on the runtime and waits for its result.
    template <class T>
    T call(rt::Task<T> task) {
        auto done = std::make_shared<std::promise<T>>();
        auto result = done->get_future();
        runtime.spawn([](rt::Task<T> t, std::shared_ptr<std::promise<T>> p) -> rt::Task<void> {
            p->set_value(co_await std::move(t));
        }(std::move(task), done));
        EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
        return result.get();
    }

    // The addresses of a network in the node's book that are not banned, asked of the node
    // (from start() on). A ban reaches the book when the peer's disconnection is handled.
    std::size_t addresses_not_banned(ReachableNetwork network) {
        auto info = call(handle->send_request(user_request::AddrManInfo{}));
        if (!info) return 0;
        const ConnectionCounts& counts = std::get<node_response::AddrManInfo>(*info).counts.at(static_cast<std::size_t>(network));
        return counts.new_or_failed + counts.tried;
    }

    // Whether the completion fired (once: the reading takes it).
    bool completed() { return completion_rx_ && completion_rx_->try_receive().has_value(); }

    rt::Clock clock;
    // Set when the setup asks for a store that can be made to fail.
    tarvenix::testing::FailingStore* failing_store = nullptr;
    std::shared_ptr<chain::ChainState> chain_state;
    SharedKillSignal kill = std::make_shared<KillSignal>();
    std::optional<NodeCommon<chain::ChainState>> common;
    std::optional<NodeHandle> handle;  // from start() on
    std::atomic<bool> handed_over = false;
    // Blocking threads for a few SwiftSync checks at once besides its accumulator builder.
    rt::Runtime runtime;

private:
    // A coroutine with parameters rather than captures: they live in its frame.
    static rt::Task<void> drive(SyncHarness* self, RunPeriods periods, Completion done) {
        auto handed = co_await run(std::move(*self->common), std::move(done), periods);
        self->common.reset();
        if (handed) {
            self->handed_over = true;
            if (self->keep_running_) {
                (void)co_await run_running(std::move(*handed), periods.selector);
            } else {
                shutdown(handed->common);
                handed->completion.send({});
            }
        }
        self->ended_.set_value();
    }

    bool started_ = false;
    std::chrono::steady_clock::time_point started_at_;
    bool keep_running_ = false;
    std::optional<rt::OneshotReceiver<std::monostate>> completion_rx_;
    std::promise<void> ended_;
    std::future<void> ended_future_ = ended_.get_future();
};

}  // namespace tarvenix::wire::node::testing
