/*
 * Checks the runtime's threads, its blocking pool and parallel_for, together with the clock,
 * time-outs and oneshot channels that run on it. The test thread stays outside the runtime: it
 * starts work, waits on a future or latch, and then inspects what the work recorded. Time limits
 * are tested by advancing a Clock, while real waits only show that something has not happened yet
 * or bound how long a failure may take. Latches and promises fix the order wherever a result
 * depends on which thread gets there first.
 */
#include "rt/runtime.hpp"

#include <algorithm>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "rt/oneshot.hpp"
#include "rt/time.hpp"

namespace tarvenix::rt {
namespace {

using namespace std::chrono_literals;

// Runs a task on the runtime and blocks the test thread until it finishes.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
    // `done` may live on this stack because get() does not return before the handler has set it.
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(rt.make_strand(), std::move(task), [&](std::exception_ptr e, T value) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(value));
    });
    return result.get();
}

TEST(Runtime, FourNamedWorkersAndANamedBlockingPool) {
    Runtime rt;
    EXPECT_EQ(rt.worker_count(), 4u);
    // With blocking_threads at 0 the constructor takes max(1, cores) + 4, so 8 cores give 12 pool
    // threads.
    EXPECT_GT(rt.blocking_count(), std::thread::hardware_concurrency());
    std::mutex m;
    std::set<std::thread::id> ids;
    std::set<std::string> names;
    std::vector<std::future<void>> done;
    // Blocking the workers on a latch proves that four distinct threads serve the context.
    std::atomic<int> arrived{0};
    for (int i = 0; i < 4; ++i) {
        // Shared with the posted handler, so the promise lives until the handler is finished with
        // it.
        auto p = std::make_shared<std::promise<void>>();
        done.push_back(p->get_future());
        asio::post(rt.io_context(), [&, p] {
            {
                std::lock_guard lock(m);
                ids.insert(std::this_thread::get_id());
                names.insert(current_thread_name());
            }
            ++arrived;
            while (arrived.load() < 4) std::this_thread::yield();
            p->set_value();
        });
    }
    // Each job fills the sets before it sets its promise, so after these waits they can be read
    // without the lock.
    for (auto& f : done) f.get();
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(names, std::set<std::string>{"tarvenixd"});
}

TEST(Runtime, SpawnBlockingReturnsToTheCallersStrand) {
    Runtime rt;
    auto strand = rt.make_strand();
    std::promise<std::tuple<int, std::string, bool>> out;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
            int v = co_await rt.spawn_blocking([] { return 6 * 7; });
            // Workers and pool threads get the same name from start_threads, so this shows that
            // the name is set, not which group ran the job.
            std::string pool_name = co_await rt.spawn_blocking([] { return current_thread_name(); });
            // Evaluated after both awaits, so it tells where the coroutine resumed once the pool
            // was done.
            out.set_value({v, pool_name, strand.running_in_this_thread()});
        },
        asio::detached);
    auto [v, name, on_strand] = out.get_future().get();
    EXPECT_EQ(v, 42);
    EXPECT_EQ(name, "tarvenixd");
    EXPECT_TRUE(on_strand);
}

// A result without a default constructor, like the Result<Connection, ...> of a connect.
struct Reply {
    explicit Reply(int v) : value(v) {}
    int value;
};

