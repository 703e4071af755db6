/*
 * Turns address text from the settings into one socket address. It tries three readings in order:
 * a bare IP address when there is no colon, a numeric address with a port, and last a host name
 * looked up through the system resolver. That lookup is synchronous and blocks the calling thread.
 */
#include "daemon/resolve.hpp"

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

namespace tarvenix::daemon {
namespace {

namespace ip = boost::asio::ip;
using Kind = DaemonError::Kind;

// Decimal digits only, at least one, at most 65535.
std::optional<std::uint16_t> digits_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the sum small however long the text is: the largest
        // value reached is 65535 * 10 + 9 = 655359, far inside 32 bits.
        if (value > 0xffff) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// A port after a host name may carry a leading '+'.
std::optional<std::uint16_t> host_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    return digits_port(text);
}

// "a.b.c.d:port" or "[ipv6]:port".
std::optional<SocketAddr> socket_addr(std::string_view text) {
    boost::system::error_code ec;
    if (text.starts_with('[')) {
        // In "[::1]:8333" the match is at index 4, so the address is the 3 characters from index 1
        // and the port starts at index 6.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        const auto address = ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        const auto port = digits_port(text.substr(close + 2));
        if (ec || !port) return std::nullopt;
        return SocketAddr(address, *port);
    }
    // The caller has already found a colon in the text. The port is all that follows the first
    // one, so a second colon makes digits_port() fail.
    const auto colon = text.find(':');
    const auto address = ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    const auto port = digits_port(text.substr(colon + 1));
    if (ec || !port) return std::nullopt;
    return SocketAddr(address, *port);
}

}  // namespace

Result<SocketAddr, DaemonError> resolve_hostname(std::string_view address, std::uint16_t default_port) {
    const auto colon = address.find(':');
    if (colon == std::string_view::npos) {
        boost::system::error_code ec;
        const auto ip_address = ip::make_address(std::string(address), ec);
        // Text without a colon has to be an IP address; a host name needs a colon after it to
        // reach the lookup below.
        if (ec) return fail(DaemonError(Kind::InvalidIpAddress, {"invalid IP address syntax"}));
        return SocketAddr(ip_address, default_port);
    }
    if (auto parsed = socket_addr(address)) return *parsed;

    const std::string host(address.substr(0, colon));
    boost::asio::io_context io;
    ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    // No AI_ADDRCONFIG: a host with only loopback configured must still resolve "localhost".
    const auto answers = resolver.resolve(host, "", ip::tcp::resolver::flags(), ec);
    if (ec) return fail(DaemonError::io(Kind::CouldNotResolveHostname, ec));
    if (answers.empty()) return fail(DaemonError(Kind::NoIpAddressesFound, {host}));

    const std::string_view rest = address.substr(colon + 1);
    // The port ends at the next colon, if there is one. A missing or invalid port gives the
    // default, as in "localhost:" or "localhost:70000".
    const auto port = host_port(rest.substr(0, rest.find(':'))).value_or(default_port);
    // The lookup named no service, so just the address of the first answer is used and the port
    // comes from the text.
    return SocketAddr(answers.begin()->endpoint().address(), port);
}

}  // namespace tarvenix::daemon
