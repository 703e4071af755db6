// Listener and proxy addresses as users write them: an IP address, a socket address, or a
// host name with an optional port, resolved with the system resolver.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "daemon/error.hpp"

namespace tarvenix::daemon {

using SocketAddr = boost::asio::ip::tcp::endpoint;

// A text without ':' must be an IP address and gets `default_port`. "1.2.3.4:80" and
// "[::1]:80" are taken as they stand. Anything else is a host (the text before the first
// ':') given to the resolver, whose first answer is used with the port that follows the
// host, or with `default_port` when none reads.
Result<SocketAddr, DaemonError> resolve_hostname(std::string_view address, std::uint16_t default_port);

}  // namespace tarvenix::daemon
