// Waiting on two queues and a deadline at once, as a peer task waits on the node's requests,
// its reader's messages and its tick.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "rt/queue.hpp"
#include "rt/random.hpp"

namespace tarvenix::rt {

template <class A, class B>
struct Selected {
    enum class Which { First, Second, TimedOut } which = Which::TimedOut;
    Received<A> first;   // Item or Closed, when which == First
    Received<B> second;  // Item or Closed, when which == Second
};

// The first of: an item (or the end) of `a`, of `b`, or the deadline. When both queues are
// ready at once, one is chosen at random. Nothing is taken from a queue that is not chosen.
template <class A, class B>
Task<Selected<A, B>> select(Receiver<A>& a, Receiver<B>& b, std::chrono::steady_clock::time_point deadline,
                            Random& random) {
    using S = Selected<A, B>;
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    auto take_first = [&](Received<A> r) { return S{S::Which::First, std::move(r), {}}; };
    auto take_second = [&](Received<B> r) { return S{S::Which::Second, {}, std::move(r)}; };
    for (;;) {
        const bool a_ready = a.ready(), b_ready = b.ready();
        const bool prefer_a = a_ready && (!b_ready || random.uniform(0, 1) == 0);
        if (prefer_a) {
            if (auto r = a.poll_or_park(timer)) co_return take_first(std::move(*r));
        } else if (b_ready) {
            if (auto r = b.poll_or_park(timer)) co_return take_second(std::move(*r));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            a.unpark();
            b.unpark();
            co_return S{};
        }
        if (auto r = a.poll_or_park(timer)) co_return take_first(std::move(*r));
        if (auto r = b.poll_or_park(timer)) {
            a.unpark();
            co_return take_second(std::move(*r));
        }
        timer->expires_at(deadline);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        a.unpark();
        b.unpark();
    }
}

}  // namespace tarvenix::rt
