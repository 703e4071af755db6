/*
 * Decodes a real mainnet block and checks its hash, transaction count, proof of work and exact
 * re-encoding, then checks that cut-off copies of it are refused.
 */
#include "bitcoin/block.hpp"

#include <gtest/gtest.h>

#include "base/testing/vectors.hpp"

namespace tarvenix::bitcoin {
namespace {

// The span only points into the string, so the string must outlive it.
ByteSpan as_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Block, RealMainnetBlockRoundTrips) {
    TVX_LOAD_VECTOR_OR_SKIP(raw, "block413567.raw");
    auto block = decode_block(as_bytes(raw));
    ASSERT_TRUE(block) << to_string(block.error());
    EXPECT_EQ(block->hash().to_hex(), "0000000000000000025aff8be8a55df8f89c77296db6198f272d6577325d4069");
    EXPECT_EQ(block->txdata.size(), 1557u);
    EXPECT_TRUE(block->header.check_proof_of_work());
    // Byte equality also covers fields that the checks above don't name.
    EXPECT_EQ(block->serialize(), Bytes(raw.begin(), raw.end()));
}

TEST(Block, TruncationsFailCleanly) {
    TVX_LOAD_VECTOR_OR_SKIP(raw, "block413567.raw");
    const auto bytes = as_bytes(raw);
    // Every cut inside the header and the first transactions, then a spread over the block.
    for (std::size_t cut = 0; cut < bytes.size(); cut += (cut < 2000 ? 1 : 4999)) {
        auto block = decode_block(bytes.first(cut));
        EXPECT_FALSE(block) << "cut at " << cut;
    }
}

}  // namespace
}  // namespace tarvenix::bitcoin
