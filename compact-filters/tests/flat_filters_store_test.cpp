/*
 * Tests the flat file store through the bytes it leaves on disk and the records it reads back. The
 * file starts with a 4-byte height, followed by records made of a 4-byte height, a 4-byte length
 * and the filter bytes. The index holds 8-byte little-endian file offsets, one for every
 * thousandth height. Several tests write in an inner scope, so that the store is gone before its
 * files are removed, cut or damaged, then open it again and check what is left.
 */
#include "compact_filters/flat_filters_store.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace tarvenix::compact_filters {
namespace {

using testing::StoreTest;

std::uint64_t entry(const Bytes& index, std::size_t k) {
    std::uint64_t v = 0;
    // Goes from the highest byte down, so the byte at 8 * k ends up lowest: {4, 0, 0, 0, 0, 0, 0,
    // 0} gives 4. A too short index makes at() throw instead of reading past the end.
    for (int i = 7; i >= 0; --i) v = (v << 8) | index.at(8 * k + i);
    return v;
}

// (height, filter) of every record the store visits from `start`.
std::vector<std::pair<std::uint32_t, Bytes>> records(const FlatFiltersStore& s, std::uint32_t start = 0,
                                                     std::optional<std::uint32_t> end = {}) {
    std::vector<std::pair<std::uint32_t, Bytes>> out;
    // The bytes are copied, so the result stays valid after the scan is over.
    auto r = s.for_each_filter(start, end, [&](std::uint32_t h, ByteSpan f) { out.emplace_back(h, Bytes(f.begin(), f.end())); });
    EXPECT_TRUE(r) << (r ? "" : debug(r.error()));
    return out;
}

TEST_F(StoreTest, NewStoreHoldsHeightZeroAndIndexEntryZero) {
    { std::ofstream(dir_.path() / "cfilters-index") << "old"; }
    const auto s = open_store();
    EXPECT_EQ(read_file(file()), (Bytes{0, 0, 0, 0}));
    // Entry zero is written before any record exists: the first record will start at offset 4,
    // right behind the stored height.
    EXPECT_EQ(read_file(index()), (Bytes{4, 0, 0, 0, 0, 0, 0, 0}));
    // Opening removes an index left under this name.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "cfilters-index"));
    EXPECT_EQ(*s.get_height(), 0u);
    ASSERT_TRUE(s.set_height(77));
    EXPECT_EQ(*s.get_height(), 77u);
    EXPECT_EQ(*open_store().get_height(), 77u);
    // The stored height is independent of the records: it reads 77 although no filter was ever
    // put.
    EXPECT_TRUE(records(s).empty());
}

TEST_F(StoreTest, FilterSizeLimit) {
    const auto s = open_store();
    const auto r = s.put_filter(Bytes(kMaxFilterLen + 1, 0), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), IterableFilterStoreError::oversized());
    // The size is checked before anything is written, so a refused filter leaves only the 4-byte
    // height. The limit itself is still accepted below.
    EXPECT_EQ(std::filesystem::file_size(file()), 4u);
    ASSERT_TRUE(s.put_filter(Bytes(kMaxFilterLen, 7), 1));
    EXPECT_EQ(std::filesystem::file_size(file()), 4u + 8 + kMaxFilterLen);
    const auto got = records(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, Bytes(kMaxFilterLen, 7));
}

TEST_F(StoreTest, IndexEntriesEveryThousandHeightsAndRebuild) {
    std::uint64_t offset_of_2000 = 0;
    {
        const auto s = open_store();
        for (std::uint32_t h = 0; h <= 2001; ++h) {
            // Taken before the put, so it is the offset at which the record of height 2000 begins.
            if (h == 2000) offset_of_2000 = std::filesystem::file_size(file());
            ASSERT_TRUE(s.put_filter(Bytes(1 + h % 5, static_cast<std::uint8_t>(h)), h));
        }
    }
    const Bytes index_bytes = read_file(index());
    ASSERT_EQ(index_bytes.size(), 24u);  // height 2001 adds no entry
    EXPECT_EQ(entry(index_bytes, 0), 4u);
    // Lengths cycle through 1 to 5, 15 bytes per five heights, so 1000 records hold 200 * 15 =
    // 3000 filter bytes. With 8 header bytes each, the entry is 4 + 8000 + 3000 = 11004.
    EXPECT_EQ(entry(index_bytes, 1), 4u + 1000 * 8 + 3000);  // records 0..999: 3000 filter bytes
    EXPECT_EQ(entry(index_bytes, 2), offset_of_2000);

    std::filesystem::remove(index());
    const auto s = open_store();
    // The rebuild from the records must give the same bytes as the index written along the way.
    EXPECT_EQ(read_file(index()), index_bytes);
    EXPECT_EQ(records(s).size(), 2002u);
}

