/*
 * Tests the filter codec and the matcher, then the same matching through the store. Block vectors
 * from blockfilters.json give the expected filter bytes and headers; their filters are then
 * searched with scripts they must contain and with random ones they should not. The store test
 * writes each vector's filter at its height and lets NetworkFilters turn heights back into block
 * hashes through a lookup. The last tests need no vector file: they build filters from generated
 * or tiny inputs and feed damaged bytes to the decoder.
 */
#include "compact_filters/bip158.hpp"

#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/vectors.hpp"
#include "bitcoin/block.hpp"
#include "compact_filters/network_filters.hpp"
#include "store_fixture.hpp"

namespace tarvenix::compact_filters {
namespace {

using bitcoin::Script;
using bitcoin::uint256;

// A malformed string fails the test but yields empty bytes, so loading goes on and the message
// names the string.
Bytes hex(const std::string& s) {
    auto b = from_hex(s);
    EXPECT_TRUE(b) << s;
    return b.value_or(Bytes{});
}

struct VectorBlock {
    int height = 0;
    bitcoin::Block block;
    std::vector<Script> spent;
    uint256 prev_header;
    Bytes filter;
    uint256 header;
    std::string note;
};

// blockfilters.json: a title row, then [height, hash, block, [spent scripts], previous
// header, filter, header, note] per block.
std::vector<VectorBlock> load_vectors(const std::string& text) {
    const auto rows = nlohmann::json::parse(text);
    std::vector<VectorBlock> out;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto& row = rows[i];
        VectorBlock v;
        v.height = row[0].get<int>();
        auto block = bitcoin::decode_block(hex(row[2].get<std::string>()));
        EXPECT_TRUE(block) << v.height;
        // A block that fails to decode is left out once the failure is recorded, so the result can
        // be shorter than the file.
        if (!block) continue;
        v.block = std::move(*block);
        // Checked here because the filter key is derived from this hash: a wrongly decoded block
        // would otherwise show up later as a puzzling filter mismatch.
        EXPECT_EQ(v.block.hash(), *uint256::from_hex(row[1].get<std::string>()));
        for (const auto& s : row[3]) v.spent.emplace_back(hex(s.get<std::string>()));
        v.prev_header = *uint256::from_hex(row[4].get<std::string>());
        v.filter = hex(row[5].get<std::string>());
        v.header = *uint256::from_hex(row[6].get<std::string>());
        v.note = row[7].get<std::string>();
        out.push_back(std::move(v));
    }
    return out;
}

// Every script the basic filter must contain.
std::vector<Bytes> filter_scripts(const VectorBlock& v) {
    std::vector<Bytes> out;
    for (const auto& tx : v.block.txdata)
        for (const auto& o : tx.outputs)
            if (!o.script_pubkey.empty() && o.script_pubkey[0] != bitcoin::OP_RETURN) out.push_back(o.script_pubkey.bytes());
    // Spent scripts are left out only when empty; unlike the outputs above, they are not tested
    // for OP_RETURN. Duplicates stay in the list.
    for (const auto& s : v.spent)
        if (!s.empty()) out.push_back(s.bytes());
    return out;
}

TEST(Bip158, BasicFiltersAndHeadersOfTestnetBlocks) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "blockfilters.json");
    const auto vectors = load_vectors(text);
    // Without a minimum, a file that yields no blocks would let the loop below pass without
    // testing anything.
    ASSERT_GE(vectors.size(), 10u);
    for (const auto& v : vectors) {
        SCOPED_TRACE(std::to_string(v.height) + " " + v.note);
        const Bytes filter = build_basic_filter(v.block, v.spent);
        EXPECT_EQ(to_hex(filter), to_hex(v.filter));
        // A header commits to the filter and to the previous header. The vector supplies that
        // previous header, so the blocks need not follow each other in the chain.
        EXPECT_EQ(filter_header(filter, v.prev_header), v.header);

        auto values = decode_filter(v.filter);
        ASSERT_TRUE(values) << debug(values.error());
        // Values are stored as differences from the one before, so a decoded list can repeat a
        // value but never decrease.
        EXPECT_TRUE(std::is_sorted(values->begin(), values->end()));
    }
}

// Lengths run from 22 to 33 bytes (22 plus 0 to 11). The generator's sequence is fixed by the
// standard, so the same seed gives the same scripts on each run.
std::vector<Bytes> random_scripts(std::mt19937_64& rng, std::size_t count) {
    std::vector<Bytes> out(count);
    for (auto& s : out) {
        s.resize(22 + rng() % 12);
        for (auto& b : s) b = static_cast<std::uint8_t>(rng());
    }
    return out;
}

