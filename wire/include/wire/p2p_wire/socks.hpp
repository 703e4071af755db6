// SOCKS5 client (RFC 1928, no authentication, CONNECT only): a sans-I/O exchange and an Asio
// driver that runs it over a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "wire/p2p_wire/bitcoin_socket_addr.hpp"
#include "wire/p2p_wire/error.hpp"

namespace tarvenix::wire {

struct Socks5Destination {
    std::variant<boost::asio::ip::address_v4, boost::asio::ip::address_v6, std::string> host;
    std::uint16_t port = 0;
};

// The destination for a peer reached through the proxy: IPv4, IPv6 (CJDNS as IPv6) or the
// onion name of a Tor v3 address; other kinds give InvalidAddress.
Result<Socks5Destination, TransportError> socks5_destination(const BitcoinSocketAddr& target);

// The client side of one exchange. Each round: send take_write() (when not empty), then, unless
// done(), read exactly wanted() bytes and pass them to feed(). The connect request goes out as
// one write: some proxies parse it from a single read.
class Socks5Exchange {
public:
    // Refuses a host name longer than 255 bytes (the protocol's length byte) with
    // DomainNameTooLong; it is never truncated.
    static Result<Socks5Exchange, Socks5Error> start(const Socks5Destination& destination);

    Bytes take_write() { return std::exchange(write_, {}); }
    std::size_t wanted() const { return wanted_; }
    bool done() const { return step_ == Step::Done; }
    // `input` must hold exactly wanted() bytes.
    Result<void, Socks5Error> feed(ByteSpan input);

private:
    enum class Step : std::uint8_t { MethodReply, ReplyHeader, BoundNameLength, BoundAddress, Done };
    Socks5Exchange() = default;

    Step step_ = Step::MethodReply;
    std::size_t wanted_ = 2;
    Bytes write_;
    Bytes request_;  // held back until the method is accepted
};

// Runs the exchange over any Asio stream. A read or write failure is ReadError.
template <class AsyncStream>
boost::asio::awaitable<Result<void, Socks5Error>> socks5_handshake(AsyncStream& stream,
                                                                  const Socks5Destination& destination) {
    auto exchange = Socks5Exchange::start(destination);
    if (!exchange) co_return fail(exchange.error());
    Bytes input;
    for (;;) {
        if (const Bytes chunk = exchange->take_write(); !chunk.empty()) {
            boost::system::error_code ec;
            co_await boost::asio::async_write(stream, boost::asio::buffer(chunk),
                                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) co_return fail(Socks5Error::ReadError);
        }
        if (exchange->done()) co_return Result<void, Socks5Error>{};
        input.resize(exchange->wanted());
        boost::system::error_code ec;
        co_await boost::asio::async_read(stream, boost::asio::buffer(input),
                                         boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return fail(Socks5Error::ReadError);
        if (auto fed = exchange->feed(input); !fed) co_return fail(fed.error());
    }
}

class Socks5StreamBuilder {
public:
    using tcp = boost::asio::ip::tcp;

    // Tunnels an open connection to the proxy to the destination; the same stream comes back.
    static boost::asio::awaitable<Result<tcp::socket, Socks5Error>> connect(tcp::socket stream,
                                                                           const Socks5Destination& destination);

    // Opens a connection to the proxy (a failure is Io) and tunnels it (a failure is Proxy).
    static boost::asio::awaitable<Result<tcp::socket, TransportError>> open(const tcp::endpoint& proxy,
                                                                           const Socks5Destination& destination);
    // The same for a peer address; a kind the proxy cannot be asked for (Tor v2, I2P, unknown)
    // is InvalidAddress before any connection is opened.
    static boost::asio::awaitable<Result<tcp::socket, TransportError>> open(const tcp::endpoint& proxy,
                                                                           const BitcoinSocketAddr& target);
};

}  // namespace tarvenix::wire
