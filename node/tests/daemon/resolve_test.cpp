/*
 * Covers resolve_hostname(), which makes a socket address from a text and a default port. A
 * literal address, with or without a port, is taken directly; other text with a colon has its host
 * looked up; the rest is refused as bad syntax. The default of 50001 differs from the ports in the
 * texts, so each result shows whether the port was read or filled in.
 */
#include "daemon/resolve.hpp"

#include <gtest/gtest.h>

namespace tarvenix::daemon {
namespace {

using Kind = DaemonError::Kind;
namespace ip = boost::asio::ip;

SocketAddr endpoint(const char* address, std::uint16_t port) { return {ip::make_address(address), port}; }

TEST(ResolveHostname, AddressesAndSocketAddressesNeedNoResolver) {
    struct Case {
        const char* text;
        SocketAddr expected;
    };
    // A port that does not parse falls back to the default: 65536 is past the 16-bit range and
    // gives 50001, while "+81" gives 81 and "82:x" gives 82, since the text after the second colon
    // is ignored. An explicit port 0 is kept and not replaced.
    const Case cases[] = {
        {"127.0.0.1", endpoint("127.0.0.1", 50001)},
        {"10.1.2.3:8080", endpoint("10.1.2.3", 8080)},
        {"[::1]:8080", endpoint("::1", 8080)},
        {"[2001:db8::7]:0", endpoint("2001:db8::7", 0)},
        // Not socket addresses, so the host goes to the resolver, which reads a literal itself.
        {"10.1.2.3:", endpoint("10.1.2.3", 50001)},
        {"10.1.2.3:+81", endpoint("10.1.2.3", 81)},
        {"10.1.2.3:65536", endpoint("10.1.2.3", 50001)},
        {"10.1.2.3:82:x", endpoint("10.1.2.3", 82)},
    };
    for (const auto& c : cases) {
        const auto got = resolve_hostname(c.text, 50001);
        ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
        EXPECT_EQ(*got, c.expected) << c.text;
    }
}

TEST(ResolveHostname, HostNamesTakeThePortAfterTheHost) {
    struct Case {
        const char* text;
        std::uint16_t port;
    };
    const Case cases[] = {{"localhost:8080", 8080}, {"localhost:abc", 50001}, {"localhost:", 50001},
                          {"localhost:+8081", 8081}, {"localhost:8082:9", 8082}};
    for (const auto& c : cases) {
        const auto got = resolve_hostname(c.text, 50001);
        ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
        // Only loopback is asked for, because localhost may resolve to an IPv4 or an IPv6 address.
        EXPECT_TRUE(got->address().is_loopback()) << c.text;
        EXPECT_EQ(got->port(), c.port) << c.text;
    }
}

TEST(ResolveHostname, Failures) {
    // None of these holds a colon, so even "localhost" is refused without a lookup, though
    // "localhost:" is accepted above.
    for (const char* text : {"localhost", "", "1.2.3", "01.2.3.4", "1.2.3.4.5"}) {
        const auto got = resolve_hostname(text, 1);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().to_string(), "Invalid IP address: invalid IP address syntax") << text;
    }
    // An IPv6 address without brackets holds a colon: its empty host goes to the resolver.
    const auto bare_ipv6 = resolve_hostname("::1", 1);
    ASSERT_FALSE(bare_ipv6);
    EXPECT_EQ(bare_ipv6.error().kind(), Kind::CouldNotResolveHostname);
    // Only the start is compared, as the rest is the resolver's own message.
    EXPECT_TRUE(bare_ipv6.error().to_string().starts_with("Could not resolve hostname: "));
}

}  // namespace
}  // namespace tarvenix::daemon
