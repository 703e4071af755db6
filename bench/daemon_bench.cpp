// The daemon as a host runs it (a runtime of 4 workers per node object, JSON-RPC and
// Electrum on loopback, no peers).
//
// Memory: a regtest daemon synced from a bridge in another process (10,000 blocks that pay
// 1,000 scripts of the wallet's descriptor, or the counts given), with both servers; its
// resident memory beyond mapped files (anonymous and shared pages) against the target of
// 64 MiB, and the growth over the process before the start.
//
// Start and stop: on a data directory whose chain store holds 100,000 headers (or the count
// given), the start-up until every listener is bound, and the stop until the last release
// (the node's shut-down with its flush, the runtime's end, the stores' close), each as a
// ratio to opening the chain alone (the store and the chain state over it, as start-up opens
// it) in the same run, paired and interleaved.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "../node/tests/json_rpc/basic_auth.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "chain_builder/chain_builder.hpp"
#include "daemon/tarvenixd.hpp"
#include "peer_support/child_process.hpp"
#include "support/paired_ratio.hpp"
#include "support/proc_status.hpp"

namespace {

using tarvenix::bench::status_kib;

using namespace std::chrono_literals;
using namespace tarvenix;
namespace fs = std::filesystem;

constexpr int kPairs = 9;
const std::string kDescriptor =
    "wpkh(xpub6BosfCnifzxcFwrSzQiqu2DBVTshkCXacvNsWGYJVVhhawA7d4R5WSWGFNbi8Aw6ZRc1brxMyWMzG3DSSSSoekkudhUd9yLb6qx39T9nMdj/0/*)";

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "daemon_bench: %s failed\n", what.c_str());
        std::exit(1);
    }
}

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

