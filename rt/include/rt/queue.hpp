// Unbounded multi-producer, single-consumer queue for tasks.
//
// Written on a mutex, a deque and a wake-up timer rather than on asio's experimental
// channels, whose Boost 1.81 versions drop buffered items on close, refuse try_send for good
// after a cancelled receive, and can lose an item raced against a timer. Here items only
// ever leave the deque under the lock, in the receiving task, so:
// - a receive with a deadline never loses an item;
// - when the last sender is gone the receiver still gets every buffered item, then `Closed`;
// - sending after the receiver is gone fails.
// One wait at a time, from any executor (a receiver may pass from one task to another); the
// runtime must outlive the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/runtime.hpp"

namespace tarvenix::rt {

enum class RecvStatus { Item, TimedOut, Closed };

template <class T>
struct Received {
    RecvStatus status = RecvStatus::Closed;
    std::optional<T> item;
};

namespace detail {

// Wakes a task parked on a timer from any thread: the cancel runs on the timer's own
// executor, after the parked task has registered its wait.
inline void wake(const std::shared_ptr<asio::steady_timer>& timer) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

template <class T>
struct QueueState {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool waiting = false;
    std::shared_ptr<asio::steady_timer> timer;
    // A receiver parked on a thread of its own rather than in a task.
    bool thread_waiting = false;
    std::condition_variable_any thread_wake;
    // Bounded queues only: room for this many items, and the one sending task parked for room.
    std::size_t capacity = SIZE_MAX;
    bool sender_waiting = false;
    std::shared_ptr<asio::steady_timer> sender_timer;

    // With the lock held: the timer to wake, if the receiver is parked in a task; a receiver
    // parked on a thread is woken at once.
    std::shared_ptr<asio::steady_timer> to_wake_locked() {
        if (thread_waiting) thread_wake.notify_one();
        if (!waiting) return nullptr;
        waiting = false;
        return timer;
    }

    // With the lock held: takes the front item and, when a bounded sender waits for room,
    // returns its timer to wake.
    T pop_locked(std::shared_ptr<asio::steady_timer>& wake_sender) {
        T item = std::move(items.front());
        items.pop_front();
        if (sender_waiting) {
            sender_waiting = false;
            wake_sender = sender_timer;
        }
        return item;
    }

    // With the lock held: an item or the end of the stream, if either is there.
    std::optional<Received<T>> ready_locked(std::shared_ptr<asio::steady_timer>& wake_sender) {
        if (!items.empty()) return Received<T>{RecvStatus::Item, pop_locked(wake_sender)};
        if (senders == 0) return Received<T>{RecvStatus::Closed, std::nullopt};
        return std::nullopt;
    }
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) { add(); }
    Sender(const Sender& o) : state_(o.state_) { add(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues an item; false when the receiving side is gone.
    bool send(T item) const {
        if (!state_) return false;
        std::shared_ptr<asio::steady_timer> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->items.push_back(std::move(item));
            wake = state_->to_wake_locked();
        }
        if (wake) detail::wake(wake);
        return true;
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    void add() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        std::shared_ptr<asio::steady_timer> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) wake = state_->to_wake_locked();
        }
        if (wake) detail::wake(wake);
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        close();
        state_ = std::move(o.state_);
        return *this;
    }
    ~Receiver() { close(); }

    // The next item, or nullopt once every sender is gone and the queue is drained.
    Task<std::optional<T>> receive() {
        Received<T> r = co_await wait(std::nullopt);
        co_return std::move(r.item);
    }

    // The next item, waiting until `deadline` at most.
    Task<Received<T>> receive_until(std::chrono::steady_clock::time_point deadline) {
        co_return co_await wait(deadline);
    }

    // For a receiver on a blocking-pool thread: waits on that thread for the next item;
    // nullopt once every sender is gone and the queue is drained, or when `stop` is requested
    // (the runtime shutting down), so that the thread never keeps a shutdown waiting.
    std::optional<T> blocking_receive(std::stop_token stop) {
        std::shared_ptr<asio::steady_timer> wake_sender;
        std::optional<T> item;
        {
            std::unique_lock lock(state_->mutex);
            state_->thread_waiting = true;
            const bool ready = state_->thread_wake.wait(
                lock, stop, [&] { return !state_->items.empty() || state_->senders == 0; });
            state_->thread_waiting = false;
            if (ready && !state_->items.empty()) item.emplace(state_->pop_locked(wake_sender));
        }
        if (wake_sender) detail::wake(wake_sender);
        return item;
    }

