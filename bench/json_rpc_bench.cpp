// The JSON-RPC server against bare baselines on the same runtime, in the same run:
// - "getblockcount" over keep-alive connections from 16 concurrent clients with rpcauth
//   credentials (an HMAC per request), against a bare Beast server that answers every request
//   with a fixed body (target: at least 0.5x its requests per second);
// - the "getblock" verbosity 1 record of a 2,000-transaction block in memory, against building
//   and serialising the same document straight with the JSON library (target: at most 1.5x).
// Each ratio is the median of 7 pairs of the baseline and the subject run back to back, printed
// with their spread.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/testing/temp_dir.hpp"
#include "basic_auth.hpp"
#include "bitcoin/serialize.hpp"
#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "chain_builder/chain_builder.hpp"
#include "json_rpc/blockchain.hpp"
#include "json_rpc/server.hpp"
#include "rpc/result_format.hpp"
#include "support/paired_ratio.hpp"
#include "watch_only/kv_database.hpp"

namespace {

using namespace tarvenix;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One call of drive() sends 16 x 200 = 3,200 requests; both HTTP benchmarks report this product
// per iteration, so the two throughputs stay comparable.
constexpr int kClients = 16;
constexpr int kRequestsPerClient = 200;
// The coinbase is counted here: big_block() adds 1,999 spending transactions to it.
constexpr std::size_t kTransactions = 2000;
const std::string kBody = R"({"jsonrpc":"2.0","method":"getblockcount","params":[],"id":1})";

// Answers each lookup with a successful but empty optional, so the RPC services have a block
// source with no network behind it. The block benchmark hands its block to block_record()
// directly.
class NoBlocks final : public json_rpc::BlockSource {
public:
    rt::Task<Result<std::optional<bitcoin::Block>, std::string>> get_block(const bitcoin::uint256&) override {
        co_return std::optional<bitcoin::Block>();
    }
};

// Owns its socket and serves one request at a time until a read or write fails. A client that
// hangs up ends the loop through the read's error, and the stream closes the socket as the
// coroutine's frame goes.
rt::Task<void> bare_connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept outside the loop because a read may take in bytes past the end of one message; the next
    // read must find them here.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        boost::system::error_code ec;
        co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        http::response<http::string_body> res(http::status::ok, req.version());
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"result":0,"id":1})";
        // Follows the client's wish, so that one connection can carry all 200 requests of a
        // drive() thread.
        res.keep_alive(req.keep_alive());
        // Derives Content-Length from the body, so it must come after the body is set. On a
        // connection that stays open the client needs that length to know where the response ends.
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

// Holds the acceptor by reference, so the acceptor has to outlive this coroutine. Each accepted
// socket gets its own strand, which lets connections run in parallel on the runtime's threads.
rt::Task<void> bare_server(tcp::acceptor& acceptor) {
    for (;;) {
        tcp::socket socket(asio::make_strand(acceptor.get_executor()));
        boost::system::error_code ec;
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Taken before the socket is moved: the order in which co_spawn's arguments are evaluated
        // is unspecified, so asking the socket inside the call could reach a moved-from object.
        auto ex = socket.get_executor();
        asio::co_spawn(ex, bare_connection(std::move(socket)), asio::detached);
    }
}

// Member order matters. The directory is declared first and so destroyed last, after the chain and
// wallet whose files lie in it; the runtime precedes the server and the bare acceptor, which are
// built on its executor.
struct Fixture {
    testing::TempDir dir;
    std::shared_ptr<chain::ChainState> chain;
    std::shared_ptr<json_rpc::RpcImpl> impl;
    rt::Runtime runtime{rt::RuntimeOptions{4, 1, "rpc-bench"}};
    std::unique_ptr<json_rpc::RpcServer> server;
    tcp::acceptor bare{runtime.executor()};
    std::string authorization;
    bitcoin::Block big;

