// A scripted Electrum client over loopback, plain or TLS, for the server's tests and
// benchmarks: it writes request lines and reads reply and notification lines, keeping the
// notifications that arrive while it waits for a reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "electrum/request.hpp"

namespace tarvenix::electrum::test {

// A server context with a fresh self-signed P-256 certificate for "localhost".
std::shared_ptr<boost::asio::ssl::context> self_signed_server_context();

class ScriptedClient {
public:
    // Connects (and for TLS completes the handshake); throws std::runtime_error on failure.
    static std::unique_ptr<ScriptedClient> plain(std::uint16_t port);
    static std::unique_ptr<ScriptedClient> tls(std::uint16_t port);
    // Connects without starting TLS or sending anything.
    static std::unique_ptr<ScriptedClient> silent(std::uint16_t port);
    ~ScriptedClient();

    void send_raw(std::string_view bytes);
    void send_line(std::string_view line) { send_raw(std::string(line) + "\n"); }
    // The next line from the server, or nothing once it closed the connection. Waiting is
    // bounded only so that a broken server fails the test instead of hanging it.
    std::optional<std::string> read_line();
    std::optional<Json> read_json();

    // Sends one request and returns its whole reply object; notifications that come first
    // are kept for next_notification().
    Json request(std::string_view method, Json params = Json::array());
    // The result member of the reply (null for a failure reply; see request()).
    Json call(std::string_view method, Json params = Json::array()) { return request(method, std::move(params))["result"]; }
    // The next notification, kept or read.
    std::optional<Json> next_notification();
    std::size_t kept_notifications() const { return notifications_.size(); }

    // Whether the server closed the connection (reading and dropping what still arrives).
    bool closed_by_server();

private:
    ScriptedClient();
    template <class Op>
    void run(Op&& start);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<boost::asio::ssl::context> tls_context_;
    std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
    std::string buffer_;
    std::deque<Json> notifications_;
    std::uint64_t next_id_ = 1;
};

}  // namespace tarvenix::electrum::test
