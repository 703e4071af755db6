/*
 * Checks the SOCKS5 client in two halves. First Socks5Exchange is driven by hand, without sockets:
 * a test starts it, takes the bytes it wants to send, feeds it reply bytes and looks at how many
 * it wants next. Then open_via runs Socks5StreamBuilder::open to its end against a scripted proxy,
 * a closed port or a real microsocks process and returns the open socket or the error. Where a
 * tunnel opens, an echo through it shows that the handshake left no stray bytes in the stream.
 */
#include "wire/p2p_wire/socks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/loopback.hpp"
#include "wire/p2p_wire/onion.hpp"

namespace tarvenix::wire {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The helpers differ in what they put in the host: a parsed address here and in v6, plain text in
// name. That choice decides the address type in the request. Malformed address text throws, so a
// typing error fails the test.
Socks5Destination v4(const char* ip, std::uint16_t port) { return {asio::ip::make_address_v4(ip), port}; }
Socks5Destination v6(const char* ip, std::uint16_t port) { return {asio::ip::make_address_v6(ip), port}; }
Socks5Destination name(std::string n, std::uint16_t port) { return {std::move(n), port}; }

// ---- the exchange without I/O ---------------------------------------------------------------

TEST(Socks5Exchange, BytesOfEachDestinationKind) {
    struct Case {
        Socks5Destination dest;
        Bytes request;
    };
    // Each request is version 5, command 1, a zero byte, the address type, the address and the
    // port with its high byte first: 8333 is 0x20, 0x8d and 443 is 0x01, 0xbb. A name has its
    // length in front, 4 for ab.c.
    const std::vector<Case> cases = {
        {v4("1.2.3.4", 8333), {5, 1, 0, 1, 1, 2, 3, 4, 0x20, 0x8d}},
        {v6("::1", 443), {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb}},
        {name("ab.c", 1), {5, 1, 0, 3, 4, 'a', 'b', '.', 'c', 0, 1}},
    };
    for (const Case& c : cases) {
        auto ex = Socks5Exchange::start(c.dest);
        ASSERT_TRUE(ex.has_value());
        // The greeting offers a single method, 0, which is no authentication.
        EXPECT_EQ(ex->take_write(), Bytes({5, 1, 0}));
        EXPECT_EQ(ex->wanted(), 2u);
        // The request becomes available only after the proxy has accepted that method.
        ASSERT_TRUE(ex->feed(Bytes{5, 0}).has_value());
        EXPECT_EQ(ex->take_write(), c.request);
        // Only the fixed header is asked for at first, because its last byte, the address type,
        // decides how much follows.
        EXPECT_EQ(ex->wanted(), 4u);
    }
}

TEST(Socks5Exchange, BoundAddressLengthFollowsItsType) {
    struct Case {
        std::uint8_t atyp;
        std::vector<std::size_t> reads;  // sizes after the 4-byte header
    };
    // The address and the two port bytes are read together: 4 + 2 = 6 for IPv4 and 16 + 2 = 18 for
    // IPv6. A name needs its length byte first, as the count is unknown until then.
    const std::vector<Case> cases = {{1, {6}}, {4, {18}}, {3, {1, 0}}};
    for (const Case& c : cases) {
        auto ex = Socks5Exchange::start(v4("1.2.3.4", 1));
        ASSERT_TRUE(ex->feed(Bytes{5, 0}).has_value());
        // Takes the request out, so that the check at the end proves nothing more is to be written
        // once the exchange is done.
        ex->take_write();
        ASSERT_TRUE(ex->feed(Bytes{5, 0, 0, c.atyp}).has_value());
        if (c.atyp == 3) {
            EXPECT_EQ(ex->wanted(), 1u);
            ASSERT_TRUE(ex->feed(Bytes{0}).has_value());
            EXPECT_EQ(ex->wanted(), 2u);  // length 0: exactly the port follows
            ASSERT_TRUE(ex->feed(Bytes{0, 0}).has_value());
        } else {
            EXPECT_EQ(ex->wanted(), c.reads[0]);
            ASSERT_TRUE(ex->feed(Bytes(c.reads[0], 0)).has_value());
        }
        EXPECT_TRUE(ex->done());
        EXPECT_TRUE(ex->take_write().empty());
    }
}

TEST(Socks5Exchange, NamesLongerThan255BytesAreRefused) {
    // The length goes into a single byte, so 255 is the longest name that can be sent. One byte
    // more is refused at the start, before anything is written.
    EXPECT_TRUE(Socks5Exchange::start(name(std::string(255, 'a'), 1)).has_value());
    const auto too_long = Socks5Exchange::start(name(std::string(256, 'a'), 1));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), Socks5Error::DomainNameTooLong);
}

