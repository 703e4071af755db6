// The chain state: header acceptance against the bare double-SHA256 of the same headers, and
// connect_block of blocks with 2,000 signed inputs against verifying their scripts alone.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain/pruned_utreexo/consensus.hpp"
#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "chain_builder/chain_builder.hpp"
#include "support/ratio_reporter.hpp"

namespace {

using namespace tarvenix;
using namespace tarvenix::chain;
using testing::BuiltBlock;
using testing::ChainBuilder;
using testing::KeyKind;

constexpr std::uint32_t kHeaders = 4000;
constexpr std::size_t kInputs = 2000;
constexpr std::size_t kInputsPerTx = 100;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "chain_state_bench: %s failed\n", what);
        std::abort();
    }
}

class Scratch {
public:
    Scratch() {
        static int n = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("tvx-chain-state-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::shared_ptr<ChainState> chain() const {
        FlatChainStoreConfig config(path_ / "chaindata");
        config.block_index_size = 1 << 16;
        config.headers_file_size = 1 << 14;
        config.fork_file_size = 64;
        auto store = FlatChainStore::open(config);
        check(bool(store), "open store");
        auto chain = ChainState::create(std::move(*store),
                                        {bitcoin::Network::Regtest, AssumeValidArg::disabled(), {}});
        check(bool(chain), "create chain state");
        return *chain;
    }

private:
    std::filesystem::path path_;
};

std::vector<bitcoin::BlockHeader> make_headers() {
    const auto genesis = ChainParams::from(bitcoin::Network::Regtest).genesis.header;
    std::vector<bitcoin::BlockHeader> out;
    bitcoin::BlockHeader tip = genesis;
    for (std::uint32_t i = 0; i < kHeaders; ++i) {
        bitcoin::BlockHeader h = tip;
        h.prev_blockhash = tip.hash();
        h.time = tip.time + 600;
        h.version = 0x20000000;
        h = ChainBuilder::mined(h);
        out.push_back(h);
        tip = h;
    }
    return out;
}

// A chain whose last block spends kInputs outputs of every key kind.
struct Blocks {
    std::vector<BuiltBlock> prefix;
    BuiltBlock heavy;
};

Blocks make_blocks() {
    Blocks out;
    ChainBuilder b;
    for (int i = 0; i < 103; ++i) out.prefix.push_back(b.mine());
    std::vector<bitcoin::Transaction> fan;
    const KeyKind kinds[] = {KeyKind::P2PKH, KeyKind::P2WPKH, KeyKind::P2TR};
    for (int k = 0; k < 3; ++k) fan.push_back(b.spend(b.take_coins(1), kInputs / 3 + 1, 10'000, kinds[k]));
    out.prefix.push_back(b.mine(std::move(fan)));
    std::vector<bitcoin::Transaction> spends;
    for (std::size_t done = 0; done < kInputs; done += kInputsPerTx)
        spends.push_back(b.spend(b.take_coins(kInputsPerTx), 2, 1000, KeyKind::P2WPKH));
    out.heavy = b.mine(std::move(spends));
    return out;
}

const std::vector<bitcoin::BlockHeader>& headers() {
    static const auto h = make_headers();
    return h;
}
const Blocks& blocks() {
    static const Blocks b = make_blocks();
    return b;
}

void BM_HeaderHashes(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& h : headers()) benchmark::DoNotOptimize(h.hash());
}
BENCHMARK(BM_HeaderHashes)->Unit(benchmark::kMillisecond);

void BM_AcceptHeaders(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Scratch scratch;
        auto chain = scratch.chain();
        state.ResumeTiming();
        for (const auto& h : headers()) check(bool(chain->accept_header(h)), "accept_header");
        state.PauseTiming();
        chain.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AcceptHeaders)->Unit(benchmark::kMillisecond);

void BM_ScriptsAlone(benchmark::State& state) {
    const BuiltBlock& heavy = blocks().heavy;
    const std::uint32_t flags = ChainParams::from(bitcoin::Network::Regtest).get_validation_flags(heavy.height, {});
    for (auto _ : state)
        for (std::size_t t = 1; t < heavy.block.txdata.size(); ++t) {
            const auto& tx = heavy.block.txdata[t];
            std::vector<bitcoin::TxOut> spent;
            for (const auto& in : tx.inputs) spent.push_back(heavy.spent.at(in.prevout).txout);
            check(bool(Consensus::verify_input_scripts(tx, spent, flags)), "scripts");
        }
}
BENCHMARK(BM_ScriptsAlone)->Unit(benchmark::kMillisecond);

void BM_ConnectBlock(benchmark::State& state) {
    const Blocks& b = blocks();
    for (auto _ : state) {
        state.PauseTiming();
        Scratch scratch;
        auto chain = scratch.chain();
        for (const auto& built : b.prefix) {
            check(bool(chain->accept_header(built.block.header)), "prefix header");
            const auto r = chain->connect_block(built.block, built.proof, built.spent);
            if (!r) std::fprintf(stderr, "%u: %s\n", built.height, r.error().to_string().c_str());
            check(bool(r), "prefix block");
        }
        check(bool(chain->accept_header(b.heavy.block.header)), "header");
        state.ResumeTiming();
        check(bool(chain->connect_block(b.heavy.block, b.heavy.proof, b.heavy.spent)), "connect_block");
        state.PauseTiming();
        chain.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ConnectBlock)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    (void)headers();
    (void)blocks();
    tarvenix::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double accept = reporter.time("BM_AcceptHeaders");
    if (accept > 0)
        std::printf("accept_header: %.0f headers/s; / bare double-SHA256 of the headers: %.1f\n",
                    kHeaders / (accept / 1e3), accept / reporter.time("BM_HeaderHashes"));
    const double connect = reporter.time("BM_ConnectBlock"), scripts = reporter.time("BM_ScriptsAlone");
    if (connect > 0 && scripts > 0)
        std::printf("connect_block of %zu inputs / script verification alone: %.2f (target at most 1.3)\n", kInputs,
                    connect / scripts);
    benchmark::Shutdown();
    return 0;
}
