/*
 * Starts Tarvenixd on loopback and checks what a start leaves behind: nothing after a failure, and
 * a private cookie, working servers and a lasting certificate after a success. The fixture
 * supplies a data directory and two ports, and each test makes a Config from them and wraps the
 * daemon in a Node. That wrapper's destructor releases the daemon, so the next round can take the
 * same directory and ports. Requests go over plain sockets, and the served certificate is read
 * with the openssl command.
 */
#include "daemon/tarvenixd.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "../json_rpc/basic_auth.hpp"
#include "base/testing/skip.hpp"
#include "base/testing/temp_dir.hpp"
#include "daemon_support.hpp"

namespace tarvenix::daemon {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace test;

// The HTTP status line of a getblockchaininfo call with `credential` ("user:password").
std::string rpc_call(std::uint16_t port, const std::string& credential) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"getblockchaininfo","params":[]})";
    const auto colon = credential.find(':');
    const std::string authorization = json_rpc::test::basic(credential.substr(0, colon), credential.substr(colon + 1));
    // "Connection: close" is needed because round_trip() is given no end marker here and reads
    // until the server closes. Content-Length is computed from the body, so the body can be
    // changed freely.
    return round_trip(port, "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " +
                              authorization + "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
}

class DaemonStart : public ::testing::Test {
protected:
    // Builds a new Config on each call, so what one table row changes does not reach the next.
    Config config() const {
        Config c(bitcoin::Network::Regtest, dir.path());
        c.disable_dns_seeds = true;
        c.json_rpc_address = loopback(rpc_port);
        c.electrum_address = loopback(electrum_port);
        return c;
    }
    // Nothing of a failed start may stay: no probe, no credential, no listener.
    void expect_nothing_left() const {
        EXPECT_FALSE(std::filesystem::exists(dir.path() / ".perm_probe"));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / ".cookie"));
        EXPECT_FALSE(listening(rpc_port));
        EXPECT_FALSE(listening(electrum_port));
    }

    testing::TempDir dir;
    // Picked once per test, so all daemons of a test share these ports, and one must be released
    // before the next can bind them.
    std::uint16_t rpc_port = free_port();
    std::uint16_t electrum_port = free_port();
};

TEST_F(DaemonStart, FailuresByStepLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(Config&, const std::filesystem::path&)> setup;
        // Built from the directory, because the paths in the messages are known only when the test
        // runs.
        std::function<std::string(const std::filesystem::path&)> text;
    };
    const Case cases[] = {
        {"missing data directory", [](Config& c, const auto& d) { c.datadir = d / "absent"; },
         [](const auto& d) { return "Data directory at path=" + (d / "absent").string() + " doesn't exist or is not writable"; }},
        {"data directory is a file",
         [](Config& c, const auto& d) {
             // The stream is a temporary, so the file is written and closed at the end of this
             // statement, before the daemon looks at it.
             std::ofstream(d / "file") << "x";
             c.datadir = d / "file";
         },
         [](const auto& d) { return "Data directory at path=" + (d / "file").string() + " doesn't exist or is not writable"; }},
        {"bad connect entry", [](Config& c, const auto&) { c.connect = {"not an address"}; },
         [](const auto&) { return std::string("Could not create chain provider: "); }},
        {"built-in accumulator on Bitcoin",
         [](Config& c, const auto&) {
             // The fixture's Regtest has a built-in accumulator, so the network must change for
             // this failure to occur.
             c.network = bitcoin::Network::Bitcoin;
             c.assume_utreexo = true;
         },
         [](const auto&) {
             return std::string("Could not create chain provider: no built-in assumed accumulator for bitcoin: only 2 of "
                                "its 15 roots are published; give the accumulator in the configuration");
         }},
        {"TLS without files or generation", [](Config& c, const auto&) { c.enable_electrum_tls = true; },
         [](const auto&) { return std::string("Error while reading PKCS#8 certificate "); }},
        {"cookie turned off without credentials", [](Config& c, const auto&) { c.no_rpc_cookie_file = true; },
         [](const auto&) {
             return std::string(
                 "no authentication method configured: cookie auth disabled, no -rpcuser/-rpcpassword or -rpcauth entries");
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Config c = config();
        test.setup(c, dir.path());
        Node node(std::move(c));
        const auto started = node.start();
        ASSERT_FALSE(started);
        // Only the start is compared, since some rows give just the fixed part of a message that
        // goes on with the cause.
        EXPECT_TRUE(started.error().to_string().starts_with(test.text(dir.path()))) << started.error().to_string();
        // Checked while `node` is still alive, so the failed start must have cleaned up by itself
        // and not left it to the destructor.
        expect_nothing_left();
    }
}

TEST_F(DaemonStart, PortsAlreadyTaken) {
    struct Case {
        std::uint16_t taken;
        std::uint16_t other;
        const char* text;
    };
    // A taken Electrum port has an error kind of its own, while a taken JSON-RPC port is reported
    // as a plain Io error.
    const Case cases[] = {
        {electrum_port, rpc_port, "Failed to bind Electrum server: Address already in use"},
        {rpc_port, electrum_port, "Io error Address already in use"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        asio::io_context io;
        // Holds the port until the end of the iteration, so the daemon's attempt to bind it fails.
        tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), test.taken));
        Node node(config());
        const auto started = node.start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().to_string(), test.text);
        // The server whose port was free must not stay up on its own, nor may a cookie be left for
        // a daemon that never started.
        EXPECT_FALSE(listening(test.other));
        EXPECT_FALSE(std::filesystem::exists(dir.path() / ".cookie"));
    }
}