TEST_F(StoreTest, HeightZeroStoredAgainLeavesEntryZeroAtTheFirstRecord) {
    for (bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "rebuilt index" : "written index");
        std::filesystem::remove(file());
        std::filesystem::remove(index());
        {
            const auto s = open_store();
            // The second record of height 0 starts at 4 + 3 * 9 = 31. Entry zero must stay at 4,
            // or a scan from 0 would miss the three records before it.
            for (std::uint32_t h : {0u, 1u, 2u, 0u}) ASSERT_TRUE(s.put_filter(Bytes{static_cast<std::uint8_t>(h)}, h));
        }
        if (rebuild) std::filesystem::remove(index());
        const auto s = open_store();
        EXPECT_EQ(read_file(index()), (Bytes{4, 0, 0, 0, 0, 0, 0, 0}));
        std::vector<std::uint32_t> heights;
        for (const auto& [h, f] : records(s)) heights.push_back(h);
        EXPECT_EQ(heights, (std::vector<std::uint32_t>{0, 1, 2, 0}));
    }
}

TEST_F(StoreTest, ScanStartsAtTheIndexedRecordAndStopsAfterEnd) {
    {
        const auto s = open_store();
        for (std::uint32_t h = 0; h < 3000; ++h) ASSERT_TRUE(s.put_filter(Bytes{static_cast<std::uint8_t>(h)}, h));
    }
    // Break the record of height 500: a scan from the start would fail on it, one through the
    // index entry of height 2000 never sees it.
    {
        std::fstream f(file(), std::ios::in | std::ios::out | std::ios::binary);
        // One-byte filters make records of 9 bytes, so this is the length field of height 500:
        // past the file's height, 500 records and the record's own height, at 4 + 4500 + 4 = 4508.
        f.seekp(4 + 500 * 9 + 4);
        f.write("\xff\xff\xff\xff", 4);
    }
    FlatFiltersStore s = [&] {
        // Opening keeps the records up to the indexed one at 2000 and beyond.
        auto opened = FlatFiltersStore::open(file());
        EXPECT_TRUE(opened);
        return std::move(*opened);
    }();
    const auto from_2500 = records(s, 2500, 2600);
    // Both ends are included: 2600 - 2500 + 1 = 101. The scan enters at the entry of height 2000
    // and passes over the records below 2500.
    ASSERT_EQ(from_2500.size(), 101u);
    EXPECT_EQ(from_2500.front().first, 2500u);
    EXPECT_EQ(from_2500.back().first, 2600u);

    // Starts from entry zero and so reaches the broken record, whose length is now far above the
    // limit. The error shows that the damage is really there.
    const auto r = s.for_each_filter(0, 1000, [](std::uint32_t, ByteSpan) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), IterableFilterStoreError::oversized());
}

TEST_F(StoreTest, StartZeroEndTenReadsElevenRecords) {
    const auto s = open_store();
    for (std::uint32_t h = 0; h < 30; ++h) ASSERT_TRUE(s.put_filter(Bytes{1, 2, 3}, h));
    const auto got = records(s, 0, 10);
    ASSERT_EQ(got.size(), 11u);
    for (std::uint32_t h = 0; h <= 10; ++h) EXPECT_EQ(got[h].first, h);
}

