#include "rt/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <latch>
#include <mutex>

namespace tarvenix::rt {

struct Runtime::PoolLink {
    std::mutex mutex;
    asio::io_context* pool = nullptr;  // none once the runtime has shut down
};

namespace {

// The jobs of one parallel_for call, shared with the pool threads that help. A helper that
// starts after the last job was taken finds nothing to do and never touches the job, which
// lives only as long as the call.
class Batch {
public:
    Batch(std::size_t count, const std::function<void(std::size_t)>& job) : count_(count), job_(&job) {}

    void work() {
        for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < count_;
             i = next_.fetch_add(1, std::memory_order_relaxed)) {
            try {
                (*job_)(i);
            } catch (...) {
                std::lock_guard lock(failure_mutex_);
                if (!failure_) failure_ = std::current_exception();
            }
            if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == count_) done_.notify_all();
        }
    }

    // Until every job has run; then rethrows the first exception a job threw.
    void wait() {
        for (std::size_t d = done_.load(std::memory_order_acquire); d != count_;
             d = done_.load(std::memory_order_acquire))
            done_.wait(d, std::memory_order_acquire);
        std::lock_guard lock(failure_mutex_);
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    const std::size_t count_;
    const std::function<void(std::size_t)>* const job_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> done_{0};
    std::mutex failure_mutex_;
    std::exception_ptr failure_;
};

}  // namespace

unsigned available_parallelism() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 4 : cores;
}

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      io_(static_cast<int>(std::max(1u, options_.worker_threads))),
      io_guard_(asio::make_work_guard(io_)),
      blocking_guard_(asio::make_work_guard(blocking_)),
      pool_link_(std::make_shared<PoolLink>()) {
    pool_link_->pool = &blocking_;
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
    {
        std::lock_guard lock(pool_link_->mutex);
        pool_link_->pool = nullptr;
    }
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

ParallelFor Runtime::parallel_for(unsigned width) {
    return [link = pool_link_, width](std::size_t count, const std::function<void(std::size_t)>& job) {
        const std::size_t helpers = std::min<std::size_t>(width > 1 ? width - 1 : 0, count > 1 ? count - 1 : 0);
        if (helpers == 0) {
            for (std::size_t i = 0; i < count; ++i) job(i);
            return;
        }
        const auto batch = std::make_shared<Batch>(count, job);
        {
            std::lock_guard lock(link->mutex);
            if (link->pool)
                for (std::size_t h = 0; h < helpers; ++h) asio::post(*link->pool, [batch] { batch->work(); });
        }
        batch->work();
        batch->wait();
    };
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
