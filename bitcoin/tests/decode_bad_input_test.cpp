// Truncated and corrupted real blocks and transactions: decoding fails with an error (or,
// when a corruption happens to stay valid, reproduces its input exactly), and what it
// allocates stays within a fixed multiple of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/testing/vectors.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/merkle_block.hpp"
#include "vector_blocks.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define TVX_TEST_HAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVX_TEST_HAS_ASAN 1
#endif
#endif

#ifdef TVX_TEST_HAS_ASAN
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace tarvenix::bitcoin {
namespace {

// Allocation figures of the code run inside `measure`, seen through the sanitizer's hooks
// (the plain build has no hooks, so there the figures stay zero and are not checked).
struct Allocations {
    std::size_t largest = 0;
    std::size_t total = 0;
};

thread_local Allocations* tracking = nullptr;

#ifdef TVX_TEST_HAS_ASAN
void on_malloc(const volatile void*, std::size_t size) {
    if (tracking == nullptr) return;
    tracking->largest = std::max(tracking->largest, size);
    tracking->total += size;
}
void on_free(const volatile void*) {}
#endif

Allocations measure(const std::function<void()>& run) {
#ifdef TVX_TEST_HAS_ASAN
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    EXPECT_TRUE(installed);
#endif
    Allocations a;
    tracking = &a;
    run();
    tracking = nullptr;
    return a;
}

// An element in memory over its smallest encoding: at most a witness item (a 24-byte vector
// for a 1-byte empty item).
constexpr std::size_t kMaxAllocationFactor = 32;
constexpr std::size_t kAllocationSlack = 64;

enum class Kind { Block, Header, Transaction, MerkleBlock };

// Decodes `input` as `kind`; returns the error, or nullopt after checking the round trip.
std::optional<DecodeError> decode_checked(Kind kind, ByteSpan input, const std::string& what) {
    std::optional<DecodeError> error;
    Bytes reencoded;
    const Allocations a = measure([&] {
        auto run = [&](auto result) {
            if (result) {
                const auto encoded = result->serialize();
                reencoded.assign(encoded.begin(), encoded.end());
            } else {
                error = result.error();
            }
        };
        switch (kind) {
            case Kind::Block: run(decode_block(input)); break;
            case Kind::Header: run(decode_header(input)); break;
            case Kind::Transaction: run(decode_transaction(input)); break;
            case Kind::MerkleBlock: run(decode_merkle_block(input)); break;
        }
    });
    const std::size_t bound = kMaxAllocationFactor * input.size() + kAllocationSlack;
    EXPECT_LE(a.largest, bound) << what;
    // The re-encoding is allocated inside the measurement too.
    EXPECT_LE(a.total, bound + 2 * input.size()) << what;
    if (!error) {
        EXPECT_TRUE(std::equal(reencoded.begin(), reencoded.end(), input.begin(), input.end())) << what;
    }
    return error;
}

struct Sample {
    std::string name;
    Kind kind;
    Bytes bytes;
};

// Blocks 170 and 181 (the first with spends), a header, their transactions, a segwit
// transaction and a merkle block.
std::vector<Sample> samples(const std::vector<Bytes>& mainnet) {
    std::vector<Sample> out;
    for (std::size_t height : {170, 181}) {
        const Bytes& raw = mainnet[height - 1];
        out.push_back({"block " + std::to_string(height), Kind::Block, raw});
        out.push_back({"header " + std::to_string(height), Kind::Header,
                       Bytes(raw.begin(), raw.begin() + BlockHeader::kSize)});
        auto block = decode_block(raw);
        EXPECT_TRUE(block);
        if (!block) continue;
        for (std::size_t i = 0; i < block->txdata.size(); ++i)
            out.push_back({"tx " + std::to_string(i) + " of block " + std::to_string(height), Kind::Transaction,
                           block->txdata[i].serialize()});
        if (height == 181) {
            Transaction segwit = block->txdata[1];
            segwit.inputs[0].witness = {Bytes(71, 0x30), Bytes(33, 0x02)};
            out.push_back({"segwit tx", Kind::Transaction, segwit.serialize()});
            std::unordered_set<uint256, Uint256Hasher> wanted = {block->txdata[1].txid()};
            out.push_back({"merkle block", Kind::MerkleBlock, MerkleBlock::from_block(*block, wanted).serialize()});
        }
    }
    return out;
}

TEST(DecodeBadInput, AllocationProbeSeesAllocations) {
#ifndef TVX_TEST_HAS_ASAN
    GTEST_SKIP() << "allocations are observed through AddressSanitizer's hooks; this build has none";
#endif
    const Allocations a = measure([] { std::vector<std::uint8_t> v(1000); });
    EXPECT_EQ(a.largest, 1000u);
    // A count claiming more inputs than the bytes allow is refused before the input list is
    // sized; a count that fits sizes it by the claim.
    Bytes claim = {1, 0, 0, 0, 0xfd, 0x00, 0x01};
    claim.resize(claim.size() + 41 * 256, 0);
    EXPECT_GE(measure([&] { (void)decode_transaction(claim); }).largest, 256 * sizeof(TxIn));
}

TEST(DecodeBadInput, EveryTruncationFails) {
    TVX_LOAD_MAINNET_BLOCKS_OR_SKIP(mainnet);
    for (const auto& s : samples(mainnet)) {
        ASSERT_FALSE(decode_checked(s.kind, s.bytes, s.name)) << s.name << " must decode whole";
        for (std::size_t cut = 0; cut < s.bytes.size(); ++cut)
            EXPECT_TRUE(decode_checked(s.kind, ByteSpan(s.bytes).first(cut), s.name + " cut at " + std::to_string(cut)));
    }
}

TEST(DecodeBadInput, TruncationsOfALargeBlockFail) {
    TVX_LOAD_VECTOR_OR_SKIP(raw, "block413567.raw");
    const ByteSpan bytes = testing::as_bytes(raw);
    // Every cut inside the header and the first transactions, then a spread over the block.
    for (std::size_t cut = 0; cut < bytes.size(); cut += (cut < 2000 ? 1 : 4999))
        EXPECT_TRUE(decode_checked(Kind::Block, bytes.first(cut), "block 413567 cut at " + std::to_string(cut)));
}

TEST(DecodeBadInput, CorruptedBytesFailOrRoundTrip) {
    TVX_LOAD_MAINNET_BLOCKS_OR_SKIP(mainnet);
    // Values that turn lengths into long CompactSize forms, zero them or nudge them.
    const std::function<std::uint8_t(std::uint8_t)> corruptions[] = {
        [](std::uint8_t) { return std::uint8_t{0x00}; },
        [](std::uint8_t) { return std::uint8_t{0xfd}; },
        [](std::uint8_t) { return std::uint8_t{0xfe}; },
        [](std::uint8_t) { return std::uint8_t{0xff}; },
        [](std::uint8_t b) { return static_cast<std::uint8_t>(b ^ 0x01); },
        [](std::uint8_t b) { return static_cast<std::uint8_t>(b ^ 0x80); },
    };
    for (const auto& s : samples(mainnet)) {
        if (s.name.starts_with("tx ")) continue;  // covered inside the blocks
        for (std::size_t pos = 0; pos < s.bytes.size(); ++pos) {
            for (const auto& corrupt : corruptions) {
                Bytes bad = s.bytes;
                bad[pos] = corrupt(bad[pos]);
                (void)decode_checked(s.kind, bad, s.name + " corrupted at " + std::to_string(pos));
            }
        }
    }
}

// Layout of tx 1 of block 170: version(4) | 1 input: outpoint(36) script(1+72) sequence(4) |
// 2 outputs: value(8) script(1+65) each | lock time(4).
TEST(DecodeBadInput, MalformedFieldsGiveTheirError) {
    TVX_LOAD_MAINNET_BLOCKS_OR_SKIP(mainnet);
    auto block = decode_block(mainnet[169]);
    ASSERT_TRUE(block);
    const Bytes tx = block->txdata[1].serialize();
    ASSERT_EQ(tx.size(), 275u);
    Transaction segwit_tx = block->txdata[1];
    segwit_tx.inputs[0].witness = {Bytes(3, 0x01)};
    const Bytes segwit = segwit_tx.serialize();

    auto splice = [](Bytes b, std::size_t at, std::size_t erase, Bytes insert) {
        b.erase(b.begin() + at, b.begin() + at + erase);
        b.insert(b.begin() + at, insert.begin(), insert.end());
        return b;
    };
    // The segwit form's witness section: count 1, item of 3 bytes, just before the lock time.
    const std::size_t witness_at = segwit.size() - 4 - 5;
    const Bytes raw_block = mainnet[169];
    struct Case {
        const char* name;
        Kind kind;
        Bytes bytes;
        DecodeError error;
    };
    const Case cases[] = {
        {"input count beyond the data", Kind::Transaction, splice(tx, 4, 1, {0xfd, 0xff, 0xff}), DecodeError::UnexpectedEof},
        {"input count of 2^64-1", Kind::Transaction, splice(tx, 4, 1, Bytes(9, 0xff)), DecodeError::UnexpectedEof},
        {"non-canonical input count", Kind::Transaction, splice(tx, 4, 1, {0xfd, 0x01, 0x00}), DecodeError::NonCanonicalSize},
        {"script length beyond the data", Kind::Transaction, splice(tx, 41, 1, {0xfd, 0x00, 0x10}), DecodeError::UnexpectedEof},
        {"non-canonical script length", Kind::Transaction, splice(tx, 41, 1, {0xfd, 0x48, 0x00}), DecodeError::NonCanonicalSize},
        {"output count beyond the data", Kind::Transaction, splice(tx, 118, 1, {0x30}), DecodeError::UnexpectedEof},
        {"missing lock time byte", Kind::Transaction, Bytes(tx.begin(), tx.end() - 1), DecodeError::UnexpectedEof},
        {"trailing byte", Kind::Transaction, splice(tx, tx.size(), 0, {0x00}), DecodeError::TrailingBytes},
        {"unknown witness flag", Kind::Transaction, splice(segwit, 5, 1, {0x02}), DecodeError::InvalidData},
        {"witness flag without witness data", Kind::Transaction, splice(segwit, witness_at, 5, {0x00}), DecodeError::InvalidData},
        {"witness item beyond the data", Kind::Transaction, splice(segwit, witness_at + 1, 1, {0x40}), DecodeError::UnexpectedEof},
        {"transaction count beyond the data", Kind::Block, splice(raw_block, 80, 1, {0xfd, 0x00, 0x01}), DecodeError::UnexpectedEof},
        {"block with a trailing byte", Kind::Block, splice(raw_block, raw_block.size(), 0, {0x00}), DecodeError::TrailingBytes},
        {"header only", Kind::Block, Bytes(raw_block.begin(), raw_block.begin() + 80), DecodeError::UnexpectedEof},
        {"header with a trailing byte", Kind::Header, Bytes(raw_block.begin(), raw_block.begin() + 81),
         DecodeError::TrailingBytes},
    };
    for (const auto& c : cases) {
        const auto error = decode_checked(c.kind, c.bytes, c.name);
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(*error, c.error) << c.name << ": " << to_string(*error);
    }
}

}  // namespace
}  // namespace tarvenix::bitcoin
