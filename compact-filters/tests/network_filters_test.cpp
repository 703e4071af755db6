#include "compact_filters/network_filters.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace tarvenix::compact_filters {
namespace {

using bitcoin::uint256;
using testing::FakeChain;
using testing::own_script;
using testing::shared_script;
using testing::synthetic_filter;

class NetworkFiltersTest : public testing::StoreTest {};

std::vector<uint256> hashes_of(std::initializer_list<std::uint32_t> heights) {
    std::vector<uint256> out;
    for (std::uint32_t h : heights) out.push_back(FakeChain::hash_at(h));
    return out;
}

std::vector<uint256> match(const NetworkFilters& f, std::vector<Bytes> scripts, std::optional<std::uint32_t> start,
                           std::optional<std::uint32_t> end, const FakeChain& chain) {
    auto r = f.match_any(scripts, start, end, chain);
    EXPECT_TRUE(r) << (r ? "" : debug(r.error()));
    return r ? *r : std::vector<uint256>{};
}

TEST_F(NetworkFiltersTest, HundredThousandFiltersStoredReopenedAndSearched) {
    constexpr std::uint32_t kCount = 100'000;
    {
        NetworkFilters f(open_store());
        for (std::uint32_t h = 0; h < kCount; ++h) {
            ASSERT_TRUE(f.put_filter(synthetic_filter(h), h));
        }
        ASSERT_TRUE(f.set_height(kCount - 1));
    }
    const FakeChain chain{kCount};
    NetworkFilters f(open_store());
    EXPECT_EQ(*f.get_height(), kCount - 1);

    // Scripts of a few blocks across the range, searched from the start and from within.
    const std::vector<Bytes> scripts{own_script(5), own_script(49'000), own_script(99'999)};
    // The data are fixed, so the result is too: other blocks could come up only as BIP158
    // false positives (1 in 784,931 per script and filter), and none does here.
    EXPECT_EQ(match(f, scripts, std::nullopt, std::nullopt, chain), hashes_of({5, 49'000, 99'999}));
    EXPECT_EQ(match(f, scripts, 49'000, 49'500, chain), hashes_of({49'000}));
    EXPECT_EQ(match(f, scripts, 49'001, 99'998, chain).size(), 0u);

    // The shared script is in every filter: the result lists every block in file order.
    const auto all = match(f, {shared_script()}, 99'990, std::nullopt, chain);
    EXPECT_EQ(all, hashes_of({99'990, 99'991, 99'992, 99'993, 99'994, 99'995, 99'996, 99'997, 99'998, 99'999}));
}

TEST_F(NetworkFiltersTest, MatchListsEachBlockOnceInFileOrder) {
    NetworkFilters f(open_store());
    for (std::uint32_t h : {3u, 1u, 2u, 1u, 3u}) ASSERT_TRUE(f.put_filter(synthetic_filter(h), h));
    const FakeChain chain{10};
    EXPECT_EQ(match(f, {shared_script()}, std::nullopt, std::nullopt, chain), hashes_of({3, 1, 2}));
    EXPECT_EQ(match(f, {own_script(2), own_script(1)}, std::nullopt, std::nullopt, chain), hashes_of({1, 2}));
    EXPECT_TRUE(match(f, {}, std::nullopt, std::nullopt, chain).empty());
}

TEST_F(NetworkFiltersTest, UnknownHeightsSkippedAndDamagedFiltersReported) {
    NetworkFilters f(open_store());
    for (std::uint32_t h = 0; h < 6; ++h) ASSERT_TRUE(f.put_filter(synthetic_filter(h), h));
    // Height 6: 1000 elements announced in 3 bytes; height 7: an empty filter.
    ASSERT_TRUE(f.put_filter(Bytes{0xfd, 0xe8, 0x03, 0x12, 0x34, 0x56}, 6));
    ASSERT_TRUE(f.put_filter(Bytes{0x00}, 7));
    ASSERT_TRUE(f.put_filter(synthetic_filter(8), 8));

    // Heights 5 and beyond have no block in a chain of tip 5.
    EXPECT_EQ(match(f, {shared_script()}, std::nullopt, std::nullopt, FakeChain{5}), hashes_of({0, 1, 2, 3, 4}));
    EXPECT_EQ(match(f, {own_script(3)}, std::nullopt, std::nullopt, FakeChain{100}), hashes_of({3, 6}));
}

TEST_F(NetworkFiltersTest, LookupFunctionForm) {
    NetworkFilters f(open_store());
    ASSERT_TRUE(f.put_filter(synthetic_filter(4), 4));
    const auto r = f.match_any(std::vector<Bytes>{shared_script()}, {}, {},
                               [](std::uint32_t h) -> std::optional<uint256> { return FakeChain::hash_at(h); });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, hashes_of({4}));
}

}  // namespace
}  // namespace tarvenix::compact_filters
