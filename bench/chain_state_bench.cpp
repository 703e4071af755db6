// The chain state: header acceptance against the bare double-SHA256 of the same headers, and
// connect_block of a block with 2,000 signed inputs (P2PKH, P2WPKH and taproot) on an
// accumulator of mainnet's size against what verifying its signatures costs at the least:
// the signature hashes and libsecp256k1's parsing and verification of the same signatures.
//
// The accumulator is synthetic: 100,000,000 leaves whose largest tree (2^26 leaves) holds the
// block's spent outputs at random positions, with every other hash of their proof drawn at
// random and the tree's root computed from them; its other roots are random too. The proof
// then has mainnet's depth without a forest of that size behind it.
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "accumulator/util.hpp"
#include "bitcoin/secp256k1_context.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "chain/pruned_utreexo/proof_util.hpp"
#include "chain_builder/chain_builder.hpp"
#include "script/sighash.hpp"
#include "support/paired_ratio.hpp"

namespace {

using namespace tarvenix;
using namespace tarvenix::chain;
using testing::BuiltBlock;
using testing::ChainBuilder;
using testing::KeyKind;

constexpr std::uint32_t kHeaders = 4000;
constexpr std::size_t kInputs = 2000;
// With 2,000 inputs this makes 20 spending transactions of 100 inputs each.
constexpr std::size_t kInputsPerTx = 100;
// Lies between 2^26 = 67,108,864 and 2^27 = 134,217,728, so the forest has one tree of 2^26 leaves
// and smaller ones for the remaining set bits.
constexpr std::uint64_t kAccumulatorLeaves = 100'000'000;
constexpr std::uint64_t kLargestTree = std::uint64_t{1} << 26;  // the highest bit of kAccumulatorLeaves
static_assert(std::bit_floor(kAccumulatorLeaves) == kLargestTree);

// Stops the whole program, in any build type, because timings taken after a failed step would mean
// nothing.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "chain_state_bench: %s failed\n", what);
        std::abort();
    }
}