TEST_F(DaemonStart, ServesWithAFreshCookieEachStart) {
    std::string old_cookie;
    // The second round starts in the directory the first one used, which is how a renewed cookie
    // and the refusal of the old one can be seen.
    for (int round = 0; round < 2; ++round) {
        Config c = config();
        c.wallet_descriptor = {{"wpkh(02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9)"}};
        Node node(std::move(c));
        const auto started = node.start();
        ASSERT_TRUE(started) << started.error().to_string();
        EXPECT_EQ(started->json_rpc->port(), rpc_port);
        EXPECT_EQ(started->cookie, dir.path() / ".cookie");

        const std::string cookie = contents(dir.path() / ".cookie");
        // "__cookie__" has 10 characters and the colon is one more, which leaves 64 for the
        // password: 10 + 1 + 64 = 75.
        ASSERT_EQ(cookie.size(), 75u);
        struct stat st {};
        ASSERT_EQ(::stat((dir.path() / ".cookie").c_str(), &st), 0);
        // The mask keeps the permission bits alone; 0600 lets the owner read and write and gives
        // nobody else access.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(cookie, old_cookie);

        EXPECT_TRUE(rpc_call(rpc_port, cookie).starts_with("HTTP/1.1 200")) << rpc_call(rpc_port, cookie);
        // The first round has no earlier cookie to try.
        if (!old_cookie.empty()) {
            EXPECT_TRUE(rpc_call(rpc_port, old_cookie).starts_with("HTTP/1.1 401"));
        }
        const std::string version = electrum_call(electrum_port, "server.version", R"(["t","1.4"])");
        // The id is the one electrum_call() sends, so the reply belongs to this request.
        EXPECT_NE(version.find(R"("id":7)"), std::string::npos) << version;
        old_cookie = cookie;

        // One start per object, one started daemon per data directory.
        const auto again = node.start();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind(), DaemonError::Kind::Io);
        // This daemon is also given the same ports, yet the error expected is the one about the
        // directory, so the directory must be claimed before any port is bound.
        Node other(config());
        const auto beside = other.start();
        ASSERT_FALSE(beside);
        EXPECT_NE(beside.error().to_string().find("is in use by another running node"), std::string::npos);

        node->stop();
        ASSERT_TRUE(node->wait_node_shutdown(30s));
        // The servers outlive the node task.
        EXPECT_TRUE(rpc_call(rpc_port, cookie).starts_with("HTTP/1.1 200"));
    }
    // Looked for after the last round, when the daemon has been released.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "peers.json"));
}

// The certificate a TLS client is shown on the Electrum TLS port.
std::optional<std::string> served_certificate(const SocketAddr& at) {
    // The empty input makes the client leave after the handshake instead of waiting for something
    // to send. run() gives nullopt when the command is absent or exits with a failure.
    const auto shown = run("openssl s_client -connect 127.0.0.1:" + std::to_string(at.port()) +
                           " -servername localhost -showcerts </dev/null");
    if (!shown) return std::nullopt;
    const auto begin = shown->find("-----BEGIN CERTIFICATE-----");
    // The newline belongs to the cut, because the result is compared byte for byte with the PEM
    // file, which ends in one.
    const std::string end_line = "-----END CERTIFICATE-----\n";
    const auto end = shown->find(end_line, begin);
    // Also covers a missing first marker: the search for the end then starts at npos and finds
    // nothing.
    if (begin == std::string::npos || end == std::string::npos) return std::nullopt;
    return shown->substr(begin, end + end_line.size() - begin);
}

TEST_F(DaemonStart, KeepsItsCertificateAcrossStarts) {
    std::string first;
    // The first start finds no certificate and generates one; the second has the same directory
    // and must use what it finds there.
    for (int round = 0; round < 2; ++round) {
        Config c = config();
        c.enable_electrum_tls = true;
        c.generate_cert = true;
        c.electrum_address_tls = "127.0.0.1:0";
        Node node(std::move(c));
        const auto started = node.start();
        ASSERT_TRUE(started) << started.error().to_string();
        ASSERT_TRUE(started->electrum_tls);
        // The port was chosen by the system, so it is taken from the result of the start.
        const auto served = served_certificate(*started->electrum_tls);
        if (!served) TVX_SKIP_OR_FAIL("openssl s_client is not available or did not complete a handshake");
        const std::string cert = contents(dir.path() / "tls" / "cert.pem");
        // Equality with the whole file means the server shows the stored certificate and the file
        // holds nothing else.
        EXPECT_EQ(*served, cert);
        if (round == 0) first = cert;
        // Always holds in the first round, which only records the certificate; the second round is
        // the real check.
        EXPECT_EQ(cert, first) << "a wallet that pinned the first certificate would refuse the second";
    }
}

TEST_F(DaemonStart, StopBeforeStartEndsTheNodeAtItsFirstCheck) {
    Node node(config());
    // The stop comes before there is a node to end. The start must still succeed and must not
    // clear the request, since nothing stops the node a second time before the wait.
    node->stop();
    ASSERT_TRUE(node.start());
    EXPECT_TRUE(node->wait_node_shutdown(30s));
}

}  // namespace
}  // namespace tarvenix::daemon