TEST(Socks5Destinations, FromPeerAddresses) {
    OnionV3Addr onion;
    onion.key.fill(7);
    // A CJDNS address has the form of an IPv6 address in fc00::/8, so it is passed to the proxy as
    // one.
    const std::array<std::uint8_t, 16> cj{0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const auto d4 = socks5_destination({AddrV2::ipv4({1, 2, 3, 4}), 8333});
    ASSERT_TRUE(d4.has_value());
    EXPECT_EQ(std::get<asio::ip::address_v4>(d4->host).to_string(), "1.2.3.4");
    EXPECT_EQ(d4->port, 8333);
    const auto dcj = socks5_destination({AddrV2::cjdns(cj), 1});
    EXPECT_EQ(std::get<asio::ip::address_v6>(dcj->host).to_string(), "fc00::1");
    const auto dtor = socks5_destination({AddrV2::tor_v3(onion.key), 9050});
    ASSERT_TRUE(dtor.has_value());
    const auto& host = std::get<std::string>(dtor->host);
    // 56 base32 characters and the 6 of ".onion". The proxy gets the name as text, since there is
    // no IP address to give.
    EXPECT_EQ(host.size(), 62u);
    EXPECT_EQ(host, onion.as_human_readable());
    // These kinds have no form that a SOCKS5 request could carry here, so the conversion itself
    // fails.
    for (const AddrV2& other : {AddrV2::i2p({}), AddrV2::tor_v2({})}) {
        const auto d = socks5_destination({other, 1});
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().kind(), TransportError::Kind::InvalidAddress);
    }
}

// ---- over sockets ----------------------------------------------------------------------------

// `Target` is a Socks5Destination or a BitcoinSocketAddr.
template <class Target>
Result<tcp::socket, TransportError> open_via(asio::io_context& io, std::uint16_t proxy_port, const Target& dest) {
    // Empty until the coroutine stores its result, which has happened by the time run() returns.
    std::optional<Result<tcp::socket, TransportError>> out;
    // The lambda captures locals by reference. This holds because io.run() below returns only when
    // the coroutine has finished, while they still exist.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            out.emplace(co_await Socks5StreamBuilder::open(
                tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port), dest));
        },
        asio::detached);
    io.run();
    // A finished run() leaves the context stopped, and restart() makes it usable again. The
    // returned socket belongs to io, so the caller must keep io alive longer than the socket.
    io.restart();
    return std::move(*out);
}

// A loopback port nobody listens on (it was free a moment ago).
std::uint16_t unused_port() {
    testing::Listener probe("127.0.0.1");
    return probe.port();
}

// Sends a few bytes through the tunnel and expects them back from the echoing far end.
void expect_echo(tcp::socket& s) {
    // The read blocks until exactly as many bytes have come back as were sent.
    const std::string ping = "ping through the proxy";
    asio::write(s, asio::buffer(ping));
    std::string back(ping.size(), '\0');
    asio::read(s, asio::buffer(back));
    EXPECT_EQ(back, ping);
}

TEST(Socks5Proxy, EveryReplyErrorKind) {
    struct Case {
        // connect_reply without a value means that the proxy never answers the connect request,
        // and ending says what it does after its part of the script.
        const char* what;
        Bytes method_reply;
        std::optional<Bytes> connect_reply;
        testing::ScriptedSocks5::Ending ending;
        Socks5Error want;
    };
    using End = testing::ScriptedSocks5::Ending;
    // Failures at each stage: the method reply, the connect reply's version, its bound type, and a
    // close at three points. In the last of these, 5, 0, 0, 1, 127 is a full header and then one
    // of the six bytes still due.
    std::vector<Case> cases = {
        {"method reply version 4", {4, 0}, std::nullopt, End::Echo, Socks5Error::InvalidVersion},
        {"no acceptable method", {5, 0xff}, std::nullopt, End::Echo, Socks5Error::InvalidAuthMethod},
        {"username/password asked", {5, 2}, std::nullopt, End::Echo, Socks5Error::InvalidAuthMethod},
        {"connect reply version 4", {5, 0}, Bytes{4, 0, 0, 1, 0, 0, 0, 0, 0, 0}, End::Echo,
         Socks5Error::InvalidVersion},
        {"unknown bound type", {5, 0}, Bytes{5, 0, 0, 9, 0, 0, 0, 0, 0, 0}, End::Echo, Socks5Error::ConnectionFailed},
        {"closed after greeting", {}, std::nullopt, End::CloseAfterGreeting, Socks5Error::ReadError},
        {"closed after the request", {5, 0}, std::nullopt, End::CloseAfterReply, Socks5Error::ReadError},
        {"closed in the bound address", {5, 0}, Bytes{5, 0, 0, 1, 127}, End::CloseAfterReply, Socks5Error::ReadError},
    };
    // Every failure status of RFC 1928 (general failure to address type not supported).
    for (std::uint8_t status = 1; status <= 8; ++status)
        cases.push_back({"failure status", {5, 0}, Bytes{5, status, 0, 1, 0, 0, 0, 0, 0, 0}, End::Echo,
                         Socks5Error::ConnectionFailed});
    for (const Case& c : cases) {
        // The status cases share one text, so the reply's hex is added to tell them apart.
        SCOPED_TRACE(std::string(c.what) + (c.connect_reply ? " " + to_hex(*c.connect_reply) : ""));
        testing::ScriptedSocks5 proxy(c.method_reply, c.connect_reply, c.ending);
        asio::io_context io;
        auto got = open_via(io, proxy.port(), v4("10.0.0.1", 8333));
        ASSERT_FALSE(got.has_value());
        // Compares the whole error, so the SOCKS5 reason must arrive wrapped as a proxy error and
        // not as a plain I/O error.
        EXPECT_EQ(got.error(), (TransportError{TransportError::Proxy{c.want}}));
    }
}

