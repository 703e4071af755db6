/*
 * Checks how text becomes a socket address and back: IPv4, bracketed IPv6 and CJDNS, Tor v3 names
 * and host names, with a port that is written out or taken from the network. A large table pairs
 * each text with its display form or its exact error, and a stub resolver answers the host names
 * and records what it was asked. Further tests cover the round trip from address to text, equality
 * and hashing, the onion checksum, and the port parser on its own.
 */
#include "wire/p2p_wire/bitcoin_socket_addr.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <unordered_set>

#include "base/testing/vectors.hpp"
#include "wire/p2p_wire/onion.hpp"

namespace tarvenix::wire {
namespace {

using bitcoin::Network;
using E = BitcoinSocketAddrError;

// The label has 56 characters because a v3 name encodes 35 bytes in base32: the 32-byte key, a
// two-byte checksum and one version byte, and 35 * 8 / 5 = 56.
constexpr std::string_view kOnion = "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion";
constexpr std::string_view kOnionKeyHex = "79bcc625184b05194975c28b66b66b0469f7f6556fb1ac3189a79b40dda32f1f";
// One character of kOnion changed: the checksum no longer matches.
constexpr std::string_view kBadOnion = "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscrye.onion";

// Throws on text that is not an address, so a typing mistake in a test stops it instead of passing
// unnoticed.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// Stub resolver that records every name it is asked.
struct StubResolver {
    // The two kinds of empty answer mean different things. No answer at all is a failed lookup and
    // leads to InvalidDNSName; an empty list is a name that resolves to nothing and leads to
    // NoAssociatedAddress.
    std::map<std::string, std::optional<std::vector<IpAddress>>> answers;
    std::vector<std::string> asked;

