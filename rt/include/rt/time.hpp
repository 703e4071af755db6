// Clocks, sleeps and time-outs. `Clock` is the seam tests use to move time forward without
// waiting: it adds an offset to both the monotonic and the wall clock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/runtime.hpp"

namespace tarvenix::rt {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
    SteadyTime now() const { return std::chrono::steady_clock::now() + offset(); }
    // Unix seconds.
    std::uint64_t unix_now() const {
        auto t = std::chrono::system_clock::now() + offset();
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    }
    // Test seam: every later reading is `by` later.
    void advance(Duration by) { offset_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count()); }

private:
    Duration offset() const {
        return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(offset_ns_.load()));
    }
    std::atomic<std::int64_t> offset_ns_{0};
};

inline Task<void> sleep_for(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Sleeps until `clock` has moved on by `d`, so that a test's advance() ends the sleep within
// `poll` rather than after `d` of real time.
inline Task<void> sleep_for(const Clock& clock, Duration d, Duration poll = std::chrono::milliseconds(10)) {
    const SteadyTime due = clock.now() + d;
    for (SteadyTime now = clock.now(); now < due; now = clock.now()) co_await sleep_for(std::min(due - now, poll));
}

inline Task<void> sleep_until(SteadyTime t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Runs `task` with a time limit: its result, or nullopt when the limit passed first (the task
// is then cancelled). For operations whose cancellation loses nothing of value (connects,
// reads on a connection that is dropped on time-out).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Duration limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto [order, task_error, value, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(task), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] != 0) co_return std::nullopt;
    if (task_error) std::rethrow_exception(task_error);
    co_return std::optional<T>(std::move(value));
}

// The same for a task without a result: true when it finished within the limit.
inline Task<bool> with_timeout(Task<void> task, Duration limit) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    auto [order, task_error, timer_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(task), asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] != 0) co_return false;
    if (task_error) std::rethrow_exception(task_error);
    co_return true;
}

}  // namespace tarvenix::rt