TEST(Socks5Proxy, OnionNameWithEmptyBoundName) {
    OnionV3Addr onion;
    onion.key.fill(0x42);
    const std::string host = onion.as_human_readable();
    // Bound address of type 3 with length 0: exactly two port bytes follow.
    testing::ScriptedSocks5 proxy({5, 0}, Bytes{5, 0, 0, 3, 0, 0x12, 0x34});
    asio::io_context io;
    auto got = open_via(io, proxy.port(), name(host, 9050));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    expect_echo(*got);
    got->close();
    // The three bytes of the greeting, then the request: type 3 and the name's length, 62.
    Bytes want = {5, 1, 0, 5, 1, 0, 3, 62};
    want.insert(want.end(), host.begin(), host.end());
    want.push_back(0x23);  // 9050
    want.push_back(0x5a);
    const Bytes received = proxy.received();
    // The proxy may also have recorded what went through the tunnel afterwards, so only the
    // beginning is compared.
    ASSERT_GE(received.size(), want.size());
    EXPECT_EQ(Bytes(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
}

TEST(Socks5Proxy, PeerKindWithoutDestinationOpensNoConnection) {
    // Were a connection attempted, the closed port would give Io.
    const std::uint16_t closed_port = unused_port();
    asio::io_context io;
    auto got = open_via(io, closed_port, BitcoinSocketAddr{AddrV2::i2p({}), 0});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TransportError::Kind::InvalidAddress);
}

TEST(Socks5Proxy, UnreachableProxyIsIo) {
    const std::uint16_t closed_port = unused_port();
    asio::io_context io;
    auto got = open_via(io, closed_port, v4("1.2.3.4", 1));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TransportError::Kind::Io);
}

TEST(Socks5Proxy, ConnectsThroughARealProxyByIpv4Ipv6AndName) {
    testing::Microsocks proxy;
    if (!testing::find_program("microsocks")) TVX_SKIP_OR_FAIL(testing::kNoMicrosocks);
    ASSERT_TRUE(proxy.running()) << "microsocks did not start";
    testing::EchoServer echo4("127.0.0.1");
    ASSERT_TRUE(echo4.ok());
    testing::EchoServer echo6("::1");
    // dest is generic because the runs pass both target types of open_via. An ASSERT failing in
    // here leaves only the lambda, so the other runs still take place.
    auto run = [&](const std::string& what, const auto& dest) {
        SCOPED_TRACE(what);
        asio::io_context io;
        auto got = open_via(io, proxy.port(), dest);
        ASSERT_TRUE(got.has_value()) << got.error().debug();
        expect_echo(*got);
    };
    run("ipv4", BitcoinSocketAddr{AddrV2::ipv4({127, 0, 0, 1}), echo4.port()});
    // The name goes to the proxy unresolved, so this run also needs the proxy to look it up.
    run("name", name("localhost", echo4.port()));
    // GTEST_SKIP leaves the test at this point, which is why the IPv4 and name runs come before
    // it.
    if (!echo6.ok()) GTEST_SKIP() << "no IPv6 loopback here; the IPv6 case was not run";
    run("ipv6", BitcoinSocketAddr{AddrV2::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), echo6.port()});

    // A destination the proxy cannot reach comes back as ConnectionFailed.
    const std::uint16_t closed_port = unused_port();
    asio::io_context io;
    auto refused = open_via(io, proxy.port(), v4("127.0.0.1", closed_port));
    ASSERT_FALSE(refused.has_value());
    // Here the closed port is the destination's, so the failure comes as the proxy's answer. When
    // the proxy's own port is closed, UnreachableProxyIsIo expects Io instead.
    EXPECT_EQ(refused.error(), (TransportError{TransportError::Proxy{Socks5Error::ConnectionFailed}}));
}

}  // namespace
}  // namespace tarvenix::wire
