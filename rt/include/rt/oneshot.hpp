// One-shot channel: one value, sent once, received once, either by a task or by a blocking
// thread. Dropping the sender without sending completes the receiver with nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/queue.hpp"

namespace tarvenix::rt {

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool done = false;  // sent, or the sender was dropped
    bool receiver_alive = true;
    std::shared_ptr<asio::steady_timer> timer;  // set while a task waits

    void finish(std::optional<T> v) {
        std::shared_ptr<asio::steady_timer> t;
        {
            std::lock_guard lock(mutex);
            if (done) return;
            value = std::move(v);
            done = true;
            t = std::move(timer);
        }
        cv.notify_all();
        if (t) wake(t);
    }
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        drop();
        state_ = std::move(o.state_);
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Delivers the value; false when the receiver is gone (the value is dropped).
    bool send(T value) {
        if (!state_) return false;
        auto state = std::move(state_);
        {
            std::lock_guard lock(state->mutex);
            if (!state->receiver_alive) return false;
        }
        state->finish(std::move(value));
        return true;
    }
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    void drop() {
        if (state_) std::exchange(state_, nullptr)->finish(std::nullopt);
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->value.reset();
    }

    // The value, or nullopt when the sender was dropped without sending.
    Task<std::optional<T>> receive() {
        auto state = state_;
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          std::chrono::steady_clock::time_point::max());
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->done) co_return std::move(state->value);
                state->timer = timer;
            }
            boost::system::error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    // Blocks the calling thread until the value arrives or the sender is dropped.
    std::optional<T> blocking_receive() {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->done; });
        return std::move(state_->value);
    }

    // Blocks the calling thread at most `limit` until the value arrives or the sender is
    // dropped; whether either happened. The value stays for a receive.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(state_->mutex);
        return state_->cv.wait_for(lock, limit, [&] { return state_->done; });
    }

    // Non-blocking: the value if it has arrived.
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        return std::move(state_->value);
    }

private:
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tarvenix::rt