    Fixture() {
        chain::FlatChainStoreConfig config(dir.path() / "chaindata");
        config.block_index_size = 1024;
        config.headers_file_size = 256;
        config.fork_file_size = 16;
        config.cache_size = 64;
        chain = *chain::ChainState::create(std::move(*chain::FlatChainStore::open(config)),
                                           {bitcoin::Network::Regtest, chain::AssumeValidArg::disabled(), {}});
        json_rpc::RpcConfig rpc_config;
        rpc_config.network = bitcoin::Network::Regtest;
        rpc_config.chain_store_dir = config.path;
        std::shared_ptr<watch_only::AddressCache> wallet = std::move(*watch_only::AddressCache::open(
            std::move(*watch_only::KvDatabase::open(dir.path() / "wallet", std::size_t{1} << 24)),
            std::make_unique<chain::ConsensusMerkle>()));
        json_rpc::RpcServices services{chain, std::move(wallet), wire::NodeHandle(wire::NodeSender{}),
                                       std::make_shared<NoBlocks>(), std::make_shared<wire::node::KillSignal>(), nullptr};
        impl = std::make_shared<json_rpc::RpcImpl>(std::move(services), std::move(rpc_config));
        const std::string password = "bench-password";
        // The user and password here must match the authorization header built below, since
        // drive() aborts on any status but 200.
        auto auth = std::make_shared<json_rpc::Auth>(json_rpc::Auth{json_rpc::RpcAuth::from_password("bench", password)});
        // Port 0 lets the system pick a free port; the benchmarks read it back from
        // local_endpoint().
        server = std::move(*json_rpc::RpcServer::bind(runtime.executor(), {asio::ip::address_v4::loopback(), 0},
                                                      {impl, auth, json_rpc::AuthGate::create()}));
        // The server is passed as a parameter, not captured: a parameter lives in the coroutine's
        // frame, while captures would die with the temporary lambda at the end of this statement.
        runtime.spawn([](json_rpc::RpcServer& s) -> rt::Task<void> { co_await s.serve(); }(*server));
        bare.open(tcp::v4());
        bare.bind({asio::ip::address_v4::loopback(), 0});
        bare.listen();
        runtime.spawn(bare_server(bare));
        authorization = json_rpc::test::basic("bench", password);
        big = big_block();
    }

    // A block of kTransactions two-in, two-out transactions whose header the chain knows.
    bitcoin::Block big_block() {
        bitcoin::Block block;
        // The genesis header supplies the fields not set here. The new parent hash and a time 600
        // seconds later turn it into a child of the current best block.
        block.header = chain->chain_params().genesis.header;
        block.header.prev_blockhash = chain->get_best_block().second;
        block.header.time += 600;
        block.txdata.push_back(chain->chain_params().genesis.txdata[0]);
        // Starts from a block that already holds the coinbase, hence one fewer: 1 + 1,999 = 2,000.
        for (std::size_t i = 0; i < kTransactions - 1; ++i) {
            bitcoin::Transaction tx;
            for (std::uint32_t k = 0; k < 2; ++k) {
                bitcoin::TxIn in;
                // The low two bytes of i keep the previous txids apart: i = 300 gives bytes 44 and
                // 1, as 300 = 256 + 44. Together with vout 0 or 1, no outpoint repeats within the
                // block.
                in.prevout.txid.bytes[0] = static_cast<std::uint8_t>(i);
                in.prevout.txid.bytes[1] = static_cast<std::uint8_t>(i >> 8);
                in.prevout.vout = k;
                in.script_sig = bitcoin::Script(Bytes(107, static_cast<std::uint8_t>(k)));
                tx.inputs.push_back(std::move(in));
                tx.outputs.push_back({50'000, testing::ChainBuilder::script_for(testing::KeyKind::P2WPKH, k + 1)});
            }
            block.txdata.push_back(std::move(tx));
        }
        // Comes after the last change to the header fields and transactions, and before the header
        // is offered to the chain.
        testing::ChainBuilder::finish(block);
        // Only the header goes in; the block is never connected, so its made-up inputs need not
        // exist. BM_BareJson looks up chain work and median time for this header.
        if (!chain->accept_header(block.header)) std::abort();
        return block;
    }
};

// Built on the first call and shared by all benchmarks here. main makes that call before any
// timing starts.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// kClients threads, each sending kRequestsPerClient requests over its own connection.
void drive(std::uint16_t port, const std::string& authorization) {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        // Capturing by reference holds because every thread is joined before drive() returns. Each
        // thread has its own io_context and blocking stream, so the clients share only read-only
        // data.
        clients.emplace_back([&] {
            asio::io_context io;
            beast::tcp_stream stream(io);
            stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
            beast::flat_buffer buffer;
            http::request<http::string_body> req(http::verb::post, "/", 11);
            req.set(http::field::host, "127.0.0.1");
            req.set(http::field::authorization, authorization);
            req.body() = kBody;
            // Called once, after the body is set; the finished request is then sent unchanged 200
            // times.
            req.prepare_payload();
            for (int i = 0; i < kRequestsPerClient; ++i) {
                http::write(stream, req);
                http::response<http::string_body> res;
                http::read(stream, buffer, res);
                // A refused request must not count as throughput. Connection errors end the
                // process too, as the throwing calls let the exception leave the thread.
                if (res.result() != http::status::ok) std::abort();
            }
        });
    }
    for (auto& t : clients) t.join();
}

// An iteration includes starting the threads and opening the connections, the same cost as in
// BM_BareBeast.
void BM_RpcGetBlockCount(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) drive(f.server->local_endpoint().port(), f.authorization);
    state.SetItemsProcessed(state.iterations() * kClients * kRequestsPerClient);
}
// Wall time is needed because the work happens in the client and runtime threads, while the
// benchmark's own thread mostly waits in join().
BENCHMARK(BM_RpcGetBlockCount)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareBeast(benchmark::State& state) {
    Fixture& f = fixture();
    // The credentials are sent although the bare server ignores them, so the client side does
    // equal work in both benchmarks.
    for (auto _ : state) drive(f.bare.local_endpoint().port(), f.authorization);
    state.SetItemsProcessed(state.iterations() * kClients * kRequestsPerClient);
}
BENCHMARK(BM_BareBeast)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetBlockRecord(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto record = json_rpc::block_record(*f.impl, f.big);
        if (!record) std::abort();
        // Serialising is part of the measured time, as it is in BM_BareJson.
        benchmark::DoNotOptimize(record->dump());
    }
}
BENCHMARK(BM_GetBlockRecord)->Unit(benchmark::kMillisecond);

