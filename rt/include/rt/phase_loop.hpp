// The loop every node phase and peer task runs: wait on a periodic tick and an inbound
// queue at once, with these guarantees:
// - the first tick comes at once, then one each period;
// - a tick that is due is served before a waiting item;
// - after one item, the items already waiting are handled before waiting again, but the
//   tick is checked between them, so a flood cannot starve it;
// - the periodic work runs only when the tick fires.
#pragma once

#include <chrono>

#include "rt/queue.hpp"
#include "rt/time.hpp"

namespace tarvenix::rt {

enum class LoopControl { Continue, Stop };

// `on_item(T)` and `on_tick()` are callables returning Task<LoopControl>. The loop also ends
// when the queue is closed and drained. `clock` supplies the time the tick is measured on.
template <class T, class OnItem, class OnTick>
Task<void> run_phase_loop(Receiver<T>& inbox, Duration period, const Clock& clock, OnItem on_item, OnTick on_tick) {
    // Timers run on the real monotonic clock; the test offset only moves the due time.
    auto real_deadline = [&](SteadyTime due) {
        return std::chrono::steady_clock::now() + (due - clock.now());
    };
    SteadyTime next_tick = clock.now();
    for (;;) {
        if (clock.now() >= next_tick) {
            next_tick = clock.now() + period;
            if (co_await on_tick() == LoopControl::Stop) co_return;
            continue;
        }
        Received<T> r = co_await inbox.receive_until(real_deadline(next_tick));
        if (r.status == RecvStatus::Closed) co_return;
        if (r.status == RecvStatus::TimedOut) continue;
        if (co_await on_item(std::move(*r.item)) == LoopControl::Stop) co_return;
        // Drain what is already waiting, yielding to a tick that falls due meanwhile.
        for (std::size_t waiting = inbox.pending(); waiting > 0 && clock.now() < next_tick; --waiting) {
            auto more = inbox.try_receive();
            if (!more) break;
            if (co_await on_item(std::move(*more)) == LoopControl::Stop) co_return;
        }
    }
}

}  // namespace tarvenix::rt
