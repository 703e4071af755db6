#include "rt/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <latch>

namespace tarvenix::rt {

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      io_(static_cast<int>(std::max(1u, options_.worker_threads))),
      io_guard_(asio::make_work_guard(io_)),
      blocking_guard_(asio::make_work_guard(blocking_)) {
    unsigned blocking = options_.blocking_threads;
    if (blocking == 0) blocking = std::max(1u, std::thread::hardware_concurrency()) + 4;
    start_threads(io_, std::max(1u, options_.worker_threads), workers_);
    start_threads(blocking_, blocking, blocking_threads_);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::start_threads(asio::io_context& ctx, unsigned count, std::vector<std::thread>& out) {
    out.reserve(count);
    // Every thread carries its name once the runtime exists.
    std::latch named(count);
    for (unsigned i = 0; i < count; ++i) {
        out.emplace_back([&ctx, &named, name = options_.thread_name] {
            // Linux limits thread names to 15 characters.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            named.count_down();
            ctx.run();
        });
    }
    named.wait();
}

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    stop_.request_stop();
    io_guard_.reset();
    blocking_guard_.reset();
    io_.stop();
    blocking_.stop();
    for (auto& t : workers_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    for (auto& t : blocking_threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    // A thread of our own calling shutdown cannot join itself: let it finish on its own.
    for (auto& t : workers_)
        if (t.joinable()) t.detach();
    for (auto& t : blocking_threads_)
        if (t.joinable()) t.detach();
}

bool Runtime::on_own_thread() const {
    const auto self = std::this_thread::get_id();
    auto is_self = [self](const std::thread& t) { return t.get_id() == self; };
    return std::any_of(workers_.begin(), workers_.end(), is_self) ||
           std::any_of(blocking_threads_.begin(), blocking_threads_.end(), is_self);
}

std::string current_thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace tarvenix::rt
