/*
 * Unit tests for the common helpers: the moving average, service flag names, script hashes,
 * bounded lengths, RPC ports, quoting and the block channel. Most compare results with fixed
 * values; the last one runs a real producer thread against a draining consumer.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/common.hpp"
#include "common/debug_format.hpp"
#include "common/ema.hpp"
#include "common/network_ext.hpp"
#include "common/spsc.hpp"

namespace tarvenix::common {
namespace {

TEST(Ema, FirstSampleThenWeightedAverage) {
    Ema ema(0.5);
    EXPECT_FALSE(ema.value());
    EXPECT_DOUBLE_EQ(ema.add(2.0), 2.0);
    // With weight 0.5 the result is 0.5 * 10 + 0.5 * 2 = 6.
    EXPECT_DOUBLE_EQ(ema.add(10.0), 6.0);
    EXPECT_DOUBLE_EQ(*ema.value(), 6.0);
}

TEST(ServiceFlags, NamesWhollyContainedFlagsInBitOrder) {
    struct Case {
        std::uint64_t flags;
        std::vector<std::string> names;
    };
    // 0x0409 is 0x400 + 0x8 + 0x1 and yields three names. 0x10 has no name and yields none, and
    // 0x3c4f sets exactly the nine named bits.
    const Case cases[] = {
        {0x0409, {"NETWORK", "WITNESS", "NETWORK_LIMITED"}},
        {0x3000, {"UTREEXO", "UTREEXO_ARCHIVE"}},
        {0x10, {}},
        {0, {}},
        {0x3c4f, {"NETWORK", "GETUTXO", "BLOOM", "WITNESS", "COMPACT_FILTERS", "NETWORK_LIMITED", "P2P_V2",
                  "UTREEXO", "UTREEXO_ARCHIVE"}},
    };
    for (const auto& c : cases) EXPECT_EQ(service_flags_strings(c.flags), c.names) << c.flags;
}

TEST(SpkHash, IsReversedSha256) {
    // SHA-256 of no bytes is e3b0c442...b855; the script hash shows it last byte first.
    EXPECT_EQ(to_hex(get_spk_hash(bitcoin::Script{})),
              "55b852781b9995a44c939b64e441ae2724b96f99c8f4fb9a141cfc9842c4b0e3");
    const bitcoin::Script p2pkh{0x76, 0xa9};
    auto forward = bitcoin::sha256(p2pkh.span());
    auto reversed = get_spk_hash(p2pkh);
    // Reading the reversed digest from its end must give back the plain SHA-256 bytes.
    EXPECT_TRUE(std::equal(forward.begin(), forward.end(), reversed.rbegin()));
}

TEST(ReadBoundedLen, AcceptsMaximumRejectsAbove) {
    // A CompactSize below 0xfd is a single byte holding the value itself, so these buffers encode
    // 10 and 11. They sit on either side of the inclusive limit.
    const Bytes ten = {10}, eleven = {11};
    bitcoin::ByteReader ok_reader(ten);
    auto ok = read_bounded_len(ok_reader, 10);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 10u);

    bitcoin::ByteReader big_reader(eleven);
    auto big = read_bounded_len(big_reader, 10);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), (BoundedLenError{bitcoin::DecodeError::OversizedLength, 11, 10}));
    // Finding the prefix at position 0 means the text starts with it.
    EXPECT_EQ(big.error().to_string().rfind("allocation of oversized vector: requested ", 0), 0u);
}

TEST(ReadBoundedLen, PassesDecodingFailuresOn) {
    // 0xfd announces a two-byte value, but only one byte follows.
    const Bytes truncated = {0xfd, 0x01};
    bitcoin::ByteReader reader(truncated);
    auto r = read_bounded_len(reader, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, bitcoin::DecodeError::UnexpectedEof);
    // This spells 5 in three bytes although one would do, so the reader refuses it even though 5
    // is within the limit.
    const Bytes non_canonical = {0xfd, 0x05, 0x00};
    bitcoin::ByteReader reader2(non_canonical);
    EXPECT_EQ(read_bounded_len(reader2, 1000).error().kind, bitcoin::DecodeError::NonCanonicalSize);
}

TEST(DefaultRpcPort, PerNetwork) {
    // The entries are in the order of kAllNetworks, and a network added there needs one here.
    const std::uint16_t expected[] = {8332, 18332, 48332, 38332, 18442};
    for (std::size_t i = 0; i < bitcoin::kAllNetworks.size(); ++i)
        EXPECT_EQ(default_rpc_port(bitcoin::kAllNetworks[i]), expected[i]);
}

TEST(DebugQuoted, EscapesLikeADebugger) {
    EXPECT_EQ(debug_quoted("Coinbase must have 1 input"), "\"Coinbase must have 1 input\"");
    // One input covers a quote, a backslash, a newline and a control byte without a short escape.
    EXPECT_EQ(debug_quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

// The nonce gives each block different content.
std::shared_ptr<const bitcoin::Block> block_with_nonce(std::uint32_t nonce) {
    auto block = std::make_shared<bitcoin::Block>();
    block->header.nonce = nonce;
    return block;
}

TEST(Channel, DrainsInPushOrderAndSharesBlocks) {
    Channel channel;
    EXPECT_FALSE(channel.wants_spent_utxos());
    EXPECT_TRUE(channel.drain().empty());

    std::vector<std::shared_ptr<const bitcoin::Block>> pushed;
    // Heights 100 to 102 differ from the loop index, so a mix-up of the two would show.
    for (std::uint32_t i = 0; i < 3; ++i) {
        pushed.push_back(block_with_nonce(i));
        channel.on_block(pushed.back(), 100 + i, nullptr);
    }
    auto batch = channel.drain();
    ASSERT_EQ(batch.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(batch[i].first.get(), pushed[i].get());  // the same block, not a copy
        EXPECT_EQ(batch[i].second, 100 + i);
    }
    EXPECT_TRUE(channel.drain().empty());
}

TEST(Channel, ConcurrentProducerAndConsumerKeepOrder) {
    Channel channel;
    constexpr std::uint32_t kBlocks = 2000;
    // Every push shares one block because only the heights are checked.
    const auto block = block_with_nonce(7);
    std::thread producer([&] {
        for (std::uint32_t h = 0; h < kBlocks; ++h) channel.on_block(block, h, nullptr);
    });
    std::vector<std::uint32_t> heights;
    // Draining repeats until all heights have arrived, so a lost item would make this loop run
    // forever.
    while (heights.size() < kBlocks)
        for (auto& [b, h] : channel.drain()) heights.push_back(h);
    // Joined before the assertions, because a failing ASSERT returns from the test and destroying
    // a thread that is still joinable ends the process.
    producer.join();
    for (std::uint32_t h = 0; h < kBlocks; ++h) ASSERT_EQ(heights[h], h);
}

}  // namespace
}  // namespace tarvenix::common
