/*
 * Checks the bridge's compact block filters in three ways: against published BIP158 and SipHash
 * vectors, by asking the node's matcher for every script a filter should cover, and by comparing
 * with the filter the node builds itself. The vectors fix the exact bytes, while the generated
 * chain adds blocks with spends, whose previous output scripts also belong in the filter.
 */
#include "bridge/filters.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/testing/vectors.hpp"
#include "bridge/chain.hpp"
#include "compact_filters/bip158.hpp"

namespace tarvenix::bridge {
namespace {

// Text that is not valid hex becomes empty bytes instead of an error, so a bad block string shows
// up as a failed decode in the test.
Bytes hex(const std::string& s) { return from_hex(s).value_or(Bytes{}); }

// blockfilters.json: a title row, then [height, hash, block, [spent scripts], previous
// header, filter, header, note] per block.
TEST(BridgeFilters, MatchTheBip158Vectors) {
    // Where the vector file cannot be loaded the test is skipped, not failed.
    TVX_LOAD_VECTOR_OR_SKIP(text, "blockfilters.json");
    const auto rows = nlohmann::json::parse(text);
    ASSERT_GT(rows.size(), 1u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto& row = rows[i];
        const auto block = bitcoin::decode_block(hex(row[2].get<std::string>()));
        ASSERT_TRUE(block) << i;
        std::vector<bitcoin::Script> spent;
        for (const auto& s : row[3]) spent.emplace_back(hex(s.get<std::string>()));
        const Bytes filter = basic_filter(*block, spent);
        EXPECT_EQ(to_hex(filter), row[5].get<std::string>()) << row[7].get<std::string>();
        const auto previous = bitcoin::uint256::from_hex(row[4].get<std::string>());
        ASSERT_TRUE(previous);
        // A filter header commits to the header before it, so the previous one is taken from the
        // row; each row can then be checked alone, without its neighbours.
        EXPECT_EQ(filter_header(filter, *previous).to_hex(), row[6].get<std::string>()) << row[7].get<std::string>();
    }
}

TEST(BridgeFilters, SipHashMatchesTheReferenceVector) {
    // The SipHash paper's test key 00..0f over the 15 bytes 00..0e.
    Bytes data(15);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    // The key is passed as two 64-bit halves read lowest byte first: bytes 00 to 07 become
    // 0x0706050403020100.
    EXPECT_EQ(siphash_2_4(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, data), 0xa129ca6149be45e5ULL);
}

TEST(BridgeFilters, ChainFiltersMatchEveryScriptTheyCover) {
    Chain chain(ChainOptions{13, 4});
    chain.extend(130);
    for (const BlockRecord& r : chain.blocks()) {
        // BIP158 covers the scripts of created outputs, leaving out empty ones and OP_RETURN, and
        // the scripts of the outputs the block spends.
        std::vector<Bytes> wanted;
        for (const auto& tx : r.block.txdata)
            for (const auto& out : tx.outputs)
                if (!out.script_pubkey.empty() && out.script_pubkey[0] != bitcoin::OP_RETURN)
                    wanted.push_back(out.script_pubkey.bytes());
        for (const auto& s : r.spent_scripts) wanted.push_back(s.bytes());
        // The filter's hash key comes from the block hash, so a key made for one block is of no
        // use for another.
        const auto key = compact_filters::FilterKey::for_block(r.hash);
        for (const auto& s : wanted) {
            const std::vector<Bytes> one = {s};
            // One matcher per script: match_any over the whole list would succeed on a single hit
            // and hide the scripts that are missing.
            compact_filters::FilterMatcher matcher(one);
            const auto matched = matcher.match_any(r.filter, key);
            // The outer result says whether the filter could be read, the inner one whether the
            // script matched.
            ASSERT_TRUE(matched) << r.height;
            EXPECT_TRUE(*matched) << r.height;
        }
        // Matching cannot show superfluous entries, and a filter may match by chance, so the bytes
        // are compared too.
        EXPECT_EQ(r.filter, compact_filters::build_basic_filter(r.block, r.spent_scripts)) << r.height;
    }
}

}  // namespace
}  // namespace tarvenix::bridge
