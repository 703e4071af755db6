// The task runtime: one io_context run by a fixed set of named worker threads, strands for
// long-lived tasks, and a separate pool of named threads for blocking jobs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvenix::rt {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::io_context::executor_type;
using Strand = asio::strand<Executor>;

// Runs job(i) for every i below `count` and returns once all have run; the jobs of one call
// run at once and in any order. A job's exception is rethrown to the caller once all have run.
using ParallelFor = std::function<void(std::size_t count, const std::function<void(std::size_t)>& job)>;

// The machine's available parallelism, 4 when it cannot be told.
unsigned available_parallelism();

struct RuntimeOptions {
    unsigned worker_threads = 4;
    // Above the SwiftSync worker count (one check job per core plus the accumulator builder).
    unsigned blocking_threads = 0;  // 0: hardware concurrency + 4
    std::string thread_name = "tarvenixd";
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return io_.get_executor(); }
    asio::io_context& io_context() { return io_; }
    // A fresh strand: each long-lived task (node, peer, reader, connection) runs on its own.
    Strand make_strand() { return asio::make_strand(io_); }

    unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }
    unsigned blocking_count() const { return static_cast<unsigned>(blocking_threads_.size()); }

    // Starts a task on its own new strand; its exceptions end it quietly.
    void spawn(Task<void> task) { asio::co_spawn(make_strand(), std::move(task), asio::detached); }
    template <class F>
    void spawn_on(const Strand& strand, F&& make_task) {
        asio::co_spawn(strand, std::forward<F>(make_task), asio::detached);
    }

    // Runs a blocking function on the blocking pool and resumes the caller with its result
    // on the caller's own executor.
    template <class F>
    Task<std::invoke_result_t<F>> spawn_blocking(F f) {
        using R = std::invoke_result_t<F>;
        co_return co_await asio::co_spawn(
            blocking_.get_executor(),
            [f = std::move(f)]() mutable -> Task<R> {
                if constexpr (std::is_void_v<R>) {
                    f();
                    co_return;
                } else {
                    co_return f();
                }
            },
            asio::use_awaitable);
    }
    // Fire-and-forget blocking job.
    template <class F>
    void post_blocking(F f) {
        asio::post(blocking_, std::move(f));
    }

    // Jobs on the calling thread and on up to `width - 1` blocking-pool threads. The caller
    // takes jobs until none is left and then waits only for the ones already running: it never
    // waits for a pool thread to start, so a busy or shut-down pool leaves it all the work and
    // the runner stays safe to call after the runtime is gone.
    ParallelFor parallel_for(unsigned width);

    // Whether the calling thread is one of this runtime's workers or blocking-pool threads,
    // which must never block waiting on the runtime's own tasks.
    bool on_own_thread() const;

    // Requested when the runtime shuts down: a blocking job that waits (for a queue, say)
    // waits with this token too, so that shutdown can join its thread.
    std::stop_token stop_token() const { return stop_.get_token(); }

    // Stops both pools and joins their threads; pending tasks are dropped. Idempotent.
    void shutdown();

private:
    void start_threads(asio::io_context& ctx, unsigned count, std::vector<std::thread>& out);

    RuntimeOptions options_;
    asio::io_context io_;
    asio::io_context blocking_;
    asio::executor_work_guard<Executor> io_guard_;
    asio::executor_work_guard<asio::io_context::executor_type> blocking_guard_;
    std::vector<std::thread> workers_;
    std::vector<std::thread> blocking_threads_;
    std::stop_source stop_;
    bool stopped_ = false;
    struct PoolLink;
    // What the runners of parallel_for post to; cut when the runtime shuts down.
    std::shared_ptr<PoolLink> pool_link_;
};

// Name of the calling thread as the OS reports it (for tests and diagnostics).
std::string current_thread_name();

}  // namespace tarvenix::rt