fs::path scratch(const std::string& what) {
    const fs::path dir = fs::temp_directory_path() / ("tvx-daemon-bench-" + std::to_string(::getpid()) + "-" + what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Resident pages that no file backs.
double unmapped_rss_mib() { return static_cast<double>(status_kib("RssAnon") + status_kib("RssShmem")) / 1024.0; }

daemon::Config config_for(const fs::path& dir) {
    daemon::Config c(bitcoin::Network::Regtest, dir);
    c.disable_dns_seeds = true;
    c.json_rpc_address = "127.0.0.1:0";
    c.electrum_address = "127.0.0.1:0";
    return c;
}

// A node object as the binding holds one: the runtime first, released in the binding's order.
struct Hosted {
    explicit Hosted(daemon::Config config)
        : runtime(std::in_place, rt::RuntimeOptions{4, 0, "tarvenixd"}),
          daemon(std::make_unique<daemon::Tarvenixd>(std::move(config))) {}
    ~Hosted() { release(); }
    void release() {
        if (!daemon) return;
        if (daemon->kill_signal()->is_set()) check(daemon->wait_node_shutdown(30s), "the node's shut-down");
        runtime.reset();
        daemon.reset();
    }
    std::optional<rt::Runtime> runtime;
    std::unique_ptr<daemon::Tarvenixd> daemon;
};

// The result of one JSON-RPC call with the cookie, or null.
nlohmann::json rpc_result(const daemon::Listening& at, const std::string& method, const std::string& params) {
    namespace asio = boost::asio;
    std::ifstream cookie_file(*at.cookie);
    std::string cookie;
    std::getline(cookie_file, cookie);
    const auto colon = cookie.find(':');
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
    const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " +
                                json_rpc::test::basic(cookie.substr(0, colon), cookie.substr(colon + 1)) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(*at.json_rpc, ec);
    if (ec) return nullptr;
    asio::write(socket, asio::buffer(request), ec);
    std::string reply;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) return nullptr;
    const auto parsed = nlohmann::json::parse(reply.substr(head_end + 4), nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("result")) return nullptr;
    return parsed["result"];
}

bool eventually(const std::function<bool()>& done) {
    const double deadline = now_s() + 1800;
    while (!done()) {
        if (now_s() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

void memory(std::uint32_t blocks, std::uint32_t scripts) {
    std::printf("== memory: %u blocks paying %u scripts\n", blocks, scripts);
    std::fflush(stdout);
    const double built = now_s();
    testing::Child bridge({TVX_BRIDGE_BINARY, "--blocks", std::to_string(blocks), "--pay",
                           kDescriptor + ":" + std::to_string(scripts), "--persona", "bench:v1"});
    std::string port, last_txid;
    for (std::string line = bridge.line(); !line.empty() && line != "ready"; line = bridge.line()) {
        std::istringstream in(line);
        std::string word, a, b, c, d;
        in >> word >> a >> b >> c >> d;
        if (word == "persona") port = c;
        if (word == "paid") last_txid = d.substr(0, d.find(':'));
    }
    check(!port.empty() && !last_txid.empty(), "the bridge's start");
    std::printf("  bridge ready in %.1f s\n", now_s() - built);

    const fs::path dir = scratch("memory");
    daemon::Config config = config_for(dir);
    config.connect = {"127.0.0.1:" + port};
    config.wallet_descriptor = {{kDescriptor}};
    const double before = unmapped_rss_mib();
    {
        Hosted node(std::move(config));
        const double start = now_s();
        auto started = node.daemon->start(*node.runtime);
        check(bool(started), "start");
        check(eventually([&] { return rpc_result(*started, "getblockchaininfo", "[]").value("blocks", 0u) == blocks; }),
              "the sync");
        // The wallet takes each block after the chain.
        check(eventually([&] { return rpc_result(*started, "getrawtransaction", "[\"" + last_txid + "\"]").is_string(); }),
              "the wallet's last payment");
        const double synced = now_s() - start;
        const double rss = unmapped_rss_mib();
        std::printf("  synced in %.1f s (%.0f blocks/s)\n", synced, blocks / synced);
        std::printf("  resident beyond mapped files: %.1f MiB (target under 64 MiB); %.1f MiB more than before the "
                    "start; all resident %.1f MiB\n",
                    rss, rss - before, status_kib("VmRSS") / 1024.0);
        const double stop = now_s();
        node.daemon->stop();
        check(node.daemon->wait_node_shutdown(30s), "the node's shut-down");
        const double shut_down = now_s();
        node.release();
        std::printf("  stop of the synced node until the last release: %.0f ms (%.0f ms of it until the node task has "
                    "shut down)\n",
                    (now_s() - stop) * 1e3, (shut_down - stop) * 1e3);
    }
    bridge.interrupt_and_wait();
    fs::remove_all(dir);
}

chain::ChainState::Options regtest() {
    chain::ChainState::Options options;
    options.network = bitcoin::Network::Regtest;
    return options;
}

// A data directory whose chain store holds `n` headers on top of the genesis block, flushed.
void store_headers(const fs::path& dir, std::uint32_t n) {
    auto store = chain::FlatChainStore::open(chain::FlatChainStoreConfig(dir / "chaindata"));
    check(bool(store), "opening a new store");
    auto chain = chain::ChainState::create(std::move(*store), regtest());
    check(bool(chain), "creating the chain");
    bitcoin::BlockHeader header = (*chain)->chain_params().genesis.header;
    for (std::uint32_t h = 1; h <= n; ++h) {
        bitcoin::BlockHeader next;
        next.version = 0x20000000;
        next.prev_blockhash = header.hash();
        next.merkle_root.bytes[0] = static_cast<std::uint8_t>(h);
        next.merkle_root.bytes[1] = static_cast<std::uint8_t>(h >> 8);
        next.merkle_root.bytes[2] = static_cast<std::uint8_t>(h >> 16);
        next.time = header.time + 1;
        next.bits = header.bits;
        header = testing::ChainBuilder::mined(next);
        check(bool((*chain)->accept_header(header)), "accepting a header");
    }
    check(bool((*chain)->flush()), "the flush");
}

double open_chain(const fs::path& dir) {
    const double start = now_s();
    auto store = chain::FlatChainStore::open(chain::FlatChainStoreConfig(dir / "chaindata"));
    check(bool(store), "opening the store");
    auto chain = chain::ChainState::load(std::move(*store), regtest());
    check(bool(chain), "loading the chain");
    return now_s() - start;
}

void start_and_stop(std::uint32_t headers) {
    std::printf("== start and stop: %u stored headers\n", headers);
    std::fflush(stdout);
    const fs::path dir = scratch("start");
    const double built = now_s();
    store_headers(dir, headers);
    std::printf("  headers stored in %.1f s\n", now_s() - built);

    bench::PairedRatios ratios;
    ratios.ratio("start until listening / opening the chain", "start", "open chain", "target at most 1.5");
    ratios.ratio("stop until the last release / opening the chain", "stop", "open chain", "reported; target under 1 s wall");
    for (int i = 0; i < kPairs; ++i)
        ratios.pair(
            "start",
            [&] {
                const double start = now_s();
                Hosted node(config_for(dir));
                auto started = node.daemon->start(*node.runtime);
                const double listening = now_s() - start;
                check(bool(started), "start");
                check(rpc_result(*started, "getblockchaininfo", "[]").value("headers", 0u) == headers,
                      "the stored headers after the start");
                const double stop = now_s();
                node.daemon->stop();
                check(node.daemon->wait_node_shutdown(30s), "the node's shut-down");
                const double shut_down = now_s();
                node.release();
                ratios.record("stop", now_s() - stop);
                ratios.record("node shut-down", shut_down - stop);
                return listening;
            },
            "open chain", [&] { return open_chain(dir); });
    std::printf("  medians: start %.1f ms, stop %.1f ms (%.1f ms of it until the node task has shut down), "
                "opening the chain %.1f ms\n",
                ratios.time("start") * 1e3, ratios.time("stop") * 1e3, ratios.time("node shut-down") * 1e3,
                ratios.time("open chain") * 1e3);
    ratios.print();
    fs::remove_all(dir);
}

// The count of argument `i`, or `otherwise` when it is not given.
std::uint32_t argument(int argc, char** argv, int i, std::uint32_t otherwise) {
    if (i >= argc) return otherwise;
    char* end = nullptr;
    const unsigned long n = std::strtoul(argv[i], &end, 10);
    if (*end != '\0' || n == 0 || n > 10'000'000) {
        std::fprintf(stderr, "usage: daemon_bench [HEADERS [BLOCKS [SCRIPTS]]]\n");
        std::exit(2);
    }
    return static_cast<std::uint32_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t headers = argument(argc, argv, 1, 100'000);
    const std::uint32_t blocks = argument(argc, argv, 2, 10'000);
    const std::uint32_t scripts = argument(argc, argv, 3, 1'000);
    // The memory first, in a process that has not run anything else yet.
    memory(blocks, scripts);
    start_and_stop(headers);
    return 0;
}
