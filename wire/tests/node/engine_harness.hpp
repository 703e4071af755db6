// The node engine under test: a node over a fresh regtest chain state, run on the shared
// phase loop by a small test context whose tick runs the time-out sweep and whatever the
// test thread posts to it. Time moves only through the clock seam.
#pragma once

#include <chrono>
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
#include "peer_support/map_mempool.hpp"
#include "peer_support/regtest_chain.hpp"
#include "wire/p2p_wire/node/mod.hpp"

namespace tarvenix::wire::node::testing {

using namespace std::chrono_literals;

// What the test context saw of the messages left to a phase.
struct SeenMessages {
    std::size_t blocks = 0;
    std::size_t headers = 0;
    std::size_t proofs = 0;
};

// Shared between the test thread and the node task.
class Control {
public:
    void post(std::function<void(NodeCore&)> f) {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(f));
    }
    void run_posted(NodeCore& node) {
        std::vector<std::function<void(NodeCore&)>> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(posted_);
        }
        for (auto& f : now) f(node);
    }
    template <class F>
    void record(F&& f) {
        std::lock_guard lock(mutex_);
        f(seen_);
    }
    SeenMessages seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void(NodeCore&)>> posted_;
    SeenMessages seen_;
};

// A phase that only runs the shared operations: the sweep on every tick, users' blocks and
// proofs answered as they arrive.
template <ContextKind K>
struct TestContext {
    static constexpr ContextKind kKind = K;
    std::shared_ptr<Control> control;

    rt::Duration tick_period() const { return 10ms; }
    rt::Task<rt::LoopControl> tick(NodeCore& node) {
        control->run_posted(node);
        node.check_for_timeout();
        co_return rt::LoopControl::Continue;
    }
    rt::Task<void> handle_message(NodeCore& node, node_notification::FromPeer m) {
        if (auto* block = std::get_if<peer_message::Block>(&m.message)) {
            const auto hash = block->block.hash();
            node.inflight.erase(InflightRequests::blocks(hash));
            node.answer_user_block(hash, block->block);
            control->record([](SeenMessages& s) { ++s.blocks; });
        } else if (auto* proof = std::get_if<peer_message::UtreexoProofMsg>(&m.message)) {
            node.answer_user_proof(proof->proof);
            control->record([](SeenMessages& s) { ++s.proofs; });
        } else if (std::holds_alternative<peer_message::Headers>(m.message)) {
            node.inflight.erase(InflightRequests::headers());
            control->record([](SeenMessages& s) { ++s.headers; });
        }
        co_return;
    }
};

inline UtreexoNodeConfig regtest_config() {
    UtreexoNodeConfig c;
    c.network = bitcoin::Network::Regtest;
    c.disable_dns_seeds = true;
    return c;
}

inline LocalAddress loopback(std::uint16_t port, std::size_t id = 0) {
    return LocalAddress{.address = BitcoinSocketAddr{AddrV2::ipv4({127, 0, 0, 1}), port},
                        .last_connected = 0,
                        .state = AddressState::never_tried(),
                        .services = 0,
                        .id = id};
}

// Starts `task` on `runtime`; its result comes through the future.
template <class T>
std::future<T> spawn_call_on(rt::Runtime& runtime, rt::Task<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    runtime.spawn([](rt::Task<T> t, std::shared_ptr<std::promise<T>> p) -> rt::Task<void> {
        p->set_value(co_await std::move(t));
    }(std::move(task), done));
    return result;
}

template <ContextKind K = ContextKind::Running>
class EngineHarness {
public:
    using Node = UtreexoNode<chain::ChainState, TestContext<K>>;

    explicit EngineHarness(UtreexoNodeConfig config = regtest_config(),
                           const std::function<void(NodeEnv&)>& tweak = {},
                           std::unique_ptr<domain::MempoolBase> pool = std::make_unique<tarvenix::testing::MapMempool>())
        : chain_state(tarvenix::testing::regtest_chain(dir.path(), clock)) {
        EXPECT_TRUE(chain_state);
        config.datadir = dir.path().string();
        NodeEnv env;
        env.runtime = &runtime;
        env.clock = &clock;
        env.peer_timings.tick = 10ms;
        env.peer_timings.handshake_timeout = 24h;  // the node's own sweep ends slow handshakes
        env.seed = 7;
        if (tweak) tweak(env);
        AddressMan book(Rng(3), [this] { return clock.unix_now(); });
        auto common = NodeCommon<chain::ChainState>::create(
            std::move(config), chain_state, domain::SharedMempool(std::move(pool)),
            nullptr, kill, std::move(book), std::move(env));
        EXPECT_TRUE(common) << common.error().to_string();
        node.emplace(std::move(*common), TestContext<K>{control});
    }

    ~EngineHarness() {
        if (started_) stop();
        runtime.shutdown();
    }

    NodeCore& core() { return node->common; }

    // Runs the node task; from now on the node is reached through on_node and handle.
    void start() {
        started_ = true;
        handle_.emplace(node->common.handle());
        runtime.spawn(run_node(this));
    }
    // Sets the kill signal and waits for the node task to end.
    void stop() {
        kill->set();
        if (ended_future_.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "node task did not end";
        started_ = false;
    }

    const NodeHandle& handle() const { return *handle_; }

    // Runs `f` on the node task at its next tick and returns its result.
    template <class F>
    auto on_node(F f) -> std::invoke_result_t<F, NodeCore&> {
        using R = std::invoke_result_t<F, NodeCore&>;
        auto done = std::make_shared<std::promise<R>>();
        auto result = done->get_future();
        control->post([f = std::move(f), done](NodeCore& n) mutable {
            if constexpr (std::is_void_v<R>) {
                f(n);
                done->set_value();
            } else {
                done->set_value(f(n));
            }
        });
        if (result.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the node task did not run the posted step";
            std::terminate();
        }
        return result.get();
    }

    // Whether `pred` held on the node within the limit (checked once per tick).
    bool wait_until(const std::function<bool(NodeCore&)>& pred, std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (on_node(pred)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Starts a handle call on the runtime.
    template <class T>
    std::future<T> spawn_call(rt::Task<T> task) {
        return spawn_call_on(runtime, std::move(task));
    }
    // Runs a handle call on the runtime and waits for its result.
    template <class T>
    T call(rt::Task<T> task) {
        auto result = spawn_call(std::move(task));
        EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
        return result.get();
    }

    std::optional<PhaseEnd> end() const { return end_; }

    tarvenix::testing::TempDir dir;
    rt::Clock clock;
    std::shared_ptr<chain::ChainState> chain_state;
    SharedKillSignal kill = std::make_shared<KillSignal>();
    std::shared_ptr<Control> control = std::make_shared<Control>();
    std::optional<Node> node;
    rt::Runtime runtime{rt::RuntimeOptions{2, 2, "tvx-engine-test"}};

private:
    static rt::Task<void> run_node(EngineHarness* self) {
        self->end_ = co_await run_phase(*self->node);
        self->node.reset();  // closes the inbound queue: later handle calls fail at once
        self->ended_.set_value();
    }

    bool started_ = false;
    std::optional<NodeHandle> handle_;
    std::optional<PhaseEnd> end_;
    std::promise<void> ended_;
    std::future<void> ended_future_ = ended_.get_future();
};

}  // namespace tarvenix::wire::node::testing