TEST(Runtime, TimeoutEndsAtTheClocksLimitForAnyResultType) {
    Runtime rt;
    Clock clock;
    clock.freeze();  // only advance() brings the limit nearer
    std::promise<void> started;
    std::atomic<bool> ended{false};
    auto slow = [&]() -> Task<Reply> {
        started.set_value();
        // This sleep runs on a real timer, not on `clock`. It keeps the timer's abort in an error
        // code, so a cancelled sleep returns normally and the next line still runs.
        co_await sleep_for(1h);  // ends early only when cancelled
        ended = true;
        co_return Reply(1);
    };
    // block_on blocks its thread, so it runs on another one and leaves this one free to move the
    // clock.
    auto outcome = std::async(std::launch::async, [&] {
        return block_on(rt, [&]() -> Task<std::optional<Reply>> {
            co_return co_await with_timeout(slow(), 10s, clock);
        }());
    });
    // The limit is fixed before the task starts.
    started.get_future().wait();
    // The limit lies 10s after the frozen reading, so 9s leaves one second to go, and the real
    // 50ms below do not count towards it.
    clock.advance(9s);
    EXPECT_EQ(outcome.wait_for(50ms), std::future_status::timeout);
    // 9s + 1s reaches the limit exactly, which is enough: sleep_until returns as soon as nothing
    // is left.
    clock.advance(1s);
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(outcome.get());
    EXPECT_TRUE(ended);  // cancelled, and over by the time the limit is reported

    // Here the task wins the race, and the clock's sleep is the branch that gets cancelled.
    auto fast = block_on(rt, [&]() -> Task<std::optional<Reply>> {
        co_return co_await with_timeout([]() -> Task<Reply> { co_return Reply(5); }(), 10s, clock);
    }());
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->value, 5);
    EXPECT_TRUE(block_on(rt, with_timeout([]() -> Task<void> { co_return; }(), 10s, clock)));
}

TEST(Clock, FrozenReadingsMoveOnlyWithAdvance) {
    Clock clock;
    clock.freeze();
    const auto steady = clock.now();
    const auto unix_time = clock.unix_now();
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(clock.now(), steady);
    clock.advance(3s);
    EXPECT_EQ(clock.now(), steady + 3s);
    // Adding whole seconds keeps the fraction, so truncation cannot shift the result: a freeze at
    // 100.7 reads 100, and 103.7 reads 103.
    EXPECT_EQ(clock.unix_now(), unix_time + 3);
}

TEST(Runtime, ClockSleepEndsWhenTheClockIsAdvanced) {
    Runtime rt;
    Clock clock;
    std::promise<void> woke;
    auto done = woke.get_future();
    // The clock is a parameter, not a capture: co_spawn returns at once and the temporary closure
    // is destroyed, while the coroutine keeps its own copy of the reference.
    asio::co_spawn(rt.make_strand(), [](const Clock& c) -> Task<void> { co_await sleep_for(c, 1h); }(clock),
                   [&](std::exception_ptr) { woke.set_value(); });
    // Besides showing that the sleep holds, this gives the task time to work out its due time.
    // Were the clock advanced before that, the sleep would end an hour after the new reading.
    EXPECT_EQ(done.wait_for(30ms), std::future_status::timeout);
    clock.advance(1h);
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST(Oneshot, DeliversOnceOrReportsADroppedSender) {
    Runtime rt;
    {
        auto [tx, rx] = oneshot<int>();
        std::thread t([tx = std::move(tx)]() mutable { tx.send(9); });
        EXPECT_EQ(rx.blocking_receive(), 9);
        t.join();
    }
    {
        auto [tx, rx] = oneshot<int>();
        // The coroutine takes both halves and drops the sender before it receives, so receive()
        // has to report the loss instead of waiting.
        auto got = block_on(rt, [rx = std::move(rx), tx = std::move(tx)]() mutable -> Task<std::optional<int>> {
            { auto dropped = std::move(tx); }
            co_return co_await rx.receive();
        }());
        EXPECT_FALSE(got);
    }
    {
        auto [tx, rx] = oneshot<int>();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send(1));
    }
}

TEST(Oneshot, TimedWaitEndsOnValueDropOrLimit) {
    {
        auto [tx, rx] = oneshot<int>();
        // Nothing was sent and the sender is alive, so a zero limit runs out at once.
        EXPECT_FALSE(rx.wait_for(0ms));
        tx.send(3);
        EXPECT_TRUE(rx.wait_for(0ms));
        EXPECT_EQ(rx.try_receive(), 3);  // the wait leaves the value
    }
    {
        auto [tx, rx] = oneshot<int>();
        std::thread t([tx = std::move(tx)]() mutable { auto dropped = std::move(tx); });
        // True means that the wait is settled, not that there is a value: a dropped sender counts
        // too, and only try_receive() tells the two apart.
        EXPECT_TRUE(rx.wait_for(10s));
        EXPECT_FALSE(rx.try_receive());
        t.join();
    }
}

