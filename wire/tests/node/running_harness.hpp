// The running phase of a node that has already caught up with a bridge chain, against bridge
// personas. The clock is frozen: every tick of the phase comes from the test moving the
// clock, so each step runs exactly when the test makes its period pass. The test looks into
// the node through closures that run on the node task in place of a tick's work, and sees
// which peer messages reached the phase.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "bridge/bridge.hpp"
#include "compact_filters/flat_filters_store.hpp"
#include "engine_harness.hpp"
#include "sync_harness.hpp"
#include "wire/p2p_wire/node/running_ctx.hpp"

namespace tarvenix::wire::node::testing {

using namespace std::chrono_literals;

// One peer message as it reached the phase.
struct Noted {
    PeerId peer = 0;
    std::size_t kind = 0;  // the index in PeerMessages
    bitcoin::uint256 hash{};  // of an announced block or of a filter's block
};

template <class M>
std::size_t kind_of() {
    return PeerMessages(std::in_place_type<M>).index();
}

// Shared between the test thread and the node task.
class Window {
public:
    using Step = std::function<void(NodeCore&, RunningNode&)>;

    void post(Step step) {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(step));
    }
    // Runs what the test posted; false when nothing was.
    bool run_posted(NodeCore& node, RunningNode& running) {
        std::vector<Step> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(posted_);
        }
        for (Step& step : now) step(node, running);
        return !now.empty();
    }
    void note_tick_start() {
        std::lock_guard lock(mutex_);
        ++started_;
    }
    void note_tick() {
        std::lock_guard lock(mutex_);
        ++ticks_;
        cv_.notify_all();
    }
    std::size_t started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    void note(const node_notification::FromPeer& m) {
        Noted n{m.peer, m.message.index(), {}};
        if (const auto* a = std::get_if<peer_message::NewBlock>(&m.message)) n.hash = a->hash;
        if (const auto* f = std::get_if<peer_message::BlockFilter>(&m.message)) n.hash = f->block_hash;
        std::lock_guard lock(mutex_);
        noted_.push_back(n);
        cv_.notify_all();
    }
    std::size_t ticks() {
        std::lock_guard lock(mutex_);
        return ticks_;
    }
    // How many noted messages `pred` holds for.
    std::size_t count(const std::function<bool(const Noted&)>& pred) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(noted_.begin(), noted_.end(), pred));
    }
    // Waits up to `limit` for `pred`, looking again at every noted message or tick and every
    // few milliseconds (for what the personas log).
    bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (pred()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, 5ms);
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Step> posted_;
    std::vector<Noted> noted_;
    std::size_t ticks_ = 0;
    std::size_t started_ = 0;  // ticks begun
};

// The running phase with the test's window on it. A tick that finds posted closures runs
// them instead of the maintenance tick.
struct WatchedRunning {
    static constexpr ContextKind kKind = ContextKind::Running;
    RunningNode running;
    std::shared_ptr<Window> window;

    rt::Duration tick_period() const { return running.tick_period(); }
    rt::Task<rt::LoopControl> tick(NodeCore& node) {
        window->note_tick_start();
        if (window->run_posted(node, running)) co_return rt::LoopControl::Continue;
        const rt::LoopControl next = co_await running.tick(node);
        window->note_tick();
        co_return next;
    }
    rt::Task<void> handle_message(NodeCore& node, node_notification::FromPeer m) {
        window->note(m);
        co_await running.handle_message(node, std::move(m));
    }
};

// Where the node's chain state starts: the headers of `chain` up to `synced`, that block
// validated with the bridge's accumulator after it.
inline void sync_chain_to(chain::ChainState& state, const bridge::Chain& chain, std::uint32_t synced) {
    for (std::uint32_t h = 1; h <= synced; ++h) ASSERT_TRUE(state.accept_header(chain.at(h).block.header));
    const bridge::BlockRecord& tip = chain.at(synced);
    auto marked = state.mark_chain_as_assumed(accumulator::Stump{tip.roots, tip.leaves}, tip.hash);
    ASSERT_TRUE(marked && *marked);
    state.update_ibd(chain::IbdState{chain::IbdState::Tag::Synced});
}

class RunningHarness {
public:
    static constexpr rt::Duration kPeriod = 10ms;