// Owns a temporary directory for one chain state. It must outlive the chain opened in it, so the
// benchmarks declare it first and release the chain before it goes out of scope.
class Scratch {
public:
    // The process id separates concurrent runs and the counter separates objects within a run, so
    // no two chain states share a directory.
    Scratch() {
        static int n = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("tvx-chain-state-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    }
    ~Scratch() {
        // The overload with an error code reports failure without throwing, which a destructor
        // must not do.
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
        // The store is moved into the chain state, which owns it from here on. Assume-valid is
        // disabled so that script checking is not skipped; the baseline of BM_ConnectBlock
        // measures just that work.
        auto chain = ChainState::create(std::move(*store),
                                        {bitcoin::Network::Regtest, AssumeValidArg::disabled(), {}});
        check(bool(chain), "create chain state");
        return *chain;
    }

private:
    std::filesystem::path path_;
};

// Builds a chain of kHeaders headers on top of the regtest genesis, which is not itself in the
// result. The order is the order of acceptance, since each header names the one before it.
std::vector<bitcoin::BlockHeader> make_headers() {
    const auto genesis = ChainParams::from(bitcoin::Network::Regtest).genesis.header;
    std::vector<bitcoin::BlockHeader> out;
    bitcoin::BlockHeader tip = genesis;
    for (std::uint32_t i = 0; i < kHeaders; ++i) {
        // Starting from the previous header carries over the fields not set below, among them the
        // difficulty bits.
        bitcoin::BlockHeader h = tip;
        h.prev_blockhash = tip.hash();
        // Ten minutes per block keeps the timestamps rising, so each one is later than the median
        // of those before it, as consensus demands.
        h.time = tip.time + 600;
        h.version = 0x20000000;
        // Mining comes last because the proof of work covers all fields; a change after it would
        // invalidate the header.
        h = ChainBuilder::mined(h);
        out.push_back(h);
        tip = h;
    }
    return out;
}

// A chain whose last block spends kInputs outputs of every key kind.
struct Blocks {
    // Starts at height 1, so the block at height h is prefix[h - 1]. make_accumulator relies on
    // this.
    std::vector<BuiltBlock> prefix;
    BuiltBlock heavy;
};

// Mines enough blocks for coins to mature, splits three of them into many small outputs of the
// three key kinds, and then mines one block that spends kInputs outputs.
Blocks make_blocks() {
    Blocks out;
    ChainBuilder b;
    // A coinbase output can be spent only 100 blocks later. The next block has height 104, so the
    // coinbases of heights 1 to 4 are mature, and three are needed.
    for (int i = 0; i < 103; ++i) out.prefix.push_back(b.mine());
    std::vector<bitcoin::Transaction> fan;
    const KeyKind kinds[] = {KeyKind::P2PKH, KeyKind::P2WPKH, KeyKind::P2TR};
    // 2000 / 3 is 666 in integer division, so the added 1 makes 667 outputs of each kind, 2,001 in
    // all, which covers the 2,000 inputs.
    for (int k = 0; k < 3; ++k) fan.push_back(b.spend(b.take_coins(1), kInputs / 3 + 1, 10'000, kinds[k]));
    out.prefix.push_back(b.mine(std::move(fan)));
    std::vector<bitcoin::Transaction> spends;
    for (std::size_t done = 0; done < kInputs; done += kInputsPerTx)
        spends.push_back(b.spend(b.take_coins(kInputsPerTx), 2, 1000, KeyKind::P2WPKH));
    out.heavy = b.mine(std::move(spends));
    return out;
}

// The block's accumulator state before it and the proof of what it spends.
struct SyntheticAccumulator {
    accumulator::Stump stump;
    accumulator::Proof proof;
};

// Four 64-bit draws fill the 32 bytes, each split low byte first, so the result does not depend on
// the byte order of the machine.
accumulator::BitcoinNodeHash random_hash(std::mt19937_64& rng) {
    accumulator::BitcoinNodeHash::Bytes32 b;
    for (std::size_t i = 0; i < b.size(); i += 8) {
        const std::uint64_t v = rng();
        for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    return accumulator::BitcoinNodeHash(b);
}

// Places the spent outputs at random leaves, invents the sibling hashes a proof needs, and hashes
// upwards to find the root that makes the proof valid. Working from the proof to the root avoids
// building the forest.
SyntheticAccumulator make_accumulator(const Blocks& b) {
    using accumulator::BitcoinNodeHash;
    // The leaves the block deletes, in its input order.
    std::vector<BitcoinNodeHash> deleted;
    // Starts at 1 because the coinbase spends no outputs.
    for (std::size_t t = 1; t < b.heavy.block.txdata.size(); ++t)
        for (const auto& in : b.heavy.block.txdata[t].inputs) {
            const common::UtxoData& u = b.heavy.spent.at(in.prevout);
            // The leaf hash commits to the hash of the block that created the output. Height 1 is
            // at index 0 of the prefix, hence the subtraction.
            const bitcoin::uint256 creator = b.prefix.at(u.creation_height - 1).block.hash();
            deleted.emplace_back(get_leaf_hashes(in.prevout.txid, u.is_coinbase, in.prevout.vout, u.txout,
                                                 u.creation_height, creator));
        }
    // The fixed seed repeats the same sequence of draws in each run, so the results stay
    // comparable.
    std::mt19937_64 rng(20261227);
    // The set drops repeated positions, so the loop below draws until there are as many distinct
    // leaves as deletions. The largest tree comes first in the forest, so positions below
    // kLargestTree are its leaves.
    std::set<std::uint64_t> chosen;
    while (chosen.size() < deleted.size()) chosen.insert(rng() % kLargestTree);
    SyntheticAccumulator out;
    out.proof.targets.assign(chosen.begin(), chosen.end());
    // The set yields the positions in ascending order; shuffling spreads the block's inputs over
    // the tree. From here on targets[i] is the position of deleted[i].
    std::shuffle(out.proof.targets.begin(), out.proof.targets.end(), rng);

    // Every node the proof touches, by position: the deleted leaves, random proof hashes, and
    // the parents hashed up from them (a parent's position is above its children's).
    const std::uint8_t rows = accumulator::tree_rows(kAccumulatorLeaves);
    // An ordered map matters here: the loop below inserts parents while it iterates. Insertion
    // leaves map iterators valid, and a parent's higher position means it is still ahead, so it is
    // visited later.
    std::map<std::uint64_t, BitcoinNodeHash> nodes;
    for (std::size_t i = 0; i < deleted.size(); ++i) nodes[out.proof.targets[i]] = deleted[i];
    for (const std::uint64_t pos : accumulator::get_proof_positions(out.proof.targets, kAccumulatorLeaves, rows)) {
        // The hashes are appended in the order of the proof positions, which is the order the
        // verifier will consume them in.
        out.proof.hashes.push_back(random_hash(rng));
        nodes[pos] = out.proof.hashes.back();
    }
    std::optional<BitcoinNodeHash> root;
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
        const std::uint64_t pos = it->first;
        // This test comes before the pairing step because a root has no sibling to pair with. All
        // targets lie in the largest tree, so the first root reached is that tree's.
        if (accumulator::is_root_position(pos, kAccumulatorLeaves, rows)) {
            root = it->second;
            break;
        }
        // Siblings are an even position and the odd one after it, and the parent is made when the
        // even one is visited. For positions 6 and 7 the work is done at 6 and 7 is passed over.
        if ((pos & 1) != 0) continue;
        // The lower row is finished before this one begins, so a right sibling is already in the
        // map whether it was deleted, drawn at random or computed.
        const auto right = nodes.find(pos + 1);
        check(right != nodes.end(), "a proof position");
        nodes[accumulator::parent(pos, rows)] = accumulator::parent_hash(it->second, right->second);
    }
    check(root.has_value(), "the largest tree's root");
    out.stump.leaves = kAccumulatorLeaves;
    out.stump.roots.push_back(*root);
    // One root per set bit of the leaf count, the largest tree first. 100,000,000 has 12 bits set,
    // so 11 random roots follow the computed one.
    for (int k = 1; k < std::popcount(kAccumulatorLeaves); ++k) out.stump.roots.push_back(random_hash(rng));
    // Checks the construction against the accumulator's own verifier, so a mistake here shows up
    // before any timing.
    check(bool(out.stump.verify(out.proof, deleted)), "the synthetic proof");
    return out;
}

// One signature of the block as libsecp256k1 takes it, with what its signature hash needs.
struct SignatureCheck {
    enum class Kind : std::uint8_t { Legacy, SegwitV0, Taproot } kind;
    // Index of the transaction in the block. The coinbase is 0, so checks start at 1.
    std::size_t tx = 0;
    std::size_t input = 0;
    Bytes signature;    // DER without the hash type, or 64 bytes
    Bytes public_key;   // 33 bytes, or the 32-byte output key
    Bytes script_code;  // for the ECDSA signature hashes
};

struct SignatureWork {
    std::vector<SignatureCheck> checks;
    // The outputs spent, in input order. Taproot signature hashes commit to the amounts and
    // scripts of all inputs, so one output per signature would not be enough.
    std::vector<std::vector<bitcoin::TxOut>> spent;  // per transaction, index 0 unused
};

// The signature and key of each input, read from the builder's standard spends.
SignatureWork make_signature_work(const Blocks& b) {
    SignatureWork work;
    const auto& txs = b.heavy.block.txdata;
    // Sized with the coinbase included, so the same index serves both the block's transactions and
    // this list.
    work.spent.resize(txs.size());
    for (std::size_t t = 1; t < txs.size(); ++t)
        for (std::size_t i = 0; i < txs[t].inputs.size(); ++i) {
            const auto& in = txs[t].inputs[i];
            const bitcoin::TxOut& out = b.heavy.spent.at(in.prevout).txout;
            work.spent[t].push_back(out);
            const Bytes& spk = out.script_pubkey.bytes();
            SignatureCheck c{SignatureCheck::Kind::Legacy, t, i, {}, {}, {}};
            // A taproot output script is OP_1, a one-byte push length and the 32-byte key, 34
            // bytes in all, so the key starts at offset 2.
            if (spk.size() == 34 && spk[0] == bitcoin::OP_1) {
                c.kind = SignatureCheck::Kind::Taproot;
                // A 64-byte Schnorr signature carries no hash type byte, which means the default
                // type. verify_signatures uses that type for it.
                c.signature = in.witness.at(0);
                c.public_key.assign(spk.begin() + 2, spk.end());
            } else if (spk.size() == 22 && spk[0] == bitcoin::OP_0) {
                c.kind = SignatureCheck::Kind::SegwitV0;
                // The last byte is the hash type, which is not part of the DER encoding and would
                // make the parser reject it.
                c.signature.assign(in.witness.at(0).begin(), in.witness.at(0).end() - 1);
                c.public_key = in.witness.at(1);
                bitcoin::Script code;
                // For P2WPKH the signature hash uses the equivalent P2PKH script, rebuilt here
                // around the 20-byte key hash that follows the first two bytes of the output
                // script.
                code.op(bitcoin::OP_DUP).op(bitcoin::OP_HASH160).push(ByteSpan(spk).subspan(2));
                code.op(bitcoin::OP_EQUALVERIFY).op(bitcoin::OP_CHECKSIG);
                c.script_code = code.bytes();
            } else {
                // What remains is treated as P2PKH, whose signature script pushes the signature
                // and then the public key. Any other number of pushes stops the program.
                std::vector<Bytes> pushes;
                bitcoin::ScriptIterator it(in.script_sig.span());
                for (bitcoin::Instruction ins; it.next(ins);) pushes.emplace_back(ins.push.begin(), ins.push.end());
                check(pushes.size() == 2, "a P2PKH signature script");
                c.signature.assign(pushes[0].begin(), pushes[0].end() - 1);
                c.public_key = pushes[1];
                // The legacy signature hash takes the spent output's script as it stands.
                c.script_code = spk;
            }
            work.checks.push_back(std::move(c));
        }
    return work;
}

// The floor of checking the block's signatures: per transaction its shared signature-hash
// data, per input its signature hash, and libsecp256k1 parsing and verifying it.
bool verify_signatures(const Blocks& b, const SignatureWork& work) {
    const secp256k1_context* ctx = bitcoin::secp_context();
    const auto& txs = b.heavy.block.txdata;
    bool all = true;
    // Runs through the checks once, across all transactions. This depends on make_signature_work
    // having added them in transaction order.
    std::size_t next = 0;
    for (std::size_t t = 1; t < txs.size(); ++t) {
        // Built once per transaction inside the measured function, so the shared hashing counts
        // towards the floor but is not repeated for each of the 100 inputs.
        const script::PrecomputedData cache(txs[t], work.spent[t]);
        for (; next < work.checks.size() && work.checks[next].tx == t; ++next) {
            const SignatureCheck& c = work.checks[next];
            if (c.kind == SignatureCheck::Kind::Taproot) {
                script::ExecutionData exec;
                const auto hash = script::taproot_signature_hash(exec, txs[t], c.input, script::kSighashDefault,
                                                                 script::SigVersion::Taproot, cache);
                secp256k1_xonly_pubkey key;
                // The hash may be empty, so it is tested before it is dereferenced. Combining with
                // &= still evaluates the right side after an earlier failure, so one bad signature
                // does not cut the remaining work short.
                all &= hash && secp256k1_xonly_pubkey_parse(ctx, &key, c.public_key.data()) &&
                       secp256k1_schnorrsig_verify(ctx, c.signature.data(), hash->data(), 32, &key);
                continue;
            }
            const bitcoin::uint256 hash =
                c.kind == SignatureCheck::Kind::SegwitV0
                    ? script::segwit_v0_signature_hash(c.script_code, txs[t], c.input, script::kSighashAll,
                                                       work.spent[t][c.input].value, &cache)
                    : script::legacy_signature_hash(c.script_code, txs[t], c.input, script::kSighashAll);
            secp256k1_ecdsa_signature sig;
            secp256k1_pubkey key;
            // libsecp256k1 accepts only ECDSA signatures with a low S value. There is no
            // normalising step here, so the signatures must already have that form.
            all &= secp256k1_ecdsa_signature_parse_der(ctx, &sig, c.signature.data(), c.signature.size()) &&
                   secp256k1_ec_pubkey_parse(ctx, &key, c.public_key.data(), c.public_key.size()) &&
                   secp256k1_ecdsa_verify(ctx, &sig, hash.data(), &key);
        }
    }
    return all;
}

// This and the three accessors below build their data on first use and keep it. main calls them
// before running anything, so no benchmark pays for the building.
const std::vector<bitcoin::BlockHeader>& headers() {
    static const auto h = make_headers();
    return h;
}
const Blocks& blocks() {
    static const Blocks b = make_blocks();
    return b;
}
const SyntheticAccumulator& synthetic_accumulator() {
    static const SyntheticAccumulator a = make_accumulator(blocks());
    return a;
}
const SignatureWork& signature_work() {
    static const SignatureWork w = make_signature_work(blocks());
    return w;
}

// One iteration hashes all kHeaders headers, the same number BM_AcceptHeaders accepts in one
// iteration, so the two times can be divided directly.
void BM_HeaderHashes(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& h : headers()) benchmark::DoNotOptimize(h.hash());
}
BENCHMARK(BM_HeaderHashes)->Unit(benchmark::kMillisecond);

// Each iteration needs an empty chain state, because headers accepted once would already be known
// the second time.
void BM_AcceptHeaders(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Scratch scratch;
        auto chain = scratch.chain();
        state.ResumeTiming();
        for (const auto& h : headers()) check(bool(chain->accept_header(h)), "accept_header");
        state.PauseTiming();
        // Releases the chain state while the clock is stopped and before its directory is removed.
        // The clock has to be running again when the iteration ends.
        chain.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AcceptHeaders)->Unit(benchmark::kMillisecond);

void BM_SignaturesAlone(benchmark::State& state) {
    // One checked pass before the loop makes sure the floor is measured on valid signatures; an
    // invalid one could return early and look cheap.
    check(verify_signatures(blocks(), signature_work()), "a signature of the block");
    for (auto _ : state) benchmark::DoNotOptimize(verify_signatures(blocks(), signature_work()));
}
BENCHMARK(BM_SignaturesAlone)->Unit(benchmark::kMillisecond);

// The block on its headers with the synthetic accumulator taken as the state before it.
void BM_ConnectBlock(benchmark::State& state) {
    const Blocks& b = blocks();
    const SyntheticAccumulator& acc = synthetic_accumulator();
    for (auto _ : state) {
        state.PauseTiming();
        Scratch scratch;
        auto chain = scratch.chain();
        // Only the headers of the earlier blocks are accepted. Their blocks are never connected,
        // since the next step supplies the state they would have led to.
        for (const auto& built : b.prefix) check(bool(chain->accept_header(built.block.header)), "prefix header");
        // Sets the synthetic accumulator as the state at the last prefix block, so the block under
        // test comes next. The result can be an error or false, and both are checked.
        const auto marked = chain->mark_chain_as_assumed(acc.stump, b.prefix.back().block.hash());
        check(marked && *marked, "the accumulator before the block");
        check(bool(chain->accept_header(b.heavy.block.header)), "header");
        // connect_block takes the spent outputs by move while the block data is shared by all
        // iterations, so each one hands over a copy made with the clock stopped.
        common::SpentUtxos spent = b.heavy.spent;
        state.ResumeTiming();
        const auto r = chain->connect_block(b.heavy.block, acc.proof, std::move(spent));
        state.PauseTiming();
        // Prints the reason first, because the check on the next line ends the program with only a
        // general message.
        if (!r) std::fprintf(stderr, "connect_block: %s\n", r.error().to_string().c_str());
        check(bool(r), "connect_block");
        chain.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ConnectBlock)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)headers();
    (void)synthetic_accumulator();
    (void)signature_work();
    tarvenix::bench::PairedRatios ratios;
    ratios.ratio("accept_header / bare double-SHA256 of the headers", "BM_AcceptHeaders", "BM_HeaderHashes", "time");
    ratios.ratio("connect_block / its signature hashes and libsecp256k1 verification", "BM_ConnectBlock",
                 "BM_SignaturesAlone", "time");
    ratios.run();
    ratios.print();
    // The time is in seconds for all kHeaders headers, so 0.02 s would print as 200000 headers/s.
    // Without a positive time the line is left out.
    if (const double accept = ratios.time("BM_AcceptHeaders"); accept > 0)
        std::printf("accept_header: %.0f headers/s\n", kHeaders / accept);
    const SyntheticAccumulator& acc = synthetic_accumulator();
    // The proof size is printed with the time because it shows how many sibling hashes the 2,000
    // scattered leaves required.
    std::printf("connect_block of %zu inputs on %llu leaves: %.1f ms, proof of %zu hashes\n", kInputs,
                static_cast<unsigned long long>(acc.stump.leaves), ratios.time("BM_ConnectBlock") * 1e3,
                acc.proof.hashes.size());
    benchmark::Shutdown();
    return 0;
}