    std::optional<T> try_receive() {
        std::shared_ptr<asio::steady_timer> wake_sender;
        std::optional<T> item;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->items.empty()) return std::nullopt;
            item.emplace(state_->pop_locked(wake_sender));
        }
        if (wake_sender) detail::wake(wake_sender);
        return item;
    }

    std::size_t pending() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // For waiting on several queues at once (see select.hpp): whether an item or the end of
    // the stream is there, without taking it.
    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return !state_->items.empty() || state_->senders == 0;
    }
    // Takes what is ready or, atomically with finding nothing, parks `timer` to be woken by
    // the next send or by the last sender leaving.
    std::optional<Received<T>> poll_or_park(const std::shared_ptr<asio::steady_timer>& timer) {
        std::shared_ptr<asio::steady_timer> wake_sender;
        std::optional<Received<T>> r;
        {
            std::lock_guard lock(state_->mutex);
            r = state_->ready_locked(wake_sender);
            if (!r) {
                state_->timer = timer;
                state_->waiting = true;
            }
        }
        if (wake_sender) detail::wake(wake_sender);
        return r;
    }
    void unpark() {
        std::lock_guard lock(state_->mutex);
        state_->waiting = false;
    }

    // Senders see the queue as closed from now on; buffered items are dropped.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        std::shared_ptr<asio::steady_timer> wake_sender;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
            if (state_->sender_waiting) {
                state_->sender_waiting = false;
                wake_sender = state_->sender_timer;
            }
        }
        if (wake_sender) detail::wake(wake_sender);
        state_.reset();
    }

private:
    Task<Received<T>> wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::shared_ptr<detail::QueueState<T>> state = state_;
        auto executor = co_await asio::this_coro::executor;
        std::shared_ptr<asio::steady_timer> timer;
        for (;;) {
            std::shared_ptr<asio::steady_timer> wake_sender;
            {
                std::unique_lock lock(state->mutex);
                if (auto r = state->ready_locked(wake_sender)) {
                    lock.unlock();
                    if (wake_sender) detail::wake(wake_sender);
                    co_return std::move(*r);
                }
                if (deadline && *deadline <= std::chrono::steady_clock::now()) co_return Received<T>{RecvStatus::TimedOut, {}};
                // A wake-up's cancel runs on the timer's executor, so the timer parked must be
                // this waiter's: one left by a wait from another executor would have that cancel
                // race this task's expires_at and async_wait on it.
                if (!state->timer || state->timer->get_executor() != executor)
                    state->timer = std::make_shared<asio::steady_timer>(executor);
                timer = state->timer;
                state->waiting = true;
            }
            timer->expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
            boost::system::error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            std::unique_lock lock(state->mutex);
            state->waiting = false;
            if (!ec) {
                // The deadline passed; an item that raced it is still taken.
                auto r = state->ready_locked(wake_sender);
                lock.unlock();
                if (wake_sender) detail::wake(wake_sender);
                if (r) co_return std::move(*r);
                co_return Received<T>{RecvStatus::TimedOut, {}};
            }
        }
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// The sending side of a bounded queue, for one producing task: `send` waits while the queue
// holds `capacity` items, which pushes back on whatever feeds the producer (a socket).
template <class T>
class BoundedSender {
public:
    explicit BoundedSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    BoundedSender(BoundedSender&& o) noexcept : state_(std::move(o.state_)) {}
    BoundedSender(const BoundedSender&) = delete;
    BoundedSender& operator=(const BoundedSender&) = delete;
    ~BoundedSender() {
        if (!state_) return;
        std::shared_ptr<asio::steady_timer> wake;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) wake = state_->to_wake_locked();
        }
        if (wake) detail::wake(wake);
    }

    // Queues an item once there is room; false when the receiving side is gone.
    Task<bool> send(T item) {
        auto state = state_;
        auto executor = co_await asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<asio::steady_timer> wake, room;
            {
                std::lock_guard lock(state->mutex);
                if (!state->receiver_alive) co_return false;
                if (state->items.size() < state->capacity) {
                    state->items.push_back(std::move(item));
                    wake = state->to_wake_locked();
                } else {
                    if (!state->sender_timer)
                        state->sender_timer = std::make_shared<asio::steady_timer>(
                            executor, std::chrono::steady_clock::time_point::max());
                    state->sender_waiting = true;
                    room = state->sender_timer;
                }
            }
            if (wake) detail::wake(wake);
            if (!room) co_return true;
            boost::system::error_code ec;
            co_await room->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

private:
    std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>();
    state->capacity = capacity == 0 ? 1 : capacity;
    return {BoundedSender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_queue() {
    auto state = std::make_shared<detail::QueueState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tarvenix::rt