TEST(Bip158, MatchFindsEveryScriptAndNoRandomOnes) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "blockfilters.json");
    std::mt19937_64 rng(158);
    for (const auto& v : load_vectors(text)) {
        SCOPED_TRACE(std::to_string(v.height) + " " + v.note);
        const FilterKey key = FilterKey::for_block(v.block.hash());
        for (const Bytes& script : filter_scripts(v)) {
            // One matcher per script, so that a miss cannot hide behind another script's hit.
            const std::vector<Bytes> one{script};
            FilterMatcher m(one);
            auto r = m.match_any(v.filter, key);
            ASSERT_TRUE(r);
            EXPECT_TRUE(*r) << to_hex(script);
        }
        // Matching is probabilistic: a random script hits with a chance of about 1 /
        // kBasicFilterM, so 1000 of them hit a filter with about 1000 / kBasicFilterM. The fixed
        // seed keeps the outcome the same from run to run; changing the seed or the order of draws
        // could bring up a false positive.
        const auto strangers = random_scripts(rng, 1000);
        FilterMatcher m(strangers);
        auto r = m.match_any(v.filter, key);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
}

class Bip158StoreTest : public testing::StoreTest {};

// The same blocks through the store: each block's filter stored at its height, searched
// with the chain's hash at that height.
TEST_F(Bip158StoreTest, StoredVectorFiltersMatchTheirBlocksScripts) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "blockfilters.json");
    const auto vectors = load_vectors(text);
    std::map<std::uint32_t, uint256> chain;
    NetworkFilters filters(open_store());
    for (const auto& v : vectors) {
        const auto height = static_cast<std::uint32_t>(v.height);
        chain.emplace(height, v.block.hash());
        ASSERT_TRUE(filters.put_filter(v.filter, height));
    }
    // Holds chain by reference, so chain must outlive it. A height that is not among the vectors
    // gives nullopt, which match_any skips.
    const auto lookup = [&chain](std::uint32_t h) -> std::optional<uint256> {
        const auto it = chain.find(h);
        return it == chain.end() ? std::nullopt : std::optional<uint256>(it->second);
    };

    for (const auto& v : vectors) {
        SCOPED_TRACE(std::to_string(v.height) + " " + v.note);
        const auto scripts = filter_scripts(v);
        auto all = filters.match_any(scripts, std::nullopt, std::nullopt, lookup);
        ASSERT_TRUE(all) << debug(all.error());
        // Other blocks may be listed too, since they can share scripts, so only this block's hash
        // is counted. It appears once at most, and a block without scripts gives an empty query,
        // which returns nothing.
        EXPECT_EQ(std::count(all->begin(), all->end(), v.block.hash()), scripts.empty() ? 0 : 1);
        for (const Bytes& script : scripts) {
            // Searched alone, from the block's own height.
            auto r = filters.match_any(std::span(&script, 1), static_cast<std::uint32_t>(v.height), std::nullopt,
                                       lookup);
            ASSERT_TRUE(r) << debug(r.error());
            ASSERT_FALSE(r->empty()) << to_hex(script);
            // Results keep the scan order and lower heights are left out, so the block stored at
            // the start height has to come first.
            EXPECT_EQ(r->front(), v.block.hash()) << to_hex(script);
        }
    }
    std::mt19937_64 rng(1158);
    auto none = filters.match_any(random_scripts(rng, 1000), std::nullopt, std::nullopt, lookup);
    ASSERT_TRUE(none) << debug(none.error());
    EXPECT_TRUE(none->empty());
}

