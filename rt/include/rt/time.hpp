// Clocks, sleeps and time-outs. `Clock` is the seam tests use to move time forward without
// waiting: it adds an offset to both the monotonic and the wall clock, and wakes the tasks
// that sleep on it when it is moved.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/queue.hpp"
#include "rt/runtime.hpp"

namespace tarvenix::rt {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
    SteadyTime now() const {
        if (frozen_.load(std::memory_order_acquire)) return frozen_steady_ + offset();
        return std::chrono::steady_clock::now() + offset();
    }
    // Unix seconds.
    std::uint64_t unix_now() const {
        const bool frozen = frozen_.load(std::memory_order_acquire);
        auto t = (frozen ? frozen_system_ : std::chrono::system_clock::now()) + offset();
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    }
    // Test seam: from now on the readings stand still, moved only by advance(), so that a
    // test can hold a rate or a limit exactly however fast the machine runs. At most once
    // per clock (readers see the frozen time only once it is complete).
    void freeze() {
        frozen_steady_ = std::chrono::steady_clock::now();
        frozen_system_ = std::chrono::system_clock::now();
        frozen_.store(true, std::memory_order_release);
    }
    // Test seam: every later reading is `by` later, and tasks sleeping on this clock look again.
    void advance(Duration by) {
        offset_ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(by).count());
        std::vector<std::shared_ptr<asio::steady_timer>> sleeping;
        {
            std::lock_guard lock(mutex_);
            for (const auto& weak : sleepers_)
                if (auto timer = weak.lock()) sleeping.push_back(std::move(timer));
        }
        for (const auto& timer : sleeping) detail::wake(timer);
    }

    // Test seam: how many tasks sleep on this clock now, so that a test can move it once a
    // task has gone to sleep.
    std::size_t sleeping() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::count_if(sleepers_.begin(), sleepers_.end(), [](const auto& weak) { return !weak.expired(); }));
    }

    // Returns once a reading of this clock reaches `due`: when the real time comes, or as
    // soon as advance() moves the clock past it. Awaited from the calling task's strand.
    Task<void> sleep_until(SteadyTime due) const {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
        {
            // Registered before the time is first read, so that no advance goes unseen.
            std::lock_guard lock(mutex_);
            std::erase_if(sleepers_, [](const auto& weak) { return weak.expired(); });
            sleepers_.push_back(timer);
        }
        for (;;) {
            const Duration left = due - now();
            if (left <= Duration::zero()) co_return;
            timer->expires_after(left);
            boost::system::error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
        }
    }

private:
    Duration offset() const {
        return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(offset_ns_.load()));
    }
    std::atomic<std::int64_t> offset_ns_{0};
    std::atomic<bool> frozen_{false};
    SteadyTime frozen_steady_{};
    std::chrono::system_clock::time_point frozen_system_{};
    // Timers of the tasks in sleep_until; a finished sleep's entry expires with its timer.
    mutable std::mutex mutex_;
    mutable std::vector<std::weak_ptr<asio::steady_timer>> sleepers_;
};

inline Task<void> sleep_for(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Sleeps until `clock` has moved on by `d`; a test's advance() ends the sleep at once.
inline Task<void> sleep_for(const Clock& clock, Duration d) { co_await clock.sleep_until(clock.now() + d); }

inline Task<void> sleep_until(SteadyTime t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Runs `task` with a time limit measured on `clock`: its result, or nullopt when the limit
// passed first (the task is then cancelled, and has ended when this returns). For operations
// whose cancellation loses nothing of value (connects, reads on a connection that is dropped
// on time-out). Any result type will do: the result travels in an optional, which has the
// empty state the group needs for the branch that lost.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Duration limit, const Clock& clock) {
    auto ex = co_await asio::this_coro::executor;
    const SteadyTime due = clock.now() + limit;
    auto keep = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
    auto [order, task_error, value, sleep_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, keep(std::move(task)), asio::deferred),
                                                         asio::co_spawn(ex, clock.sleep_until(due), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)sleep_error;
    if (order[0] != 0) co_return std::nullopt;
    if (task_error) std::rethrow_exception(task_error);
    co_return std::move(value);
}

// The same for a task without a result: true when it finished within the limit.
inline Task<bool> with_timeout(Task<void> task, Duration limit, const Clock& clock) {
    auto unit = [](Task<void> t) -> Task<std::monostate> {
        co_await std::move(t);
        co_return std::monostate{};
    };
    co_return (co_await with_timeout(unit(std::move(task)), limit, clock)).has_value();
}

}  // namespace tarvenix::rt