// The same document built straight from the block, with the chain reads done beforehand.
void BM_BareJson(benchmark::State& state) {
    Fixture& f = fixture();
    const auto& b = f.big;
    const auto& h = b.header;
    const std::string chainwork = chain::WorkExt::to_string_hex(*chain::HeaderExt::calculate_chain_work(h, *f.chain));
    const std::uint32_t mtp = *chain::HeaderExt::calculate_median_time_past(h, *f.chain);
    for (auto _ : state) {
        nlohmann::json r;
        nlohmann::json txids = nlohmann::json::array();
        // Both sums start with the 80-byte header and the transaction count's length prefix. For
        // 2,000 transactions the prefix takes 3 bytes, so each starts at 83; the loop then adds
        // full sizes to one and sizes without witness to the other.
        std::size_t size = 80 + bitcoin::compact_size_len(b.txdata.size()), stripped = size;
        for (const auto& tx : b.txdata) {
            size += tx.total_size();
            stripped += tx.base_size();
            txids.push_back(tx.txid().to_hex());
        }
        const auto& in = b.txdata[0].inputs[0];
        r["hash"] = h.hash().to_hex();
        // Fixed values that fit the fixture: the header is known but its block is not in the
        // active chain, and it sits directly on genesis, at height 1.
        r["confirmations"] = -1;
        r["height"] = 1;
        r["version"] = h.version;
        r["versionHex"] = rpc::version_hex(h.version);
        r["merkleroot"] = h.merkle_root.to_hex();
        r["time"] = h.time;
        r["mediantime"] = mtp;
        r["nonce"] = h.nonce;
        r["bits"] = chain::HeaderExt::get_bits_hex(h);
        r["target"] = chain::HeaderExt::get_target_hex(h);
        r["difficulty"] = rpc::difficulty(h.bits);
        r["chainwork"] = chainwork;
        r["nTx"] = b.txdata.size();
        r["previousblockhash"] = h.prev_blockhash.to_hex();
        r["nextblockhash"] = nullptr;
        r["size"] = size;
        r["strippedsize"] = stripped;
        r["weight"] = b.weight();
        r["coinbase_tx"] = {{"version", b.txdata[0].version}, {"locktime", b.txdata[0].lock_time},
                            {"sequence", in.sequence}, {"coinbase", to_hex(in.script_sig.bytes())}, {"witness", nullptr}};
        // Moved, so the array of 2,000 strings is not copied within the timed loop.
        r["tx"] = std::move(txids);
        benchmark::DoNotOptimize(r.dump());
    }
}
BENCHMARK(BM_BareJson)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fixture();
    using tarvenix::bench::PairedRatios;
    PairedRatios ratios;
    // The two names must equal the registered benchmark names. With Speed the baseline's time is
    // divided by the subject's, so 0.5 means the server took twice as long.
    ratios.ratio("getblockcount requests/s, server / bare Beast", "BM_RpcGetBlockCount", "BM_BareBeast",
                 "target at least 0.5", PairedRatios::Kind::Speed);
    // Here the ratio is of times, so lower is better: 1.5 means half as much time again as the
    // bare document.
    ratios.ratio("getblock verbosity 1 render / bare JSON", "BM_GetBlockRecord", "BM_BareJson", "target at most 1.5");
    ratios.run(7);
    ratios.print();
    benchmark::Shutdown();
    return 0;
}