    // The returned function points back at this object, so the stub must outlive it and must not
    // be moved meanwhile.
    HostResolver fn() {
        return [this](const std::string& host) -> std::optional<std::vector<IpAddress>> {
            // Recorded before the search, so names without an answer are seen too.
            asked.push_back(host);
            const auto it = answers.find(host);
            return it == answers.end() ? std::nullopt : it->second;
        };
    }
};

struct Case {
    std::string text;
    std::optional<Network> network;
    std::variant<std::string, E> expected;  // display form or error
    // Compared only in rows that expect success; error rows leave it at the default.
    AddrKind kind = AddrKind::Ipv4;
};

TEST(ParseAddress, EveryTextForm) {
    const std::string onion(kOnion);
    // Neighbouring rows show close distinctions. No port falls back to the network's default, but
    // a colon with nothing after it is InvalidPort even when a network is given. The colon after a
    // closing bracket may be missing. An fc00 literal becomes CJDNS, while fd00 stays IPv6. A bare
    // IPv6 text without brackets is refused as TrailingColon, since its colons cannot be told from
    // a port separator. Onion labels must be lower case, of v3 length and with a matching
    // checksum.
    const std::vector<Case> cases = {
        {"", Network::Signet, "127.0.0.1:38333"},
        {"", std::nullopt, E::MissingPort},
        {"1.2.3.4", Network::Bitcoin, "1.2.3.4:8333"},
        {"1.2.3.4", std::nullopt, E::MissingPort},
        {"1.2.3.4:18444", std::nullopt, "1.2.3.4:18444"},
        {"1.2.3.4:+80", std::nullopt, "1.2.3.4:80"},
        {"1.2.3.4:0", std::nullopt, "1.2.3.4:0"},
        {"1.2.3.4:65535", std::nullopt, "1.2.3.4:65535"},
        {"1.2.3.4:", Network::Bitcoin, E::InvalidPort},
        {"1.2.3.4:65536", std::nullopt, E::InvalidPort},
        {"1.2.3.4:+", std::nullopt, E::InvalidPort},
        {"1.2.3.4:-1", std::nullopt, E::InvalidPort},
        {"1.2.3.4:8a", std::nullopt, E::InvalidPort},
        {"1.2.3.4:8333:1", std::nullopt, E::TrailingColon},
        {"[::1]:8333", std::nullopt, "[::1]:8333", AddrKind::Ipv6},
        {"[::1]8333", std::nullopt, "[::1]:8333", AddrKind::Ipv6},
        {"[::1]", Network::Testnet4, "[::1]:48333", AddrKind::Ipv6},
        {"[::1]", std::nullopt, E::MissingPort},
        {"[::1]:", Network::Bitcoin, E::InvalidPort},
        {"[2001:DB8::1]:8333", std::nullopt, "[2001:db8::1]:8333", AddrKind::Ipv6},
        {"[::ffff:1.2.3.4]:1", std::nullopt, "[::ffff:1.2.3.4]:1", AddrKind::Ipv6},
        {"[fc00::1]:8333", std::nullopt, "[fc00::1]:8333", AddrKind::Cjdns},
        {"[fd00::1]:8333", std::nullopt, "[fd00::1]:8333", AddrKind::Ipv6},
        {"[::1", std::nullopt, E::InvalidAddress},
        {"[[::1]]", std::nullopt, E::InvalidAddress},
        {"[::g]:1", std::nullopt, E::InvalidAddress},
        {"[1.2.3.4]:1", std::nullopt, E::InvalidAddress},
        {"[::1]:x", std::nullopt, E::InvalidAddress},
        {"::1", Network::Bitcoin, E::TrailingColon},
        {"2001:db8::1", Network::Bitcoin, E::TrailingColon},
        {onion + ":9050", std::nullopt, onion + ":9050", AddrKind::TorV3},
        {onion, Network::Bitcoin, onion + ":8333", AddrKind::TorV3},
        {onion, std::nullopt, E::MissingPort},
        {onion + ":abc", std::nullopt, E::InvalidPort},
        {onion + ":1:2", std::nullopt, E::TrailingColon},
        {std::string(kBadOnion) + ":9050", std::nullopt, E::InvalidAddress},
        {"PG6MMJIYJMCRSSLVYKFWNNTLARU7P5SVN6Y2YMMJU6NUBXNDF4PSCRYD.onion:1", std::nullopt, E::InvalidAddress},
        {"expyuzz4wqqyqhjn.onion:1", std::nullopt, E::InvalidAddress},
        {"x.onion.com:1", std::nullopt, E::InvalidAddress},
        {".onion:1", std::nullopt, E::InvalidAddress},
        {"seed.example:8333", std::nullopt, "1.2.3.4:8333"},
        {"Seed-1_a.example", Network::Regtest, "1.2.3.4:18444"},
        {"v6.example:1", std::nullopt, "[2001:db8::2]:1", AddrKind::Ipv6},
        {"cjdns.example:1", std::nullopt, "[fc00::5]:1", AddrKind::Ipv6},
        {"01.2.3.4:5", std::nullopt, E::InvalidDNSName},
        {"nxdomain.example:1", std::nullopt, E::InvalidDNSName},
        {"empty.example:1", std::nullopt, E::NoAssociatedAddress},
        {"bad host:1", std::nullopt, E::InvalidDNSName},
        {"a:b:c", std::nullopt, E::TrailingColon},
        {"host.example:", std::nullopt, E::InvalidPort},
    };
    StubResolver stub;
    // cjdns.example returns an fc00 address and is expected as plain IPv6: the CJDNS prefix is
    // recognised in literals but not in resolver answers. The names are matched with their case
    // kept, as the Seed-1_a.example entry shows.
    stub.answers = {
        {"seed.example", std::vector{ip("1.2.3.4")}},
        {"Seed-1_a.example", std::vector{ip("1.2.3.4")}},
        {"v6.example", std::vector{ip("2001:db8::2")}},
        {"cjdns.example", std::vector{ip("fc00::5")}},
        {"empty.example", std::vector<IpAddress>{}},
    };
    const auto resolve = stub.fn();
    Rng rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse_address(c.text, c.network, resolve, rng);
        // The type held in the variant decides which way a row is checked, so a row expecting an
        // error fails if parsing succeeds, and the reverse.
        if (const auto* want = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(got.has_value()) << debug(got.error());
            EXPECT_EQ(got->to_string(), *want);
            EXPECT_EQ(got->address.kind(), c.kind);
        } else {
            ASSERT_FALSE(got.has_value()) << got->to_string();
            EXPECT_EQ(got.error(), std::get<E>(c.expected)) << debug(got.error());
        }
    }
    // Only the host-name form asks the resolver, and never for texts refused before the lookup.
    const std::set<std::string> asked(stub.asked.begin(), stub.asked.end());
    EXPECT_EQ(asked, (std::set<std::string>{"seed.example", "Seed-1_a.example", "v6.example", "cjdns.example",
                                            "01.2.3.4", "nxdomain.example", "empty.example"}));
}

// The address keeps only the 32-byte key; checksum and version are verified while decoding and
// then dropped.
TEST(ParseAddress, OnionKeyIsTheDecodedServiceKey) {
    Rng rng(1);
    const auto got = parse_address(std::string(kOnion) + ":9050", std::nullopt, system_resolve, rng);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(to_hex(got->address.bytes()), kOnionKeyHex);
}

TEST(ParseAddress, HostNameAnswerIsChosenAtRandom) {
    StubResolver stub;
    stub.answers = {{"multi.example", std::vector{ip("1.1.1.1"), ip("2.2.2.2"), ip("2001:db8::9")}}};
    const auto resolve = stub.fn();
    Rng rng(3);
    std::set<std::string> seen;
    // The generator lives outside the loop so that it moves on with each call; a new one with the
    // same seed would repeat the first pick. With uniform picks, 60 draws miss one of three
    // answers with a chance of about 3 * (2/3)^60, below 1 in 10^10.
    for (int i = 0; i < 60; ++i) seen.insert(parse_address("multi.example:1", std::nullopt, resolve, rng)->to_string());
    EXPECT_EQ(seen, (std::set<std::string>{"1.1.1.1:1", "2.2.2.2:1", "[2001:db8::9]:1"}));
}

TEST(ParseAddress, LocalhostThroughTheSystemResolver) {
    const auto got = parse_address("localhost:1234", std::nullopt);
    ASSERT_TRUE(got.has_value()) << debug(got.error());
    EXPECT_EQ(got->port, 1234);
    ASSERT_TRUE(got->address.ip().has_value());
    EXPECT_TRUE(got->address.ip()->is_loopback());
}

// Every IPv4, IPv6, CJDNS and Tor v3 entry of the published fixed-seed lists parses without a
// lookup and shows as written; I2P names are not addresses here.
TEST(ParseAddress, PublishedSeedListsRoundTrip) {
    // Any call is a test failure, which proves that numeric and onion texts are handled without
    // the network.
    const HostResolver no_lookup = [](const std::string& host) -> std::optional<std::vector<IpAddress>> {
        ADD_FAILURE() << "lookup of " << host;
        return std::nullopt;
    };
    for (const char* file : {"nodes_main.txt", "nodes_test.txt", "nodes_testnet4.txt", "nodes_signet.txt"}) {
        SCOPED_TRACE(file);
        TVX_LOAD_VECTOR_OR_SKIP(text, file);
        std::istringstream lines(text);
        std::string line;
        std::size_t onions = 0;
        Rng rng(1);
        while (std::getline(lines, line)) {
            // Cuts the comment from the line. Without a '#', find gives npos and substr keeps the
            // whole line.
            line = line.substr(0, line.find('#'));
            while (!line.empty() && line.back() == ' ') line.pop_back();
            if (line.empty() || line.find(".b32.i2p") != std::string::npos) continue;
            SCOPED_TRACE(line);
            const auto got = parse_address(line, std::nullopt, no_lookup, rng);
            ASSERT_TRUE(got.has_value()) << debug(got.error());
            EXPECT_EQ(got->to_string(), line);
            if (got->address.kind() == AddrKind::TorV3) ++onions;
        }
        // Keeps the test from passing on a file that is empty or whose onion lines were all
        // skipped.
        EXPECT_GT(onions, 50u);
    }
}

// Covers the kinds whose display text can be parsed again. Each text carries its port, so no
// network is needed, and the CJDNS address returns as the same kind because its first byte is
// 0xfc.
TEST(SocketAddr, DisplayFormsParseBack) {
    OnionV3Addr onion;
    onion.key.fill(0xAB);
    const std::vector<BitcoinSocketAddr> addrs = {
        {AddrV2::ipv4({8, 8, 4, 4}), 8333},
        {AddrV2::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 18333},
        {AddrV2::cjdns({0xfc, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), 1},
        {AddrV2::tor_v3(onion.key), 9050},
    };
    Rng rng(1);
    for (const auto& a : addrs) {
        SCOPED_TRACE(a.to_string());
        const auto back = parse_address(a.to_string(), std::nullopt, system_resolve, rng);
        ASSERT_TRUE(back.has_value()) << debug(back.error());
        EXPECT_EQ(*back, a);
    }
    EXPECT_EQ(addrs[1].to_string(), "[2001:db8::1]:18333");
    EXPECT_EQ(addrs[3].to_string(), onion.as_human_readable() + ":9050");
}

TEST(SocketAddr, DisplayOfKindsWithoutTextForm) {
    std::array<std::uint8_t, 10> v2{};
    v2[9] = 0xff;
    std::array<std::uint8_t, 32> i2p{};
    i2p[0] = 0x01;
    // Kinds without a text form are shown as the plain hex of their bytes: ten bytes give 20
    // digits, and 32 bytes give 64, here "01" and 62 zeros.
    EXPECT_EQ((BitcoinSocketAddr{AddrV2::tor_v2(v2), 1}).to_string(), "000000000000000000ff:1");
    EXPECT_EQ((BitcoinSocketAddr{AddrV2::i2p(i2p), 0}).to_string(), "01" + std::string(62, '0') + ":0");
    const auto unknown = AddrV2::from_bip155(42, Bytes{1, 2, 3});
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->kind(), AddrKind::Unknown);
    EXPECT_EQ((BitcoinSocketAddr{*unknown, 5}).to_string(), "unknown:5");
    // Id 1 is IPv4, which needs four bytes, so three are an error. Only an unassigned id such as
    // 42 yields an address of unknown kind.
    EXPECT_FALSE(AddrV2::from_bip155(1, Bytes{1, 2, 3}).has_value());
}

// Four inserts leave three members. Only the last repeats an earlier one in kind, bytes and port,
// so a difference in kind or port alone keeps addresses apart.
TEST(SocketAddr, EqualityAndHashCoverKindBytesAndPort) {
    const std::array<std::uint8_t, 16> b{0xfc, 1};
    std::unordered_set<BitcoinSocketAddr> set;
    set.insert({AddrV2::ipv6(b), 1});
    set.insert({AddrV2::cjdns(b), 1});  // same bytes, other kind
    set.insert({AddrV2::ipv6(b), 2});
    set.insert({AddrV2::ipv6(b), 1});
    EXPECT_EQ(set.size(), 3u);
}

TEST(Onion, ChecksumAndNameOfTheKnownService) {
    OnionV3Addr onion;
    const auto key = from_hex(kOnionKeyHex);
    ASSERT_TRUE(key.has_value());
    std::copy(key->begin(), key->end(), onion.key.begin());
    EXPECT_EQ(onion.as_human_readable(), kOnion);
    // The decoder takes the label alone, so the ".onion" ending after the first 56 characters is
    // cut off.
    const auto label = kOnion.substr(0, 56);
    ASSERT_TRUE(decode_onion_v3_label(label).has_value());
    EXPECT_EQ(*decode_onion_v3_label(label), onion);
    EXPECT_FALSE(decode_onion_v3_label(kBadOnion.substr(0, 56)).has_value());
}

TEST(PortParsing, DefaultPortsPerNetwork) {
    // In the order of kAllNetworks, which the index below relies on.
    const std::array<std::uint16_t, 5> want = {8333, 18333, 48333, 38333, 18444};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(default_p2p_port(bitcoin::kAllNetworks[i]), want[i]);
        EXPECT_EQ(*parse_port_if_present(std::nullopt, bitcoin::kAllNetworks[i]), want[i]);
    }
    // An empty port text is an error even with a network given; only an absent one takes the
    // default. Leading zeros are allowed, and a number far beyond 65535 is refused instead of
    // wrapping around.
    EXPECT_EQ(parse_port_if_present("", Network::Bitcoin).error(), E::InvalidPort);
    EXPECT_EQ(*parse_port_if_present("00080", std::nullopt), 80);
    EXPECT_EQ(parse_port_if_present("99999999999999999999", std::nullopt).error(), E::InvalidPort);
}

}  // namespace
}  // namespace tarvenix::wire
