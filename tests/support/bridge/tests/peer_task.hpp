// The node's own peer task connected to a bridge persona over loopback, with its reports
// collected for the test thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "peer_support/map_mempool.hpp"
#include "peer_support/report_log.hpp"
#include "wire/p2p_wire/peer.hpp"

namespace tarvenix::bridge::testing {

using namespace std::chrono_literals;

using Connect = std::function<rt::Task<Result<wire::Connection, wire::TransportError>>()>;

// Only the tick is shortened, so that the peer task looks at its timers often and tests that move
// the clock need not wait long.
inline wire::PeerTimings quick_timings() {
    wire::PeerTimings t;
    t.tick = 10ms;
    return t;
}

// The connection runs on the runtime's threads, while the test thread talks to it through the
// request queue, the report log and the mutex-guarded connect result. The constructor returns
// before the connection is made, so a test learns how it went from connected() or from a report.
class PeerTask {
public:
    explicit PeerTask(Connect connect, wire::PeerTimings timings = quick_timings())
        : mempool_(std::make_unique<tarvenix::testing::MapMempool>()) {
        // The sending end stays here and the receiving end moves into the coroutine, so a request
        // made before the connection is up waits in the queue.
        auto [tx, rx] = rt::unbounded_queue<wire::NodeRequest>();
        requests_ = tx;
        // This address only fills the peer's configuration; where the connection really goes is
        // decided by the connect function alone.
        wire::LocalAddress address{.address = *wire::parse_address("127.0.0.1:18444", bitcoin::Network::Regtest),
                                   .id = 5};
        wire::PeerConfig config{1, address, wire::PeerConnectionKind::regular(1), "/tarvenix-test:0.1/", 0,
                                wire::TransportProtocol::V1, timings};
        boost::asio::co_spawn(
            runtime_.make_strand(),
            [this, config, connect = std::move(connect), rx = std::move(rx)]() mutable -> rt::Task<void> {
                auto c = co_await connect();
                if (!c) {
                    finish_connect(std::nullopt);
                    co_return;
                }
                // The configuration was built with V1 before anything was known, so it has to take
                // the negotiated protocol before the peer is created from it.
                config.transport = c->protocol;
                finish_connect(c->protocol);
                auto [actor, reader_rx] = wire::create_actors(std::move(c->reader), clock);
                // The peer gets the sending end and the reader the receiving one, which lets the
                // peer end the reader's task.
                auto [stop_tx, stop_rx] = rt::oneshot<bool>();
                runtime_.spawn(wire::run_reader(std::move(actor), std::move(stop_rx)));
                runtime_.spawn(wire::create_peer(
                    config,
                    wire::PeerChannels{mempool_, reports_.sink(), std::move(rx), std::move(reader_rx), std::move(stop_tx)},
                    std::move(c->writer), clock, 42));
            },
            boost::asio::detached);
    }
    // The tasks use the members of this object through the captured pointer, so they must be
    // stopped before any member is destroyed.
    ~PeerTask() { runtime_.shutdown(); }

    // The transport the connection ended up with; nullopt when it failed.
    std::optional<wire::TransportProtocol> connected(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        // A timeout returns the same nullopt as a failed connection, since protocol_ is still
        // unset then.
        cv_.wait_for(lock, limit, [&] { return connect_done_; });
        return protocol_;
    }

    void request(wire::NodeRequest r) { requests_.send(std::move(r)); }

    template <class M>
    std::optional<M> wait_for(std::chrono::milliseconds limit = 10s) {
        return reports_.wait_for<M>(limit);
    }
    template <class M>
    std::size_t count_of() {
        return reports_.count_of<M>();
    }

    // Public so that tests can freeze or advance it; the peer and its reader both run on this
    // clock, not on real time.
    rt::Clock clock;

private:
    void finish_connect(std::optional<wire::TransportProtocol> p) {
        // Runs on a runtime thread. Both fields change under one lock, so a waiter that sees
        // connect_done_ also sees the matching protocol.
        std::lock_guard lock(mutex_);
        protocol_ = p;
        connect_done_ = true;
        cv_.notify_all();
    }

    rt::Runtime runtime_;
    domain::SharedMempool mempool_;
    rt::Sender<wire::NodeRequest> requests_;
    std::mutex mutex_;
    std::condition_variable cv_;
    tarvenix::testing::ReportLog reports_;
    bool connect_done_ = false;
    std::optional<wire::TransportProtocol> protocol_;
};

inline Connect direct(std::uint16_t port, bool allow_v1_fallback = true) {
    // The values are captured by copy because the function is called later, from the coroutine.
    return [port, allow_v1_fallback]() {
        return wire::connect(wire::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                             bitcoin::Network::Regtest, allow_v1_fallback);
    };
}

}  // namespace tarvenix::bridge::testing
