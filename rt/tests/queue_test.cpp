/*
 * Drives the queues, the phase loop and the two-queue select with real threads and coroutines, and
 * checks what arrives and in which order. Typically a producer sends while the test thread hands a
 * receiving coroutine to block_on and waits for its result. Several receive loops end only when
 * the last sender is gone, so those tests give up their own sender before they receive. Short
 * deadlines and pauses make time-outs and wake-ups fall between sends.
 */
#include "rt/queue.hpp"

#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/phase_loop.hpp"

namespace tarvenix::rt {
namespace {

using namespace std::chrono_literals;

// Spawns the task on a new strand and carries its result or exception back through a promise. The
// handler holds `done` by reference, which works because get() keeps this frame alive until the
// promise is set. Call it from outside the runtime's workers: it blocks its thread, and a sole
// worker blocked here could not run the task.
template <class T>
T block_on(Runtime& rt, Task<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(rt.make_strand(), std::move(task), [&](std::exception_ptr e, T value) {
        if (e) done.set_exception(e);
        else done.set_value(std::move(value));
    });
    return result.get();
}

TEST(Queue, ManyProducersLoseNothingAgainstShortDeadlines) {
    Runtime rt;
    auto [tx, rx] = unbounded_queue<int>();
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<std::thread> producers;
    // Each thread owns a copy of the sender, so the queue closes only once the last producer's
    // copy is destroyed.
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([tx = tx, p] {
            for (int i = 0; i < kEach; ++i) {
                // One int carries producer and sequence number: item 5 of producer 2 is 2 * 2000 +
                // 5 = 4005, which the receiver splits into 4005 / 2000 = 2 and 4005 % 2000 = 5.
                tx.send(p * kEach + i);
                // The pause is longer than the receiver's 20us deadline, so time-outs can fall in
                // the middle of the sending.
                if (i % 97 == 0) std::this_thread::sleep_for(50us);
            }
        });
    { auto drop = std::move(tx); }
    // The coroutine reaches `rx` through the closure, a temporary that lives until this full
    // expression ends. That is long enough only because block_on waits for the coroutine to
    // finish.
    auto [count, timeouts, in_order] = block_on(rt, [&rx = rx]() -> Task<std::tuple<int, int, bool>> {
        int count = 0, timeouts = 0;
        // Starting at -1 lets sequence number 0 pass the strict comparison below.
        std::vector<int> last(kProducers, -1);
        bool ordered = true;
        for (;;) {
            auto r = co_await rx.receive_until(std::chrono::steady_clock::now() + 20us);
            if (r.status == RecvStatus::Closed) break;
            if (r.status == RecvStatus::TimedOut) {
                ++timeouts;
                continue;
            }
            int v = *r.item;
            // Strictly rising numbers per producer rule out duplicates as well as reordering, so
            // together with the total of 8000 they show that each item came exactly once.
            ordered = ordered && v % kEach > last[v / kEach];
            last[v / kEach] = v % kEach;
            ++count;
        }
        co_return std::tuple{count, timeouts, ordered};
    }());
    for (auto& t : producers) t.join();
    EXPECT_EQ(count, kProducers * kEach);
    EXPECT_TRUE(in_order);
    (void)timeouts;
}

TEST(Queue, BufferedItemsOutliveTheLastSenderAndSendFailsWithoutReceiver) {
    Runtime rt;
    auto [tx, rx] = unbounded_queue<std::string>();
    tx.send("a");
    tx.send("b");
    { auto drop = std::move(tx); }
    auto got = block_on(rt, [&rx = rx]() -> Task<std::vector<std::string>> {
        // Both items are still handed out although no sender is left; only then does receive()
        // come back empty and end the loop.
        std::vector<std::string> out;
        while (auto item = co_await rx.receive()) out.push_back(*item);
        co_return out;
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

    auto [tx2, rx2] = unbounded_queue<int>();
    // tx2 is still alive, so the failed send below is due to the receiver's close() alone.
    rx2.close();
    EXPECT_FALSE(tx2.send(1));
    EXPECT_TRUE(tx2.is_closed());
}

// A receiver whose waits come from ever new strands (each block_on runs on a fresh one) while
// a producer sends: each wait must park a timer of its own executor, since a wake-up's cancel
// runs on the parked timer's executor and would otherwise race the wait on another strand.
TEST(Queue, WaitsFromChangingStrandsLoseNothing) {
    Runtime rt;
    auto [tx, rx] = unbounded_queue<int>();
    constexpr int kItems = 3000;
    std::thread producer([tx = tx] {
        for (int i = 0; i < kItems; ++i) {
            tx.send(i);
            // The pause gives the receiver time to drain the queue and park. Its 5ms limit is far
            // longer than 200us, so such a wait can end by a wake-up instead of its deadline.
            if (i % 16 == 0) std::this_thread::sleep_for(200us);
        }
    });
    { auto drop = std::move(tx); }
    auto wait_briefly = [&rx = rx]() -> Task<Received<int>> {
        co_return co_await rx.receive_until(std::chrono::steady_clock::now() + 5ms);
    };
    std::vector<int> got;
    for (;;) {
        Received<int> r = block_on(rt, wait_briefly());
        if (r.status == RecvStatus::Closed) break;
        // A time-out adds nothing and the loop goes on with a new strand.
        if (r.status == RecvStatus::Item) got.push_back(*r.item);
    }
    producer.join();
    std::vector<int> expected(kItems);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(got, expected);
}

TEST(PhaseLoop, FirstTickComesAtOnceBeforeAWaitingItem) {
    Runtime rt;
    Clock clock;
    // On a frozen clock the one-hour period cannot run out, so only the first tick can appear.
    // Were the queued item handled first, its Stop would leave "item" as the only event.
    clock.freeze();
    auto [tx, rx] = unbounded_queue<int>();
    tx.send(1);
    std::vector<std::string> events;
    block_on(rt, [&]() -> Task<int> {
        co_await run_phase_loop(
            rx, std::chrono::hours(1), clock,
            [&](int) -> Task<LoopControl> {
                events.push_back("item");
                co_return LoopControl::Stop;
            },
            [&]() -> Task<LoopControl> {
                events.push_back("tick");
                co_return LoopControl::Continue;
            });
        // block_on's handler takes a value, so a task without a result returns a dummy int.
        co_return 0;
    }());
    EXPECT_EQ(events, (std::vector<std::string>{"tick", "item"}));
}

TEST(PhaseLoop, DueTickComesFirstAndAFloodCannotStarveIt) {
    Runtime rt;
    Clock clock;
    auto [tx, rx] = unbounded_queue<int>();
    // The fifth tick ends the loop after about four items, so 50 keep the queue filled throughout.
    for (int i = 0; i < 50; ++i) tx.send(i);
    std::vector<std::string> events;
    int ticks = 0, items = 0;
    block_on(rt, [&]() -> Task<int> {
        co_await run_phase_loop(
            rx, 5ms, clock,
            [&](int) -> Task<LoopControl> {
                events.push_back("item");
                ++items;
                // Each item makes the tick due again, as a flood would over time.
                clock.advance(10ms);
                co_return LoopControl::Continue;
            },
            [&]() -> Task<LoopControl> {
                events.push_back("tick");
                co_return ++ticks == 5 ? LoopControl::Stop : LoopControl::Continue;
            });
        co_return 0;
    }());
    // Every item is followed by a tick: the already-waiting items never run ahead of it.
    ASSERT_GE(events.size(), 2u);
    // The loop stops on a tick, so the last event is not an item and each item has a successor to
    // compare.
    for (std::size_t i = 0; i + 1 < events.size(); ++i)
        if (events[i] == "item") {
            EXPECT_EQ(events[i + 1], "tick") << "at " << i;
        }
    EXPECT_EQ(ticks, 5);
}

}  // namespace
}  // namespace tarvenix::rt

namespace tarvenix::rt {
namespace {

TEST(BoundedQueue, SenderWaitsForRoomAndLosesNothing) {
    Runtime rt;
    auto [tx, rx] = bounded_queue<int>(2);
    std::atomic<int> sent{0};
    std::promise<void> producer_done;
    asio::co_spawn(
        rt.make_strand(),
        [&, tx = std::move(tx)]() mutable -> Task<void> {
            for (int i = 0; i < 100; ++i) {
                co_await tx.send(i);
                // Counted only after send() has returned, so a send still waiting for room does
                // not show: items 0 and 1 fill the two places and the third send stays suspended.
                ++sent;
            }
            producer_done.set_value();
        },
        asio::detached);
    // With nobody receiving, the producer stops at the capacity.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sent.load(), 2);
    EXPECT_EQ(rx.pending(), 2u);
    auto got = block_on(rt, [&rx = rx]() -> Task<std::vector<int>> {
        std::vector<int> out;
        while (out.size() < 100) out.push_back(*co_await rx.receive());
        co_return out;
    }());
    // The producer uses `sent` and `producer_done` from this frame, so the test waits for its last
    // step.
    producer_done.get_future().get();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

}  // namespace
}  // namespace tarvenix::rt

#include "rt/select.hpp"

namespace tarvenix::rt {
namespace {

TEST(Select, WakesOnEitherQueueAndTimesOut) {
    Runtime rt;
    auto [atx, arx] = unbounded_queue<int>();
    auto [btx, brx] = unbounded_queue<std::string>();
    Random random(1);
    // The thread sends through a copy; the test's own `btx` keeps the queue open for the later
    // parts.
    std::thread later([btx = btx] {
        std::this_thread::sleep_for(20ms);
        btx.send("b");
    });
    auto r = block_on(rt, [&]() -> Task<Selected<int, std::string>> {
        co_return co_await select(arx, brx, std::chrono::steady_clock::now() + 5s, random);
    }());
    later.join();
    ASSERT_EQ(r.which, (Selected<int, std::string>::Which::Second));
    EXPECT_EQ(r.second.item, "b");

    // Both queues are empty but still have senders, so only the deadline can end this select.
    auto timed_out = block_on(rt, [&]() -> Task<Selected<int, std::string>> {
        co_return co_await select(arx, brx, std::chrono::steady_clock::now() + 10ms, random);
    }());
    EXPECT_EQ(timed_out.which, (Selected<int, std::string>::Which::TimedOut));

    // Both ready: each side is chosen sometimes, and nothing is lost.
    for (int i = 0; i < 40; ++i) {
        atx.send(i);
        btx.send("x");
    }
    int firsts = 0, seconds = 0;
    // The 80 calls match the 80 queued items, so the expected split of 40 and 40 does not depend
    // on the order in which `random` picks the sides.
    for (int i = 0; i < 80; ++i) {
        auto s = block_on(rt, [&]() -> Task<Selected<int, std::string>> {
            co_return co_await select(arx, brx, std::chrono::steady_clock::now() + 1s, random);
        }());
        (s.which == Selected<int, std::string>::Which::First ? firsts : seconds)++;
    }
    EXPECT_EQ(firsts, 40);
    EXPECT_EQ(seconds, 40);
}

TEST(Queue, ABlockingReceiverGetsEveryItemThenTheEndAndWakesAtShutdown) {
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    auto [tx, rx] = unbounded_queue<int>();
    std::promise<std::vector<int>> got;
    rt.post_blocking([rx = std::move(rx), stop = rt.stop_token(), &got]() mutable {
        std::vector<int> items;
        while (auto item = rx.blocking_receive(stop)) items.push_back(*item);
        got.set_value(std::move(items));
    });
    // The only sender moves into the thread's closure and goes with it, which ends the receiver's
    // loop without a shutdown.
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < 500; ++i) tx.send(i);
    });
    producer.join();
    std::vector<int> expected(500);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(got.get_future().get(), expected);

    // A receiver whose senders all live on still lets the runtime shut down.
    auto [live_tx, live_rx] = unbounded_queue<int>();
    std::promise<void> waiting, woke;
    rt.post_blocking([rx = std::move(live_rx), stop = rt.stop_token(), &waiting, &woke]() mutable {
        // Shutdown stops the pool's context, and a job not yet started would then never run.
        // Waiting for this signal rules that out; whether the stop comes just before or during the
        // blocking receive does not matter.
        waiting.set_value();
        EXPECT_FALSE(rx.blocking_receive(stop));
        woke.set_value();
    });
    waiting.get_future().wait();
    // shutdown() requests the stop first and then joins the pool thread, so it would hang here if
    // the receive did not wake.
    rt.shutdown();
    woke.get_future().wait();
}

}  // namespace
}  // namespace tarvenix::rt
