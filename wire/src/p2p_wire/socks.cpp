/*
 * Runs the client side of a SOCKS5 CONNECT, so that a peer can be reached through a proxy. A
 * target address is first turned into an IP or a host name. A small state machine then holds the
 * bytes to send and the size of the next piece it wants, without doing any I/O itself. The
 * coroutines at the end connect to the proxy, run the handshake and hand back the same socket, now
 * a tunnel to the destination.
 */
#include "wire/p2p_wire/socks.hpp"

#include "wire/p2p_wire/onion.hpp"

namespace tarvenix::wire {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuth = 0;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kAtypIpv4 = 1;
constexpr std::uint8_t kAtypName = 3;
constexpr std::uint8_t kAtypIpv6 = 4;

}  // namespace

// An onion address has no IP form, so it goes out as its readable host name and is left to the
// proxy to resolve. Cjdns addresses are sent as ordinary IPv6. Kinds without a case here fail
// before a proxy is contacted.
Result<Socks5Destination, TransportError> socks5_destination(const BitcoinSocketAddr& target) {
    const AddrV2& a = target.address;
    switch (a.kind()) {
        case AddrKind::Ipv4: return Socks5Destination{a.ip()->to_v4(), target.port};
        case AddrKind::Ipv6:
        case AddrKind::Cjdns: return Socks5Destination{a.ip()->to_v6(), target.port};
        case AddrKind::TorV3: {
            OnionV3Addr onion;
            std::copy(a.bytes().begin(), a.bytes().end(), onion.key.begin());
            return Socks5Destination{onion.as_human_readable(), target.port};
        }
        default: return fail(TransportError{TransportError::InvalidAddress{}});
    }
}

// Builds the CONNECT request up front but queues only the greeting; the request waits in
// `request_` until the proxy has chosen a method.
Result<Socks5Exchange, Socks5Error> Socks5Exchange::start(const Socks5Destination& destination) {
    Socks5Exchange ex;
    Bytes& req = ex.request_;
    req = {kVersion, kConnect, 0x00};
    if (const auto* v4 = std::get_if<boost::asio::ip::address_v4>(&destination.host)) {
        req.push_back(kAtypIpv4);
        const auto b = v4->to_bytes();
        req.insert(req.end(), b.begin(), b.end());
    } else if (const auto* v6 = std::get_if<boost::asio::ip::address_v6>(&destination.host)) {
        req.push_back(kAtypIpv6);
        const auto b = v6->to_bytes();
        req.insert(req.end(), b.begin(), b.end());
    } else {
        const auto& name = std::get<std::string>(destination.host);
        // The name's length travels in a single byte, so 255 is the longest that can be expressed.
        if (name.size() > 255) return fail(Socks5Error::DomainNameTooLong);
        req.push_back(kAtypName);
        req.push_back(static_cast<std::uint8_t>(name.size()));
        req.insert(req.end(), name.begin(), name.end());
    }
    // The port goes in network byte order: 8333 is 0x208D, sent as 0x20 and then 0x8D.
    req.push_back(static_cast<std::uint8_t>(destination.port >> 8));
    req.push_back(static_cast<std::uint8_t>(destination.port));
    ex.write_ = {kVersion, 1, kNoAuth};
    return ex;
}

// Takes exactly the `wanted_` bytes of the current step and sets up the next one. After an error
// the step is left unchanged, so the exchange cannot be resumed and the connection should be given
// up.
Result<void, Socks5Error> Socks5Exchange::feed(ByteSpan input) {
    if (input.size() != wanted_ || step_ == Step::Done) std::abort();  // a driver bug
    switch (step_) {
        case Step::MethodReply:
            if (input[0] != kVersion) return fail(Socks5Error::InvalidVersion);
            if (input[1] != kNoAuth) return fail(Socks5Error::InvalidAuthMethod);
            write_ = std::move(request_);
            step_ = Step::ReplyHeader;
            wanted_ = 4;
            return {};
        case Step::ReplyHeader:
            if (input[0] != kVersion) return fail(Socks5Error::InvalidVersion);
            if (input[1] != 0) return fail(Socks5Error::ConnectionFailed);
            switch (input[3]) {
                // The count covers the bound address and two port bytes: 6 for IPv4, 18 for IPv6.
                // A name has to deliver its length byte first.
                case kAtypIpv4: step_ = Step::BoundAddress; wanted_ = 4 + 2; return {};
                case kAtypIpv6: step_ = Step::BoundAddress; wanted_ = 16 + 2; return {};
                case kAtypName: step_ = Step::BoundNameLength; wanted_ = 1; return {};
                default: return fail(Socks5Error::ConnectionFailed);
            }
        case Step::BoundNameLength:
            step_ = Step::BoundAddress;
            // A length byte of 9 makes the next piece 11 bytes, the name and the port.
            wanted_ = std::size_t{input[0]} + 2;
            return {};
        // The bound address is not used, but its bytes must leave the stream, or they would be
        // taken for the destination's first data.
        case Step::BoundAddress:
            step_ = Step::Done;
            wanted_ = 0;
            return {};
        case Step::Done: break;
    }
    return {};
}

boost::asio::awaitable<Result<Socks5StreamBuilder::tcp::socket, Socks5Error>> Socks5StreamBuilder::connect(
    tcp::socket stream, const Socks5Destination& destination) {
    auto done = co_await socks5_handshake(stream, destination);
    if (!done) co_return fail(done.error());
    co_return std::move(stream);
}

// Failing to reach the proxy is reported as an I/O error and a failed handshake as a proxy error,
// so callers can tell the two apart.
boost::asio::awaitable<Result<Socks5StreamBuilder::tcp::socket, TransportError>> Socks5StreamBuilder::open(
    const tcp::endpoint& proxy, const Socks5Destination& destination) {
    tcp::socket stream(co_await boost::asio::this_coro::executor);
    boost::system::error_code ec;
    co_await stream.async_connect(proxy, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return fail(TransportError::io(ec));
    auto tunnelled = co_await connect(std::move(stream), destination);
    if (!tunnelled) co_return fail(TransportError{TransportError::Proxy{tunnelled.error()}});
    co_return std::move(*tunnelled);
}

boost::asio::awaitable<Result<Socks5StreamBuilder::tcp::socket, TransportError>> Socks5StreamBuilder::open(
    const tcp::endpoint& proxy, const BitcoinSocketAddr& target) {
    auto destination = socks5_destination(target);
    if (!destination) co_return fail(destination.error());
    co_return co_await open(proxy, *destination);
}

}  // namespace tarvenix::wire
