// The Electrum server under load and at rest.
//
// Throughput: 100 concurrent clients over loopback, each sending 1,000 requests one after
// the other ("server.ping", then "blockchain.scripthash.get_history" of a script with 100
// transactions), against a bare line-echo server on the same runtime. Each round runs the
// three back to back in turn; the ratio of throughputs is taken per round and the median
// stands, with its spread. Targets: ping at least 0.5x the echo server, history at least 0.25x.
//
// Memory: the server's resident growth for 1,000 idle plain connections (target under 16 MiB)
// and for 100 idle TLS connections. The clients of that part run in a child process forked
// before any thread starts, so that only the server's memory is counted.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "server_harness.hpp"
#include "support/paired_ratio.hpp"

namespace tarvenix::electrum {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

constexpr int kClients = 100;
constexpr int kRequests = 1000;
constexpr int kIdlePlain = 1000;
constexpr int kIdleTls = 100;

// --- The idle clients' process -------------------------------------------------------------

// Commands on the pipe to the child: "plain PORT N", "tls PORT N" (open N connections, send
// one ping on each, read its reply, answer "ready"), "close" (close them, answer "closed").
struct IdleClients {
    int to_child = -1;
    FILE* from_child = nullptr;

    std::string command(const std::string& line) {
        const std::string out = line + "\n";
        if (::write(to_child, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return {};
        char reply[64] = {};
        if (!std::fgets(reply, sizeof reply, from_child)) return {};
        return reply;
    }
};

void run_idle_child(int in, int out) {
    FILE* commands = ::fdopen(in, "r");
    asio::io_context io;
    ssl::context tls_context(ssl::context::tls_client);
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> plain;
    std::vector<std::unique_ptr<ssl::stream<asio::ip::tcp::socket>>> tls;
    const std::string ping = R"({"jsonrpc":"2.0","method":"server.ping","id":1})" "\n";
    char line[128];
    while (std::fgets(line, sizeof line, commands)) {
        char kind[16] = {};
        unsigned port = 0, n = 0;
        std::string answer = "ready\n";
        try {
            if (std::sscanf(line, "%15s %u %u", kind, &port, &n) == 3) {
                const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
                for (unsigned i = 0; i < n; ++i) {
                    std::string reply;
                    if (std::string(kind) == "tls") {
                        auto s = std::make_unique<ssl::stream<asio::ip::tcp::socket>>(io, tls_context);
                        s->next_layer().connect(at);
                        s->handshake(ssl::stream_base::client);
                        asio::write(*s, asio::buffer(ping));
                        asio::read_until(*s, asio::dynamic_buffer(reply), '\n');
                        tls.push_back(std::move(s));
                    } else {
                        auto s = std::make_unique<asio::ip::tcp::socket>(io);
                        s->connect(at);
                        asio::write(*s, asio::buffer(ping));
                        asio::read_until(*s, asio::dynamic_buffer(reply), '\n');
                        plain.push_back(std::move(s));
                    }
                }
            } else {
                plain.clear();
                tls.clear();
                answer = "closed\n";
            }
        } catch (const std::exception& e) {
            answer = std::string("failed ") + e.what() + "\n";
        }
        if (::write(out, answer.data(), answer.size()) < 0) break;
    }
    std::_Exit(0);
}

IdleClients& idle_clients() {
    static IdleClients clients;
    return clients;
}

// Forks the idle clients' process; called first thing in main.
void start_idle_child() {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(down[1]);
        ::close(up[0]);
        run_idle_child(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    idle_clients().to_child = down[1];
    idle_clients().from_child = ::fdopen(up[0], "r");
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// --- The servers -----------------------------------------------------------------------------

// The baseline: each connection's lines written back as they come, on the same runtime.
rt::Task<void> echo_connection(tcp::socket socket) {
    std::string buffer;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buffer.erase(0, n);
    }
}

rt::Task<void> echo_accept_loop(tcp::acceptor listener) {
    for (;;) {
        auto strand = asio::make_strand(listener.get_executor());
        boost::system::error_code ec;
        tcp::socket socket = co_await listener.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        socket.set_option(tcp::no_delay(true), ec);
        asio::co_spawn(strand, echo_connection(std::move(socket)), asio::detached);
    }
}

// The Electrum server (plain and TLS) with a watched script of 100 transactions, and the echo
// server beside it on its runtime.
struct Servers {
    Servers() : harness(tls_options()) {
        const bitcoin::Script script = test::wallet_script(4242);
        (void)harness.wallet().cache_address(script);
        history_hash = test::script_hash_hex(script);
        for (int i = 0; i < 200; ++i) harness.mine();
        std::vector<bitcoin::Transaction> payments;
        for (const auto& coin : harness.builder().take_coins(100))
            payments.push_back(test::pay(coin, {bitcoin::TxOut{10'000, script}}));
        harness.mine(std::move(payments));
        harness.client()->call("server.ping");  // the block is processed before this reply
        asio::co_spawn(harness.runtime().make_strand(), echo_accept_loop(test::loopback_listener(harness.runtime(), echo_port)),
                       asio::detached);
    }
    static test::HarnessOptions tls_options() {
        test::HarnessOptions options;
        options.tls = true;
        return options;
    }

    test::ServerHarness harness;
    std::string history_hash;
    std::uint16_t echo_port = 0;
};

// --- The loaded clients ----------------------------------------------------------------------

struct Round {
    double seconds = 0;
    double p99_us = 0;
};

// 100 connections kept open across rounds; each round every client sends its requests one
// after the other and waits for each reply.
class Load {
public:
    Load(std::uint16_t port, std::string request) : request_(std::move(request) + "\n") {
        for (int i = 0; i < kClients; ++i) {
            sockets_.emplace_back(runtime_.executor());
            sockets_.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
            sockets_.back().set_option(tcp::no_delay(true));
        }
    }

    Round run() {
        std::vector<std::vector<double>> latencies(kClients);
        std::atomic<int> left{kClients};
        std::promise<void> done;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kClients; ++i)
            asio::co_spawn(runtime_.make_strand(), client(sockets_[i], latencies[i], left, done), asio::detached);
        done.get_future().wait();
        Round r;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<double> all;
        for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        r.p99_us = all.empty() ? 0 : all[all.size() * 99 / 100] * 1e6;
        return r;
    }

private:
    rt::Task<void> client(tcp::socket& socket, std::vector<double>& latencies, std::atomic<int>& left,
                          std::promise<void>& done) {
        std::string buffer;
        latencies.reserve(kRequests);
        for (int i = 0; i < kRequests; ++i) {
            const auto sent = std::chrono::steady_clock::now();
            boost::system::error_code ec;
            co_await asio::async_write(socket, asio::buffer(request_), asio::redirect_error(asio::use_awaitable, ec));
            const std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                                  asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            buffer.erase(0, n);
            latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
        }
        if (left.fetch_sub(1) == 1) done.set_value();
    }

    rt::Runtime runtime_{rt::RuntimeOptions{2, 1, "electrum-load"}};
    std::vector<tcp::socket> sockets_;
    std::string request_;
};

bench::PairedRatios ratios;
std::vector<double> echo_rate, ping_rate, history_rate, echo_p99, ping_p99, history_p99;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_Throughput(benchmark::State& state) {
    Servers servers;
    const std::string ping = R"({"jsonrpc":"2.0","method":"server.ping","params":[],"id":1})";
    const std::string history = R"({"jsonrpc":"2.0","method":"blockchain.scripthash.get_history","params":[")" +
                                servers.history_hash + R"("],"id":1})";
    const std::uint16_t port = servers.harness.plain_port();
    Load echo(servers.echo_port, ping), pings(port, ping), histories(port, history);
    constexpr double kTotal = static_cast<double>(kClients) * kRequests;
    std::size_t round = 0;
    for (auto _ : state) {
        // Alternating order, so that a busy machine slows each side of a pair alike.
        Round e, p, h;
        if (round++ % 2 == 0) {
            e = echo.run();
            p = pings.run();
            h = histories.run();
        } else {
            h = histories.run();
            p = pings.run();
            e = echo.run();
        }
        ratios.record("echo", e.seconds);
        ratios.record("ping", p.seconds);
        ratios.record("history", h.seconds);
        echo_rate.push_back(kTotal / e.seconds);
        ping_rate.push_back(kTotal / p.seconds);
        history_rate.push_back(kTotal / h.seconds);
        echo_p99.push_back(e.p99_us);
        ping_p99.push_back(p.p99_us);
        history_p99.push_back(h.p99_us);
    }
    // Throughput ratios: the echo server's time over ours, round by round.
    ratios.ratio("server.ping / echo server", "ping", "echo", "at least 0.5", bench::PairedRatios::Kind::Speed);
    ratios.ratio("get_history of 100 transactions / echo server", "history", "echo", "at least 0.25",
                 bench::PairedRatios::Kind::Speed);
}
BENCHMARK(BM_Throughput)->Iterations(3)->Unit(benchmark::kSecond);

double idle_mib(const char* kind, std::uint16_t port, int n) {
    const std::size_t before = resident_bytes();
    const std::string reply = idle_clients().command(std::string(kind) + " " + std::to_string(port) + " " + std::to_string(n));
    const std::size_t after = resident_bytes();
    idle_clients().command("close");
    if (reply != "ready\n") {
        std::cerr << "idle clients: " << reply;
        return -1;
    }
    return static_cast<double>(after > before ? after - before : 0) / (1024.0 * 1024.0);
}

double plain_mib = 0, tls_mib = 0;

void BM_IdleConnections(benchmark::State& state) {
    Servers servers;
    for (auto _ : state) {
        plain_mib = idle_mib("plain", servers.harness.plain_port(), kIdlePlain);
        tls_mib = idle_mib("tls", servers.harness.tls_port(), kIdleTls);
    }
    state.counters["plain_1000_MiB"] = plain_mib;
    state.counters["tls_100_MiB"] = tls_mib;
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvenix::electrum

int main(int argc, char** argv) {
    using namespace tarvenix::electrum;
    start_idle_child();  // before any thread
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::cout << "\n100 clients x 1,000 requests over loopback (medians of " << ping_rate.size() << " rounds):\n"
              << "  echo server:  " << median(echo_rate) << " requests/s, p99 " << median(echo_p99) << " us\n"
              << "  server.ping:  " << median(ping_rate) << " requests/s, p99 " << median(ping_p99) << " us\n"
              << "  get_history (100 transactions): " << median(history_rate) << " requests/s, p99 "
              << median(history_p99) << " us\n"
              << std::flush;
    ratios.print();
    std::cout << "idle connections, the server's resident growth:\n"
              << "  1,000 plain: " << plain_mib << " MiB (target under 16)\n"
              << "  100 TLS:     " << tls_mib << " MiB\n";
    benchmark::Shutdown();
    ::close(idle_clients().to_child);
    ::wait(nullptr);
    return 0;
}
