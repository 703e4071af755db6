// One node phase against bridge personas on a frozen clock: every tick of the phase comes
// from the test moving the clock, so each step runs exactly when the test makes its period
// pass. The test looks into the node through closures that run on the node task in place of
// a tick's work, and sees which peer messages reached the phase.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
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
#include "engine_harness.hpp"
#include "sync_harness.hpp"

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
template <class Phase>
class PhaseWindow {
public:
    using Step = std::function<void(NodeCore&, Phase&)>;

    void post(Step step) {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(step));
    }
    // Runs what the test posted; false when nothing was.
    bool run_posted(NodeCore& node, Phase& phase) {
        std::vector<Step> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(posted_);
        }
        for (Step& step : now) step(node, phase);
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

// The phase with the test's window on it. A tick that finds posted closures runs them
// instead of the phase's own tick.
template <class Phase>
struct Watched {
    static constexpr ContextKind kKind = Phase::kKind;
    Phase phase;
    std::shared_ptr<PhaseWindow<Phase>> window;

    rt::Duration tick_period() const { return phase.tick_period(); }
    rt::Task<rt::LoopControl> tick(NodeCore& node) {
        window->note_tick_start();
        if (window->run_posted(node, phase)) co_return rt::LoopControl::Continue;
        const rt::LoopControl next = co_await phase.tick(node);
        window->note_tick();
        co_return next;
    }
    rt::Task<void> handle_message(NodeCore& node, node_notification::FromPeer m) {
        window->note(m);
        co_await phase.handle_message(node, std::move(m));
    }
};

// The timings of a harness's peers: the test moves the clock by hours, and no peer may time
// out for want of a pong.
inline NodeEnv frozen_clock_env(rt::Runtime& runtime, const rt::Clock& clock, std::uint64_t seed) {
    NodeEnv env;
    env.runtime = &runtime;
    env.clock = &clock;
    env.peer_timings.tick = 10ms;
    env.peer_timings.handshake_timeout = 24h;
    env.peer_timings.idle_before_ping = 24h * 365;
    env.peer_timings.ping_timeout = 24h * 365;
    env.seed = seed;
    return env;
}

template <class Phase>
class PhaseHarness {
public:
    static constexpr rt::Duration kPeriod = 10ms;
    using Window = PhaseWindow<Phase>;

    PhaseHarness() : chain_state(open_chain(dir.path(), clock)) {}
    ~PhaseHarness() {
        if (started_) stop();
        runtime.shutdown();
    }

    // Runs the phase from a frozen clock; its first tick comes once the clock has moved by `first`.
    void start(rt::Duration first) {
        clock.freeze();
        started_ = true;
        handle_.emplace(node->common.handle());
        runtime.spawn(drive(this));
        tick(first);
    }

    // Moves the clock by `by` and waits for the phase's own tick that follows and for the
    // address-book save it started, if any, to land.
    void tick(rt::Duration by = kPeriod) {
        const std::size_t before = window->ticks();
        clock.advance(by);
        if (!until_ticked([&] { return window->ticks() > before; })) ADD_FAILURE() << "no tick";
        (void)node->common.peer_file.wait();
    }

    // Runs `f` on the node task at the next tick, in place of that tick's work.
    template <class F>
    auto on_node(F f) -> std::invoke_result_t<F, NodeCore&, Phase&> {
        using R = std::invoke_result_t<F, NodeCore&, Phase&>;
        auto done = std::make_shared<std::promise<R>>();
        auto result = done->get_future();
        window->post([f = std::move(f), done](NodeCore& n, Phase& p) mutable {
            if constexpr (std::is_void_v<R>) {
                f(n, p);
                done->set_value();
            } else {
                done->set_value(f(n, p));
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
    bool wait_until(const std::function<bool(NodeCore&, Phase&)>& pred, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (on_node(pred)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::size_t ready_peers() {
        return on_node([](NodeCore& n, Phase&) {
            std::size_t ready = 0;
            for (const PeerId id : n.peer_ids) ready += n.peers.at(id).state == PeerStatus::Ready;
            return ready;
        });
    }

    // The node's id of the peer connected to `persona`.
    std::optional<PeerId> peer_of(const bridge::Persona& persona) {
        const BitcoinSocketAddr onion = onion_address(persona).address;
        const BitcoinSocketAddr direct{AddrV2::ipv4({127, 0, 0, 1}), persona.port()};
        return on_node([&](NodeCore& n, Phase&) -> std::optional<PeerId> {
            for (const auto& [id, view] : n.peers)
                if (view.address.address == onion || view.address.address == direct) return id;
            return std::nullopt;
        });
    }

    // Once the persona has logged this, it has read every request the node put on the
    // peer's queue before.
    void barrier(const bridge::Persona& persona, PeerId peer) {
        const std::size_t pings = persona.log().count(bridge::Direction::In, "ping");
        on_node([peer](NodeCore& n, Phase&) { (void)n.send_to_peer(peer, node_request::Ping{}); });
        ASSERT_TRUE(persona.log().wait_for(bridge::Direction::In, "ping", 10s, pings + 1));
    }

    // The time since a moment of the node's monotonic clock, read on the node task.
    rt::Duration since(rt::SteadyTime NodeCore::*field) {
        return on_node([field](NodeCore& n, Phase&) { return n.now() - n.*field; });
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
    std::optional<UtreexoNode<chain::ChainState, Watched<Phase>>> node;
    rt::Runtime runtime{rt::RuntimeOptions{2, 2, "tvx-phase-test"}};

protected:
    // The node over this harness's chain state, clock and runtime, running `phase`.
    void emplace(UtreexoNodeConfig config, AddressMan address_man,
                 std::shared_ptr<compact_filters::NetworkFilters> filters, std::uint64_t seed,
                 const std::function<Phase(NodeCommon<chain::ChainState>&)>& make_phase) {
        config.datadir = dir.path().string();
        auto common = NodeCommon<chain::ChainState>::create(
            std::move(config), chain_state,
            domain::SharedMempool(std::make_unique<tarvenix::testing::MapMempool>()), std::move(filters), kill,
            std::move(address_man), frozen_clock_env(runtime, clock, seed));
        EXPECT_TRUE(common) << common.error().to_string();
        Phase phase = make_phase(*common);
        node.emplace(std::move(*common), Watched<Phase>{std::move(phase), window});
    }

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

    static rt::Task<void> drive(PhaseHarness* self) {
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

}  // namespace tarvenix::wire::node::testing