    // `book` is the address book the node starts with; `filters` enables the filter download.
    RunningHarness(const bridge::Chain& chain, std::uint32_t synced, UtreexoNodeConfig config,
                   const std::vector<LocalAddress>& book = {},
                   std::shared_ptr<compact_filters::NetworkFilters> filters = nullptr)
        : chain_state(open_chain(dir.path(), clock)) {
        sync_chain_to(*chain_state, chain, synced);
        config.datadir = dir.path().string();
        NodeEnv env;
        env.runtime = &runtime;
        env.clock = &clock;
        env.peer_timings.tick = 10ms;
        // The test moves the clock by hours: no peer may time out for want of a pong.
        env.peer_timings.handshake_timeout = 24h;
        env.peer_timings.idle_before_ping = 24h * 365;
        env.peer_timings.ping_timeout = 24h * 365;
        env.seed = 13;
        AddressMan address_man(Rng(9), [this] { return clock.unix_now(); });
        address_man.push_addresses(book);
        auto common = NodeCommon<chain::ChainState>::create(
            std::move(config), chain_state,
            domain::SharedMempool(std::make_unique<tarvenix::testing::MapMempool>()), std::move(filters), kill,
            std::move(address_man), std::move(env));
        EXPECT_TRUE(common) << common.error().to_string();
        // As the hand-over leaves it.
        if (common->block_filters)
            if (auto height = common->block_filters->get_height())
                if (auto hash = common->block_hash_at(*height)) common->last_filter = *hash;
        const rt::SteadyTime created = common->startup_time;
        node.emplace(std::move(*common), WatchedRunning{RunningNode(chain_state, created, kPeriod), window});
    }

    ~RunningHarness() {
        if (started_) stop();
        runtime.shutdown();
    }

    // Runs the phase, then the first connection upkeep.
    void start() {
        clock.freeze();
        started_ = true;
        handle_.emplace(node->common.handle());
        runtime.spawn(drive(this));
        tick(11s);
    }

    // Moves the clock by `by` and waits for the maintenance tick that follows and for the
    // address-book save it started, if any, to land.
    void tick(rt::Duration by = kPeriod) {
        const std::size_t before = window->ticks();
        clock.advance(by);
        if (!until_ticked([&] { return window->ticks() > before; })) ADD_FAILURE() << "no tick";
        (void)node->common.peer_file.wait();
    }

    // Runs `f` on the node task at the next tick, in place of that tick's work.
    template <class F>
    auto on_node(F f) -> std::invoke_result_t<F, NodeCore&, RunningNode&> {
        using R = std::invoke_result_t<F, NodeCore&, RunningNode&>;
        auto done = std::make_shared<std::promise<R>>();
        auto result = done->get_future();
        window->post([f = std::move(f), done](NodeCore& n, RunningNode& r) mutable {
            if constexpr (std::is_void_v<R>) {
                f(n, r);
                done->set_value();
            } else {
                done->set_value(f(n, r));
            }
        });
        clock.advance(kPeriod);
        if (!until_ticked([&] { return result.wait_for(0s) == std::future_status::ready; })) {
            ADD_FAILURE() << "the node task did not run the posted step";
            std::terminate();
        }
        return result.get();
    }