TEST_F(StoreTest, TornLastRecordIsCutOnOpen) {
    // Record sizes: heights 1..1999 hold 10 bytes, height 2000 (indexed) 50 bytes.
    const std::uint64_t before_last = 4 + 1999 * 18;
    // A record is 8 header bytes plus its filter: 18 bytes for each of the first 1999 and 58 for
    // the last. That puts before_last at 35986 and whole at 36044.
    const std::uint64_t whole = before_last + 58;
    struct Case {
        const char* name;
        std::uint64_t size;          // the file is cut to this size
        std::uint32_t last_height;   // the last record left
    };
    const Case cases[] = {
        {"inside the filter bytes", whole - 1, 1999},
        {"inside the header", before_last + 5, 1999},
        {"after the height only", before_last + 4, 1999},
        {"at a record boundary", before_last, 1999},
        {"nothing torn", whole, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file());
        std::filesystem::remove(index());
        {
            const auto s = open_store();
            for (std::uint32_t h = 1; h <= 2000; ++h)
                ASSERT_TRUE(s.put_filter(Bytes(h == 2000 ? 50 : 10, static_cast<std::uint8_t>(h)), h));
            // Saved as 2000 so that the check after reopening can tell whether opening lowers it
            // when the last record is lost.
            ASSERT_TRUE(s.set_height(2000));
        }
        ASSERT_EQ(std::filesystem::file_size(file()), whole);
        std::filesystem::resize_file(file(), c.size);

        const auto s = open_store();
        EXPECT_EQ(std::filesystem::file_size(file()), c.last_height == 2000 ? whole : before_last);
        const auto got = records(s);
        // Heights start at 1 here, so the number of records equals the last height.
        ASSERT_EQ(got.size(), c.last_height);
        EXPECT_EQ(got.back().first, c.last_height);
        // The index no longer points past the end, and the lost filter will be fetched again.
        const Bytes index_bytes = read_file(index());
        // Entries for 0, 1000 and 2000 take 24 bytes. When the record of 2000 is cut, its entry
        // goes too and 16 are left.
        EXPECT_EQ(index_bytes.size(), c.last_height == 2000 ? 24u : 16u);
        EXPECT_EQ(*s.get_height(), c.last_height);

        // Appending goes on after the last whole record.
        ASSERT_TRUE(s.put_filter(Bytes{9, 9}, 2000));
        const auto after = records(s, 2000);
        ASSERT_FALSE(after.empty());
        // When nothing was torn, height 2000 now has two records, so the newest is looked for at
        // the back.
        EXPECT_EQ(after.back().second, (Bytes{9, 9}));
    }
}

TEST_F(StoreTest, GarbageTailAndDanglingIndexEntries) {
    {
        const auto s = open_store();
        for (std::uint32_t h = 0; h < 1500; ++h) ASSERT_TRUE(s.put_filter(Bytes{1}, h));
    }
    const std::uint64_t whole = std::filesystem::file_size(file());
    {
        // A header announcing an oversized filter, and index entries pointing at nothing.
        std::ofstream f(file(), std::ios::binary | std::ios::app);
        f.write("\x10\x27\x00\x00\xff\xff\xff\xff", 8);
        std::ofstream i(index(), std::ios::binary | std::ios::app);
        // As a little-endian offset this is 2^32, far past the end of a file of 13504 bytes.
        const char far[8] = {0, 0, 0, 0, 1, 0, 0, 0};
        i.write(far, 8);
        i.write(far, 8);
    }
    const auto s = open_store();
    EXPECT_EQ(std::filesystem::file_size(file()), whole);
    // The entries for 0 and 1000 remain; both dangling ones are dropped.
    EXPECT_EQ(read_file(index()).size(), 16u);
    // Heights 1200 to 1499, reached through the entry of height 1000, which must have survived the
    // repair.
    EXPECT_EQ(records(s, 1200).size(), 300u);
}

TEST_F(StoreTest, ErrorTexts) {
    using E = IterableFilterStoreError;
    EXPECT_EQ(to_string(E::eof()), "The IterableFilterStore reached EOF");
    EXPECT_EQ(to_string(E{E::Kind::PoisonedLock, {}}), "The lock is poisoned");
    EXPECT_EQ(to_string(E::oversized()), "The filter is too large");
    EXPECT_EQ(debug(E::oversized()), "OversizedBlockFilter");
    const E io = E::from_errno(ENOENT);
    EXPECT_EQ(to_string(io), "IterableFilterStore I/O Error: Os { code: 2, message: \"No such file or directory\" }");
    EXPECT_EQ(debug(io), "Io(Os { code: 2, message: \"No such file or directory\" })");

    // The parent directory does not exist. Opening does not create it and passes on the system
    // error, equal to the one built from ENOENT.
    const auto missing = FlatFiltersStore::open(dir_.path() / "absent" / "cfilters");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), io);
}

}  // namespace
}  // namespace tarvenix::compact_filters