TEST(Bip158, EncodeDecodeAndMatchLargeSet) {
    std::mt19937_64 rng(1);
    // An arbitrary key instead of one from a block hash: the codec works with any pair of 64-bit
    // halves.
    const FilterKey key{rng(), rng()};
    std::vector<Bytes> elements(5000);
    for (auto& e : elements) {
        // Lengths of 1 to 40 bytes. About 5000 / 40 = 125 elements are a single byte, so repeated
        // elements are practically certain and get tested along with the rest.
        e.resize(1 + rng() % 40);
        for (auto& b : e) b = static_cast<std::uint8_t>(rng());
    }
    const std::vector<ByteSpan> spans(elements.begin(), elements.end());
    const Bytes filter = encode_filter(key, spans);

    std::vector<std::uint64_t> expected;
    // The range grows with the number of elements, 5000 * kBasicFilterM here. Equal hashes are not
    // removed from the list, so the decoder must return one value per element, repeats included.
    for (const auto& e : elements) expected.push_back(hash_to_range(key, e, elements.size() * kBasicFilterM));
    std::sort(expected.begin(), expected.end());
    auto decoded = decode_filter(filter);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, expected);

    // Every element is found alone and among strangers; the strangers alone are not.
    std::vector<Bytes> strangers(300);
    // Eleven bytes ending in nine 0xee: a random element of that shape is practically impossible,
    // so no stranger equals an element.
    for (auto& s : strangers) s = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
    FilterMatcher none(strangers);
    EXPECT_FALSE(*none.match_any(filter, key));
    // A step of 97 samples 52 of the 5000 elements, indexes 0 to 4947, which keeps the test short.
    for (std::size_t i = 0; i < elements.size(); i += 97) {
        auto queries = strangers;
        queries.push_back(elements[i]);
        FilterMatcher m(queries);
        EXPECT_TRUE(*m.match_any(filter, key)) << i;
    }
    // A wrong key turns the same scripts into strangers.
    const std::vector<Bytes> first{elements[0]};
    FilterMatcher m(first);
    // Flipping one bit of k0 is enough: the keyed hash then sends the script to an unrelated
    // value.
    EXPECT_FALSE(*m.match_any(filter, FilterKey{key.k0 ^ 1, key.k1}));
}

TEST(Bip158, EmptyFilterAndEmptyQueryNeverMatch) {
    const std::vector<Bytes> scripts{{0x51}};
    FilterMatcher m(scripts);
    // With no elements the filter is just its element count, a single zero byte.
    EXPECT_EQ(encode_filter(FilterKey{}, {}), (Bytes{0x00}));
    EXPECT_FALSE(*m.match_any(Bytes{0x00}, FilterKey{}));

    const std::vector<ByteSpan> one{scripts[0]};
    const Bytes filter = encode_filter(FilterKey{}, one);
    // Shows that this filter does match the script, so the false result of the empty query below
    // comes from the query and not from the filter.
    EXPECT_TRUE(*m.match_any(filter, FilterKey{}));
    FilterMatcher nothing({});
    EXPECT_FALSE(*nothing.match_any(filter, FilterKey{}));
}

TEST(Bip158, CorruptFiltersAreErrors) {
    struct Case {
        Bytes filter;
        FilterDecodeError error;
    };
    // The count comes first, then for each element a quotient in ones closed by a zero and a
    // 19-bit remainder, so at least 20 bits each. In the last case bits 0 to 19 hold the first
    // element, 0x08 sets bit 20 as the quotient and bit 21 closes it, which leaves 40 - 22 = 18
    // bits.
    const Case cases[] = {
        {{}, FilterDecodeError::InvalidElementCount},
        {{0xfd, 0x01}, FilterDecodeError::InvalidElementCount},
        {{0xfd, 0x05, 0x00}, FilterDecodeError::InvalidElementCount},  // not in shortest form
        {{0x01}, FilterDecodeError::TooManyElements},
        {{0x03, 0, 0, 0, 0, 0, 0, 0}, FilterDecodeError::TooManyElements},  // 3 x 20 > 56 bits
        // 2^64 - 1 elements: refused by size, never multiplied by M.
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0}, FilterDecodeError::TooManyElements},
        // Two elements fit 40 bits, but a unary run of ones never ends.
        {{0x02, 0xff, 0xff, 0xff, 0xff, 0xff}, FilterDecodeError::Truncated},
        // A first element of 20 bits, then a quotient 1 leaves 18 bits for a 19-bit remainder.
        {{0x02, 0x00, 0x00, 0x08, 0x00, 0x00}, FilterDecodeError::Truncated},
    };
    const std::vector<Bytes> scripts{{0x51}};
    for (const Case& c : cases) {
        SCOPED_TRACE(to_hex(c.filter));
        auto d = decode_filter(c.filter);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), c.error);
        FilterMatcher m(scripts);
        // Success is accepted here whatever the answer, because only decode_filter is bound to
        // read the whole filter.
        auto r = m.match_any(c.filter, FilterKey{});
        // The matcher may stop before the damage; when it reads it, it reports the same.
        if (!r) {
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace tarvenix::compact_filters