    // Whether `pred` held on the node within the limit.
    bool wait_until(const std::function<bool(NodeCore&, RunningNode&)>& pred, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (on_node(pred)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::size_t ready_peers() {
        return on_node([](NodeCore& n, RunningNode&) {
            std::size_t ready = 0;
            for (const PeerId id : n.peer_ids) ready += n.peers.at(id).state == PeerStatus::Ready;
            return ready;
        });
    }
    // Waits until the node has a ready peer for each persona and each persona has finished its
    // side of the handshake, running the connection upkeep again while they have not.
    bool connect(const std::vector<const bridge::Persona*>& personas) {
        for (int round = 0; round < 10; ++round) {
            const bool ready = wait_until([&](NodeCore& node, RunningNode&) {
                std::size_t n = 0;
                for (const PeerId id : node.peer_ids) n += node.peers.at(id).state == PeerStatus::Ready;
                return n >= personas.size();
            }, 3s);
            if (ready)
                return window->wait([&] {
                    return std::all_of(personas.begin(), personas.end(),
                                       [](const bridge::Persona* p) { return p->ready_connections() > 0; });
                });
            tick(11s);
        }
        return false;
    }

    // The node's id of the peer connected to `persona`.
    std::optional<PeerId> peer_of(const bridge::Persona& persona) {
        const BitcoinSocketAddr onion = onion_address(persona).address;
        const BitcoinSocketAddr direct{AddrV2::ipv4({127, 0, 0, 1}), persona.port()};
        return on_node([&](NodeCore& n, RunningNode&) -> std::optional<PeerId> {
            for (const auto& [id, view] : n.peers)
                if (view.address.address == onion || view.address.address == direct) return id;
            return std::nullopt;
        });
    }

    // Once the persona has logged this, it has read every request the node put on the
    // peer's queue before.
    void barrier(const bridge::Persona& persona, PeerId peer) {
        const std::size_t pings = persona.log().count(bridge::Direction::In, "ping");
        on_node([peer](NodeCore& n, RunningNode&) { (void)n.send_to_peer(peer, node_request::Ping{}); });
        ASSERT_TRUE(persona.log().wait_for(bridge::Direction::In, "ping", 10s, pings + 1));
    }

    // The time since a moment of the node's monotonic clock, read on the node task.
    rt::Duration since(rt::SteadyTime NodeCore::*field) {
        return on_node([field](NodeCore& n, RunningNode&) { return n.now() - n.*field; });
    }

    const NodeHandle& handle() const { return *handle_; }
    template <class T>
    std::future<T> spawn_call(rt::Task<T> task) {
        return spawn_call_on(runtime, std::move(task));
    }

    // Sets the kill signal; the phase ends at its next tick with the node's shut-down.
    void stop() {
        started_ = false;
        kill->set();
        clock.advance(kPeriod);
        if (ended_future_.wait_for(20s) != std::future_status::ready) ADD_FAILURE() << "the phase did not end";
    }

    tarvenix::testing::TempDir dir;
    rt::Clock clock;
    std::shared_ptr<chain::ChainState> chain_state;
    SharedKillSignal kill = std::make_shared<KillSignal>();
    std::shared_ptr<Window> window = std::make_shared<Window>();
    std::optional<UtreexoNode<chain::ChainState, WatchedRunning>> node;
    rt::Runtime runtime{rt::RuntimeOptions{2, 2, "tvx-running-test"}};

private:
    // Waits for what a tick does. A loop that had not yet started when the clock moved counts
    // its first tick from the moved time: the clock is moved on by one period more, but only
    // while no tick has begun, so that a slow tick is never followed by a second one.
    bool until_ticked(const std::function<bool()>& done) {
        const std::size_t started = window->started();
        for (int i = 0; i < 200; ++i) {
            if (window->wait(done, 100ms)) return true;
            if (window->started() == started) clock.advance(kPeriod);
        }
        return false;
    }

    static rt::Task<void> drive(RunningHarness* self) {
        const PhaseEnd end = co_await run_phase(*self->node);
        if (end == PhaseEnd::Finished) shutdown(self->node->common);
        // Closes the queues and ends the timers while the runtime is still there.
        self->node.reset();
        self->ended_.set_value();
    }

    bool started_ = false;
    std::optional<NodeHandle> handle_;
    std::promise<void> ended_;
    std::future<void> ended_future_ = ended_.get_future();
};

// A filter store in `file` at `height`.
inline std::shared_ptr<compact_filters::NetworkFilters> filter_store(const std::filesystem::path& file,
                                                              std::uint32_t height = 0) {
    auto store = compact_filters::FlatFiltersStore::open(file);
    EXPECT_TRUE(store);
    auto filters = std::make_shared<compact_filters::NetworkFilters>(std::move(*store));
    EXPECT_TRUE(filters->set_height(height));
    return filters;
}

// The filters in the store file, by height (the last record of a height wins).
inline std::map<std::uint32_t, Bytes> stored_filters(const std::filesystem::path& file) {
    std::map<std::uint32_t, Bytes> out;
    auto store = compact_filters::FlatFiltersStore::open(file);
    EXPECT_TRUE(store);
    EXPECT_TRUE(store->for_each_filter(1, std::nullopt, [&](std::uint32_t height, ByteSpan filter) {
        out[height] = Bytes(filter.begin(), filter.end());
    }));
    return out;
}

inline void expect_bridge_filters(const std::map<std::uint32_t, Bytes>& stored, const bridge::Chain& chain,
                           std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t h = from; h <= to; ++h) {
        const auto it = stored.find(h);
        ASSERT_NE(it, stored.end()) << "no filter at " << h;
        EXPECT_EQ(it->second, chain.at(h).filter) << h;
    }
}

}  // namespace tarvenix::wire::node::testing
