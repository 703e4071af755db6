/*
 * Checks how DNS seeds become peer addresses, by the system resolver and by DNS-over-HTTPS through
 * a SOCKS5 proxy. The first group replaces the resolver with a lambda and compares the names
 * asked, the addresses returned and the services given to them. The second runs a local HTTPS stub
 * behind a real proxy process and covers answer parsing, size limits, certificates and timeouts.
 * Its settings install a resolver that fails the test when called, so a name leaking to local DNS
 * is noticed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/https_stub.hpp"
#include "support/loopback.hpp"
#include "base/testing/temp_dir.hpp"
#include "wire/p2p_wire/address_man.hpp"
#include "wire/p2p_wire/service_flags.hpp"

namespace tarvenix::wire {
namespace {

namespace sf = service_flags;
using K = AddressState::Kind;
using testing::HttpReply;
using testing::HttpsStub;

// `make_address` throws on malformed text, so a typo in a test address fails loudly.
IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

// Reduces entries to address and port text, in order, so that one comparison covers content, order
// and count.
std::vector<std::string> shown(const std::vector<LocalAddress>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.address.to_string());
    return out;
}

// ---- system-resolver path ---------------------------------------------------------------------

TEST(DnsSeeds, LookupTablePerServiceFlags) {
    struct Case {
        std::uint64_t flags;
        std::vector<std::pair<std::string, std::uint64_t>> lookups;  // name asked, services given
    };
    // The number in a name is the service filter in hex: x49 is 0x40, 0x8 and 0x1 together. The
    // services given to the results are a separate value, 0x408 for x9. The order of the lookups
    // matters too. Without flags the bare seed name is asked, while NETWORK, alone or with
    // NETWORK_LIMITED, leads to no lookup.
    const std::vector<Case> cases = {
        {sf::UTREEXO | sf::WITNESS, {{"x1000.seed.test", 0x1408}, {"x9.seed.test", 0x408}}},
        {sf::UTREEXO | sf::COMPACT_FILTERS | sf::WITNESS,
         {{"x1000.seed.test", 0x1408}, {"x49.seed.test", 0x448}, {"x9.seed.test", 0x408}}},
        {sf::COMPACT_FILTERS, {{"x49.seed.test", 0x448}}},
        {sf::WITNESS | sf::NETWORK, {{"x9.seed.test", 0x408}}},
        {sf::NONE, {{"seed.test", 0x408}}},
        {sf::NETWORK, {}},
        {sf::NETWORK | sf::NETWORK_LIMITED, {}},
    };
    // Each name answers one IPv4 and one IPv6 address of its own.
    const std::map<std::string, std::vector<IpAddress>> answers = {
        {"x1000.seed.test", {ip("1.0.0.1"), ip("2001:db8::1")}},
        {"x49.seed.test", {ip("1.0.0.2"), ip("2001:db8::2")}},
        {"x9.seed.test", {ip("1.0.0.3"), ip("2001:db8::3")}},
        {"seed.test", {ip("1.0.0.4"), ip("2001:db8::4")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        std::vector<std::string> asked;
        DnsLookupSettings settings;
        // Records the names in the order asked. `at` throws for a name missing from the table, so
        // an unexpected lookup cannot pass as an empty answer.
        settings.resolver = [&](const std::string& host) -> std::optional<std::vector<IpAddress>> {
            asked.push_back(host);
            return answers.at(host);
        };
        Rng rng(9);
        // The clock is read on both sides of the call, as the second may change in between; the
        // entry times must lie within these bounds.
        const std::uint64_t before = time_since_unix();
        const auto got = get_seeds_from_dns(DnsSeed{"seed.test", c.flags}, 8333, settings, rng);
        const std::uint64_t after = time_since_unix();

        std::vector<std::string> want_names;
        std::vector<std::string> want_addrs;
        std::vector<std::uint64_t> want_services;
        for (const auto& [name, services] : c.lookups) {
            want_names.push_back(name);
            for (const IpAddress& a : answers.at(name)) {
                want_addrs.push_back(BitcoinSocketAddr{AddrV2::from_ip(a), 8333}.to_string());
                want_services.push_back(services);
            }
        }
        EXPECT_EQ(asked, want_names);
        EXPECT_EQ(shown(got), want_addrs);
        // Bounded by both sizes, because a count mismatch reported above does not stop the test
        // and must not lead to an out-of-range index.
        for (std::size_t i = 0; i < got.size() && i < want_services.size(); ++i) {
            EXPECT_EQ(got[i].services, want_services[i]);
            EXPECT_EQ(got[i].state.kind(), K::Tried);
            EXPECT_GE(got[i].state.time(), before);
            EXPECT_LE(got[i].state.time(), after);
            EXPECT_GE(got[i].last_connected, before);
            EXPECT_LE(got[i].last_connected, after);
        }
    }
}

TEST(DnsSeeds, AllSeedsOfANetworkInSeedOrder) {
    DnsLookupSettings settings;
    settings.resolver = [](const std::string& host) -> std::optional<std::vector<IpAddress>> {
        if (host == "x9.a.test") return std::vector{ip("1.1.1.1")};
        if (host == "b.test") return std::vector{ip("2.2.2.2")};
        return std::nullopt;  // a seed that fails adds nothing
    };
    // The failing seed stands in the middle, which shows that the ones after it are still asked.
    // The first is answered only under its filtered name, x9.a.test.
    const std::vector<DnsSeed> seeds = {{"a.test", sf::WITNESS}, {"down.test", sf::NONE}, {"b.test", sf::NONE}};
    Rng rng(1);
    EXPECT_EQ(shown(get_seeds_from_dns(seeds, 18333, settings, rng)),
              (std::vector<std::string>{"1.1.1.1:18333", "2.2.2.2:18333"}));
}

// Plain lookups give untried entries without services, unlike the seed lookups above, which mark
// theirs as tried and fill in the services.
TEST(DnsLookup, AnswersBecomeNewEntriesOnThePort) {
    DnsLookupSettings settings;
    settings.resolver = [](const std::string& host) -> std::optional<std::vector<IpAddress>> {
        // fc00::1 lies in fc00::/8, the Cjdns range, so it must not be classed as ordinary IPv6.
        if (host == "ok.test") return std::vector{ip("2001:db8::5"), ip("fc00::1"), ip("9.9.9.9")};
        return std::nullopt;
    };
    Rng rng(2);
    const auto got = do_lookup("ok.test", 8333, settings, rng);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].address.address.kind(), AddrKind::Ipv6);
    EXPECT_EQ(got[0].address.port, 8333);
    EXPECT_EQ(got[1].address.address.kind(), AddrKind::Cjdns);
    EXPECT_EQ(got[2].address.address.kind(), AddrKind::Ipv4);
    for (const auto& e : got) {
        EXPECT_EQ(e.state, AddressState::never_tried());
        EXPECT_EQ(e.services, 0u);
    }
    EXPECT_NE(got[0].id, got[1].id);
    EXPECT_TRUE(do_lookup("nxdomain.test", 8333, settings, rng).empty());
}

// ---- DNS-over-HTTPS through a SOCKS5 proxy ----------------------------------------------------

constexpr const char* kA = R"({"Status":0,"Answer":[{"name":"seed.test.","type":5,"TTL":60,"data":"alias.test."},)"
                           R"({"name":"alias.test.","type":1,"TTL":60,"data":"1.2.3.4"}]})";
// Type 28 is AAAA. The second address is from the Cjdns range, so one answer yields two address
// kinds.
constexpr const char* kAaaa =
    R"({"Status":0,"Answer":[{"type":28,"data":"2001:db8::7"},{"type":28,"data":"fc00::1"}]})";

// Returns a valid JSON answer of exactly `size` bytes. The opening text is 47 bytes and the
// closing quote and brace are 2, so a size of 65536 takes 65487 filler characters. `size` must be
// at least 49, or the unsigned subtraction wraps around.
std::string padded(std::size_t size) {
    std::string body = R"({"Answer":[{"type":1,"data":"1.2.3.4"}],"pad":")";
    body.append(size - body.size() - 2, 'x');
    body += "\"}";
    return body;
}

// A resolver stub answering each record type from a table; the type is the last query member.
HttpsStub::Handler by_type(std::optional<HttpReply> a, std::optional<HttpReply> aaaa) {
    return [a = std::move(a), aaaa = std::move(aaaa)](const std::string& target) -> std::optional<HttpReply> {
        // Matching the end of the target keeps the two types apart, as "&type=28" does not end in
        // "&type=1". An empty optional is passed on to the stub as a request left unanswered.
        if (target.ends_with("&type=1")) return a;
        if (target.ends_with("&type=28")) return aaaa;
        return HttpReply{404, ""};
    };
}

class DohThroughProxy : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::find_program("microsocks")) TVX_SKIP_OR_FAIL(testing::kNoMicrosocks);
        ASSERT_TRUE(proxy_.running()) << "microsocks did not start";
        ASSERT_TRUE(pki_.ok());
    }

    // Settings that reach `stub` as "localhost" through the proxy and trust `ca`.
    DnsLookupSettings settings(const HttpsStub& stub, const testing::TestPki& ca) {
        const auto ca_file = dir_.path() / "ca.pem";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a lookup reads it.
        std::ofstream(ca_file) << ca.ca_pem();
        DnsLookupSettings s;
        s.proxy = BitcoinSocketAddr{AddrV2::ipv4({127, 0, 0, 1}), proxy_.port()};
        // Has to match the name in the `pki_` certificate, or the TLS check would fail in the
        // tests that expect success.
        s.doh.resolver_host = "localhost";
        s.doh.resolver_port = stub.port();
        s.doh.ca_bundle = ca_file.string();
        s.doh.connect_timeout = std::chrono::milliseconds(3000);
        s.doh.timeout = std::chrono::milliseconds(3000);
        // Names go only to the proxy, never to the local resolver.
        s.resolver = [](const std::string& host) -> std::optional<std::vector<IpAddress>> {
            ADD_FAILURE() << "local lookup of " << host;
            return std::nullopt;
        };
        return s;
    }

    tarvenix::testing::TempDir dir_;
    testing::Microsocks proxy_;
    // The certificate name is the resolver host used in `settings`.
    testing::TestPki pki_{"localhost"};
};

TEST_F(DohThroughProxy, ResolverAnswersTable) {
    struct Case {
        const char* what;
        std::optional<HttpReply> a;
        std::optional<HttpReply> aaaa;
        std::vector<std::string> want;
    };
    // A lookup is all or nothing: if either request fails, the good answers of the other are
    // dropped as well. A reply without answers is not a failure, so Status 3 for AAAA still leaves
    // the A result in place. Single unusable records are skipped, but an "Answer" that is not an
    // array fails the lookup. The size cap is inclusive: 65536 bytes pass and 65537 do not, with
    // or without a declared length.
    const std::vector<Case> cases = {
        {"CNAME before the A record", HttpReply{200, kA}, HttpReply{200, kAaaa},
         {"1.2.3.4:8333", "[2001:db8::7]:8333", "[fc00::1]:8333"}},
        {"other types and non-address data are skipped",
         HttpReply{200, R"({"Answer":[{"type":28,"data":"2001:db8::1"},{"type":1,"data":"not an ip"},)"
                        R"({"type":1},{"type":1,"data":"5.6.7.8","extra":true}]})"},
         HttpReply{200, R"({"Status":3})"},
         {"5.6.7.8:8333"}},
        {"no answers at all", HttpReply{200, R"({"Status":3})"}, HttpReply{200, R"({"Answer":[]})"}, {}},
        {"failing AAAA after a good A", HttpReply{200, kA}, HttpReply{500, "{}"}, {}},
        {"failing A", HttpReply{503, kA}, HttpReply{200, kAaaa}, {}},
        {"body that is not JSON", HttpReply{200, kA}, HttpReply{200, "<html>"}, {}},
        {"answer of the wrong shape", HttpReply{200, R"({"Answer":{"type":1}})"}, HttpReply{200, kAaaa}, {}},
        {"oversized body", HttpReply{200, padded(64 * 1024 + 1)}, HttpReply{200, kAaaa}, {}},
        {"oversized body without a length", HttpReply{200, padded(200 * 1024), false}, HttpReply{200, kAaaa}, {}},
        {"body just under the cap", HttpReply{200, padded(64 * 1024)}, HttpReply{200, R"({})"}, {"1.2.3.4:8333"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpsStub stub(pki_, by_type(c.a, c.aaaa));
        ASSERT_TRUE(stub.ok());
        Rng rng(3);
        const auto got = do_lookup("seed.test", 8333, settings(stub, pki_), rng);
        EXPECT_EQ(shown(got), c.want);
    }
}

// Expects the A request before the AAAA one, both carrying the filtered seed name, and the
// resolver's name in both TLS handshakes. The services are the same 0x1408 that the system
// resolver path gives for x1000.
TEST_F(DohThroughProxy, AsksAThenAaaaByNameWithTheServerName) {
    HttpsStub stub(pki_, by_type(HttpReply{200, kA}, HttpReply{200, kAaaa}));
    ASSERT_TRUE(stub.ok());
    Rng rng(4);
    const auto got = get_seeds_from_dns(DnsSeed{"seed.test", sf::UTREEXO}, 8333, settings(stub, pki_), rng);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].address.address.kind(), AddrKind::Ipv6);
    EXPECT_EQ(got[2].address.address.kind(), AddrKind::Cjdns);
    EXPECT_EQ(got[0].services, 0x1408u);
    EXPECT_EQ(stub.targets(), (std::vector<std::string>{"/resolve?name=x1000.seed.test&type=1",
                                                        "/resolve?name=x1000.seed.test&type=28"}));
    EXPECT_EQ(stub.server_names(), (std::vector<std::string>{"localhost", "localhost"}));
}

TEST_F(DohThroughProxy, CertificateMustBeTrustedAndNameTheResolver) {
    const testing::TestPki stranger("localhost");
    const testing::TestPki other_name("resolver.other");
    ASSERT_TRUE(stranger.ok() && other_name.ok());
    struct Case {
        const char* what;
        const testing::TestPki& server;
        const testing::TestPki& trusted;
    };
    // Each row breaks one condition only. The first certificate has the right name but an issuer
    // the client does not trust; the second has a trusted issuer but the wrong name. A client that
    // left out either check would fail one of the rows.
    const std::vector<Case> cases = {
        {"unknown authority", pki_, stranger},
        {"certificate for another name", other_name, other_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpsStub stub(c.server, by_type(HttpReply{200, kA}, HttpReply{200, kAaaa}));
        ASSERT_TRUE(stub.ok());
        Rng rng(5);
        EXPECT_TRUE(do_lookup("seed.test", 8333, settings(stub, c.trusted), rng).empty());
        EXPECT_TRUE(stub.targets().empty());  // no request was sent over the rejected connection
    }
}

TEST_F(DohThroughProxy, UnansweredRequestEndsAtTheTimeout) {
    // The A request gets no reply, while AAAA has a good one, so an empty result shows that the
    // timeout fails the lookup as a whole.
    HttpsStub stub(pki_, by_type(std::nullopt, HttpReply{200, kAaaa}));
    ASSERT_TRUE(stub.ok());
    auto s = settings(stub, pki_);
    // Replaces the 3000 ms of the fixture to keep the wait short.
    s.doh.timeout = std::chrono::milliseconds(300);
    Rng rng(6);
    EXPECT_TRUE(do_lookup("seed.test", 8333, s, rng).empty());
}

TEST(DohProxyRequest, ResolverNameGoesToTheProxyUnresolved) {
    // A proxy that records the CONNECT request and refuses it.
    testing::ScriptedSocks5 proxy({5, 0}, Bytes{5, 5, 0, 1, 0, 0, 0, 0, 0, 0},
                                  testing::ScriptedSocks5::Ending::CloseAfterReply);
    DnsLookupSettings s;
    s.proxy = BitcoinSocketAddr{AddrV2::ipv4({127, 0, 0, 1}), proxy.port()};
    s.doh.resolver_host = "resolver.example";
    s.doh.resolver_port = 443;
    s.resolver = [](const std::string& host) -> std::optional<std::vector<IpAddress>> {
        ADD_FAILURE() << "local lookup of " << host;
        return std::nullopt;
    };
    Rng rng(7);
    EXPECT_TRUE(do_lookup("seed.test", 8333, s, rng).empty());
    const std::string name = "resolver.example";
    // Greeting 5, 1, 0, followed by the CONNECT request with address type 3, a name, and its
    // length, here 16. Type 3 is the point of the test: an IP type would mean that the client had
    // resolved the name itself.
    Bytes want = {5, 1, 0, 5, 1, 0, 3, static_cast<std::uint8_t>(name.size())};
    want.insert(want.end(), name.begin(), name.end());
    // Port 443 is 0x01BB, high byte first. As the comparison is exact, it also shows that nothing
    // more was sent after the refusal.
    want.push_back(0x01);
    want.push_back(0xbb);
    EXPECT_EQ(proxy.received(), want);
}

}  // namespace
}  // namespace tarvenix::wire
