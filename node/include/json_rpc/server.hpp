// The JSON-RPC endpoint: one HTTP/1.1 listener, one task per connection with keep-alive,
// the route "/" behind the credential check, and the POST handler that feeds the dispatcher.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.hpp"
#include "bitcoin/network.hpp"
#include "json_rpc/auth.hpp"
#include "json_rpc/rpc_impl.hpp"
#include "rt/runtime.hpp"

namespace tarvenix::json_rpc {

// The largest request body read; longer ones get 413.
inline constexpr std::size_t kMaxBodySize = 2 * 1024 * 1024;
// Room for the longest Authorization value accepted and the usual other fields.
inline constexpr std::uint32_t kMaxHeaderSize = 32 * 1024;

// 127.0.0.1 on the network's default JSON-RPC port, used when no address is configured.
boost::asio::ip::tcp::endpoint default_rpc_endpoint(bitcoin::Network network);

struct ServerShared {
    std::shared_ptr<RpcImpl> impl;
    std::shared_ptr<const Auth> auth;
    std::shared_ptr<AuthGate> gate;
};

class RpcServer {
public:
    // Binds and listens during start-up, so that a failure is the caller's to report.
    static Result<std::unique_ptr<RpcServer>, boost::system::error_code> bind(
        rt::Executor executor, const boost::asio::ip::tcp::endpoint& endpoint, ServerShared shared);

    boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }

    // Accepts connections until the listener fails or is closed; gives the error that ended
    // it. Only this task ends: connections already open go on.
    rt::Task<boost::system::error_code> serve();
    // Stops accepting (from any thread).
    void close();

    RpcServer(rt::Strand strand, boost::asio::ip::tcp::acceptor acceptor, ServerShared shared);

private:
    rt::Strand strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint local_;
    std::shared_ptr<const ServerShared> shared_;
};

}  // namespace tarvenix::json_rpc
