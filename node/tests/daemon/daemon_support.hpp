// Daemon tests' helpers: files and commands, loopback ports and plain request/reply exchanges,
// and a daemon on a runtime of its own, released in the binding's order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/c_handle.hpp"
#include "daemon/tarvenixd.hpp"

namespace tarvenix::daemon::test {

// Output of a command, or nullopt when it could not run or failed.
inline std::optional<std::string> run(const std::string& command) {
    CHandle<FILE, ::pclose> pipe(::popen((command + " 2>/dev/null").c_str(), "r"));
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    if (::pclose(pipe.release()) != 0) return std::nullopt;
    return out;
}

inline std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A loopback port nothing listens on (taken and given back).
inline std::uint16_t free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

inline bool listening(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

inline std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The whole reply to one request on a new connection that the peer or `until` ends.
inline std::string round_trip(std::uint16_t port, const std::string& request, const std::string& until = {}) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    asio::write(socket, asio::buffer(request));
    asio::streambuf reply;
    boost::system::error_code ec;
    if (until.empty())
        asio::read(socket, reply, ec);
    else
        asio::read_until(socket, reply, until, ec);
    return {asio::buffers_begin(reply.data()), asio::buffers_end(reply.data())};
}

// One Electrum request on a new connection, and its reply line.
inline std::string electrum_call(std::uint16_t port, const std::string& method, const std::string& params) {
    return round_trip(port, R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":)" + params + "}\n", "\n");
}

// A daemon on its own runtime, released as the binding releases it: after a stop the node's
// shut-down ends first, then the runtime's tasks, then the daemon's stores close.
class Node {
public:
    explicit Node(Config config) : daemon_(std::make_unique<Tarvenixd>(std::move(config))) {}
    ~Node() { release(); }
    Tarvenixd& operator*() { return *daemon_; }
    Tarvenixd* operator->() { return daemon_.get(); }
    Result<Listening, DaemonError> start() { return daemon_->start(*runtime_); }

    void release() {
        if (!daemon_) return;
        if (daemon_->kill_signal()->is_set()) {
            EXPECT_TRUE(daemon_->wait_node_shutdown(std::chrono::seconds(30)));
        }
        runtime_.reset();
        daemon_.reset();
    }

private:
    std::unique_ptr<Tarvenixd> daemon_;
    std::optional<rt::Runtime> runtime_{std::in_place, rt::RuntimeOptions{2, 2, "tvx-daemon-test"}};
};

}  // namespace tarvenix::daemon::test