TEST(Runtime, KnowsItsOwnThreads) {
    Runtime rt(RuntimeOptions{2, 1, "tvx-own"});
    EXPECT_FALSE(rt.on_own_thread());
    auto on_worker = block_on(rt, [&rt]() -> Task<bool> { co_return rt.on_own_thread(); }());
    EXPECT_TRUE(on_worker);
    // The pool's threads count as the runtime's own, just as its workers do.
    auto on_pool = block_on(rt, [&rt]() -> Task<bool> { co_return co_await rt.spawn_blocking([&rt] { return rt.on_own_thread(); }); }());
    EXPECT_TRUE(on_pool);
    Runtime other(RuntimeOptions{1, 1, "tvx-other"});
    // The task runs on a worker of `other`, and `rt` compares thread ids with its own threads
    // only.
    auto on_other = block_on(other, [&rt]() -> Task<bool> { co_return rt.on_own_thread(); }());
    EXPECT_FALSE(on_other);
}

TEST(ParallelFor, RunsEveryJobOnceWithUpToWidthAtOnce) {
    Runtime rt(RuntimeOptions{1, 8, "tvx-par"});
    // The caller counts towards the width: 5 means four helpers and the caller, while 1 means no
    // helper and a plain loop.
    for (const unsigned width : {1u, 2u, 5u}) {
        SCOPED_TRACE(width);
        const ParallelFor run = rt.parallel_for(width);
        // Every job of the first `width` waits for all of them: the call ends only when that
        // many run at once.
        std::latch together(width);
        // Atomics cannot be moved, so the vector is built at its full size.
        std::vector<std::atomic<int>> runs(40);
        std::mutex m;
        std::set<std::thread::id> threads;
        run(runs.size(), [&](std::size_t i) {
            if (i < width) together.arrive_and_wait();
            ++runs[i];
            std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
        });
        for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
        EXPECT_LE(threads.size(), width);
        // The first `width` jobs each hold a thread at the latch, and there are only width - 1
        // helpers, so the caller must have taken one of them.
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
    }
}

TEST(ParallelFor, TheCallerDoesTheWorkOfABusyOrStoppedPool) {
    auto rt = std::make_unique<Runtime>(RuntimeOptions{1, 1, "tvx-par"});
    const ParallelFor run = rt->parallel_for(4);
    std::latch release(1);
    std::promise<void> holding;
    rt->post_blocking([&] {
        holding.set_value();
        release.wait();
    });
    // Makes sure that the only pool thread is occupied before the batch starts; otherwise it could
    // take some of the jobs.
    holding.get_future().get();
    std::vector<std::thread::id> ran(6);
    // Three helpers are posted but cannot start. Each job writes its own slot, so the vector needs
    // no lock.
    run(ran.size(), [&](std::size_t i) { ran[i] = std::this_thread::get_id(); });
    EXPECT_EQ(std::count(ran.begin(), ran.end(), std::this_thread::get_id()), 6);
    // Must come before the reset, which joins the pool thread. Helpers that still start find all
    // six indices taken and leave without touching the job.
    release.count_down();

    rt.reset();
    std::size_t count = 0;
    // `run` shares ownership of the pool link, so it outlives the runtime. Shutdown cleared the
    // pool pointer, so no helper is posted and the plain counter is touched by this thread alone.
    run(3, [&](std::size_t) { ++count; });
    EXPECT_EQ(count, 3u);
}

TEST(ParallelFor, AJobsExceptionReachesTheCallerAfterEveryJobRan) {
    Runtime rt(RuntimeOptions{1, 4, "tvx-par"});
    std::atomic<int> runs{0};
    EXPECT_THROW(rt.parallel_for(4)(20,
                                    [&](std::size_t i) {
                                        // Counted before the throw, so the failing job is included
                                        // in the 20.
                                        ++runs;
                                        // Batch stores the exception and still counts the job as
                                        // done; wait() rethrows it only when all 20 are done.
                                        if (i == 3) throw std::runtime_error("job 3");
                                    }),
                 std::runtime_error);
    EXPECT_EQ(runs.load(), 20);
}

}  // namespace
}  // namespace tarvenix::rt
