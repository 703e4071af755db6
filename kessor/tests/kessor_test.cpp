/*
 * Checks the hints reader against hand-worked bytes, random round trips through the test writer,
 * and damaged files. Most tests build a file in memory and pass it to parse(); the last one goes
 * through the file system. The global operator new is replaced for the whole test binary and keeps
 * a running maximum in one shared atomic, which the corruption test resets before each parse and
 * reads straight after it.
 */
#include "kessor/kessor.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "hints_writer.hpp"

// Records the largest single allocation, so that corrupt files can be shown to allocate
// nothing near the sizes they announce.
namespace {
std::atomic<std::size_t> largest_allocation{0};
}  // namespace

// compare_exchange_weak reloads `seen` when it fails, so the loop ends once this size is stored or
// another thread has stored one at least as large.
void* operator new(std::size_t n) {
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    while (n > seen && !largest_allocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    // malloc(0) may return null, which would be mistaken for exhausted memory, so at least one
    // byte is requested.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Must be replaced together with operator new: its memory comes from malloc and has to go back
// through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tarvenix::kessor {
namespace {

using testing::hints_header;
using testing::put_list;
using testing::write_hints;

Result<Hints, HintsError> parse(const Bytes& file) {
    SpanSource src(file);
    return read_hints(src);
}

// Takes the first argument by value, so a header such as h1 can be extended for many cases without
// changing.
Bytes cat(Bytes a, std::initializer_list<std::uint8_t> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Hints, WorkedExampleDecodesToTwoFiveTen) {
    // n = 3, m = 10: w = 1, low bits 0 1 0 (0x02), high parts 1 2 5 in unary (0x8a).
    const Bytes file = cat(hints_header(1), {3, 10, 0x02, 0x8a});
    auto hints = parse(file);
    ASSERT_TRUE(hints) << debug(hints.error());
    EXPECT_EQ(hints->stop_height, 1u);
    ASSERT_EQ(hints->lists.size(), 1u);
    const EliasFano& ef = hints->lists.at(1);
    EXPECT_EQ(ef.n(), 3u);
    EXPECT_EQ(ef.m(), 10u);
    EXPECT_EQ(ef.decompress(), (std::vector<std::uint32_t>{2, 5, 10}));

    // Ties the writer to the same hand-worked bytes. Without this, a mistake shared by writer and
    // reader would pass the round-trip test unnoticed.
    Bytes written;
    const std::uint32_t positions[] = {2, 5, 10};
    put_list(written, positions);
    EXPECT_EQ(written, (Bytes{3, 10, 0x02, 0x8a}));
}

TEST(Hints, StopHeightZeroAndEmptyLists) {
    auto empty = parse(hints_header(0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->stop_height, 0u);
    EXPECT_TRUE(empty->lists.empty());

    // Three empty lists are three bytes; anything after the last list is not read.
    auto three = parse(cat(hints_header(3), {0, 0, 0, 0xff, 0xff}));
    ASSERT_TRUE(three);
    ASSERT_EQ(three->lists.size(), 3u);
    for (const auto& [height, ef] : three->lists) EXPECT_TRUE(ef.decompress().empty()) << height;
}

TEST(Hints, CompactSizeForms) {
    struct Case {
        Bytes in;
        // When this is set, `kind` is ignored; when it is nullopt, `kind` names the expected
        // failure.
        std::optional<std::uint32_t> value;  // nullopt: refused
        HintsError::Kind kind = HintsError::Kind::Io;
    };
    const Case cases[] = {
        {{0}, 0},
        {{252}, 252},
        {{253, 0x05, 0x00}, 5},  // a short form of a small value is accepted
        {{253, 0xff, 0xff}, 0xffff},
        {{254, 0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {{255, 1, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, HintsError::Kind::InvalidData},
        {{}, std::nullopt, HintsError::Kind::Io},
        {{253, 0x05}, std::nullopt, HintsError::Kind::Io},
        {{254, 1, 2, 3}, std::nullopt, HintsError::Kind::Io},
    };
    for (const Case& c : cases) {
        SpanSource src(c.in);
        auto v = read_compact_size(src);
        SCOPED_TRACE(to_hex(c.in));
        if (c.value) {
            ASSERT_TRUE(v) << debug(v.error());
            EXPECT_EQ(*v, *c.value);
            // Shows that the length byte led to exactly the right number of bytes being consumed;
            // one too few or too many would shift everything that follows in a real file.
            EXPECT_EQ(src.remaining(), 0u);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().kind, c.kind);
        }
    }
    const Bytes large_byte{255};
    SpanSource large(large_byte);
    // Spells the message out instead of using kLargeOffset, so a change to the constant's text
    // fails here.
    EXPECT_EQ(read_compact_size(large).error(), HintsError::invalid_data("unexpected large offset"));
}

TEST(Hints, RoundTripOfRandomPositionSets) {
    // The fixed seed makes every run draw the same sets, so a failing round can be repeated.
    std::mt19937_64 rng(20260101);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::vector<std::uint32_t>> lists;
        const int heights = 1 + static_cast<int>(rng() % 30);
        for (int h = 0; h < heights; ++h) {
            // Dense sets of small positions, sparse ones, and ones close to the 32-bit limit.
            const std::uint64_t span = std::array<std::uint64_t, 4>{8, 5000, 1ull << 31, 1ull << 32}[rng() % 4];
            // The cap at `span` keeps the loop below finite: with a span of 8 only eight distinct
            // positions exist, and asking for 300 would never finish. About one list in seven is
            // left empty.
            const std::size_t count = std::min<std::uint64_t>(span, rng() % 7 == 0 ? 0 : 1 + rng() % 300);
            std::set<std::uint32_t> positions;  // output positions are distinct
            while (positions.size() < count) positions.insert(static_cast<std::uint32_t>(rng() % span));
            lists.emplace_back(positions.begin(), positions.end());
        }
        // One position at the 32-bit limit: (m + 1) / n is 2^32, so w = 32, the whole value sits
        // in four low bytes and the high string is just bit 0.
        lists.push_back({0xffffffffu});
        // Here the ratio is 2^31 and w = 31. The high parts are 0 and 1, which set bits 0 and 2,
        // so the high byte is 0x05.
        lists.push_back({0, 0xffffffffu});
        const Bytes file = write_hints(lists);
        auto hints = parse(file);
        ASSERT_TRUE(hints) << debug(hints.error());
        ASSERT_EQ(hints->stop_height, lists.size());
        ASSERT_EQ(hints->lists.size(), lists.size());
        // Heights start at 1 while the vector starts at 0, hence h + 1.
        for (std::size_t h = 0; h < lists.size(); ++h) EXPECT_EQ(hints->lists.at(h + 1).decompress(), lists[h]) << h;
    }
}

TEST(Hints, LooseBoundStillDecodes) {
    // A bound above the largest position changes w and the high-bits length, not the values.
    const std::uint32_t positions[] = {0, 7, 7, 100};
    // With n = 4 the bounds 100 and 101 both give w = 4, 4096 gives w = 10 and 2^32 - 1 gives w =
    // 30, so the high string shrinks from two bytes to one.
    for (std::uint32_t bound : {100u, 101u, 4096u, 0xffffffffu}) {
        Bytes file = hints_header(1);
        put_list(file, positions, bound);
        auto hints = parse(file);
        ASSERT_TRUE(hints) << bound << ": " << debug(hints.error());
        EXPECT_EQ(hints->lists.at(1).decompress(), (std::vector<std::uint32_t>{0, 7, 7, 100})) << bound;
    }
}

TEST(Hints, CorruptFilesFailWithoutLargeAllocations) {
    struct Case {
        const char* name;
        Bytes file;
        HintsError expected;
    };
    const Bytes h1 = hints_header(1);
    // Two kinds of shortage are told apart. A missing header field, count or bound is met while
    // reading and gives the end-of-file error. A list body that is too short is noticed
    // beforehand, from the computed lengths, and gives invalid parameters: "list cut short" needs
    // 1 + 1 bytes and has one. "large count, no bound room" has n = m = 2^30, so w = 0 and 2^28
    // high bytes are announced.
    const Case cases[] = {
        {"empty file", {}, HintsError::io("unexpected end of file")},
        {"short magic", {0x55, 0x54, 0x58}, HintsError::io("unexpected end of file")},
        {"no version", {0x55, 0x54, 0x58, 0x4f}, HintsError::io("unexpected end of file")},
        {"short stop height", {0x55, 0x54, 0x58, 0x4f, 0, 1, 0}, HintsError::io("unexpected end of file")},
        {"wrong magic", {'U', 'T', 'X', 'P', 0, 0, 0, 0, 0}, HintsError::wrong_magic(0x50585455)},
        {"version 1", {0x55, 0x54, 0x58, 0x4f, 1, 0, 0, 0, 0}, HintsError::unsupported_version(1)},
        {"fewer lists than the stop height", cat(hints_header(3), {0, 0}), HintsError::io("unexpected end of file")},
        {"count byte 255", cat(h1, {255}), HintsError::invalid_data(kLargeOffset)},
        {"bound byte 255", cat(h1, {3, 255}), HintsError::invalid_data(kLargeOffset)},
        {"n = 5, m = 3", cat(h1, {5, 3, 0, 0}), HintsError::invalid_data(kInvalidParameters)},
        {"missing bound", cat(h1, {3}), HintsError::io("unexpected end of file")},
        {"high bits with two ones for n = 3", cat(h1, {3, 10, 0x02, 0x0a}), HintsError::invalid_data(kInconsistentHighBits)},
        {"high bits with four ones for n = 3", cat(h1, {3, 10, 0x02, 0x8b}), HintsError::invalid_data(kInconsistentHighBits)},
        {"list cut short", cat(h1, {3, 10, 0x02}), HintsError::invalid_data(kInvalidParameters)},
        // n = m = 2^32 - 1: half a gigabyte of high bits announced in a 20-byte file.
        {"counts larger than the file", cat(h1, {254, 0xff, 0xff, 0xff, 0xff, 254, 0xff, 0xff, 0xff, 0xff, 0}),
         HintsError::invalid_data(kInvalidParameters)},
        {"large count, no bound room", cat(h1, {254, 0x00, 0x00, 0x00, 0x40, 254, 0x00, 0x00, 0x00, 0x40}),
         HintsError::invalid_data(kInvalidParameters)},
        // m + 1 wraps in 32 bits: n = 1, m = 2^32 - 1 gives w = 32, four low-bit bytes and a
        // one-byte high string, whose last bit would make the position 7 * 2^32 + low.
        {"m + 1 wraps, position overflows",
         cat(h1, {1, 254, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80}),
         HintsError::invalid_data(kInconsistentHighBits)},
        // n = 2, m = 2^32 - 1: w = 31, high string of (2 + 2 + 7) / 8 = 1 byte; a high part
        // of 5 for the second position overflows 32 bits.
        {"high part overflows",
         cat(h1, {2, 254, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0x41}),
         HintsError::invalid_data(kInconsistentHighBits)},
    };
    for (const Case& c : cases) {
        // Building the case table has already allocated, so the record is cleared right before the
        // parse.
        largest_allocation = 0;
        auto r = parse(c.file);
        // Copied before the assertions, whose message strings allocate too and would otherwise be
        // counted.
        const std::size_t largest = largest_allocation;
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name << ": " << debug(r.error());
        // Leaves room for small buffers and error texts, yet lies far below the sizes the
        // oversized cases announce.
        EXPECT_LT(largest, 4096u) << c.name;
    }
}

TEST(Hints, ErrorTexts) {
    // The bytes U T X P read least significant first give 0x50585455, which debug() prints in
    // decimal.
    EXPECT_EQ(debug(HintsError::wrong_magic(0x50585455)), "WrongMagic(1347966037)");
    EXPECT_EQ(debug(HintsError::unsupported_version(1)), "UnsupportedVersion(1)");
    EXPECT_EQ(debug(HintsError::invalid_data(kLargeOffset)), "InvalidData(\"unexpected large offset\")");
    EXPECT_EQ(to_string(HintsError::invalid_data(kInvalidParameters)),
              "invalid hints file: invalid Elias-Fano parameters");
}

TEST(Hints, FileReaderAndName) {
    EXPECT_EQ(hints_file_name("signet"), "signet.hints");
    // The random suffix keeps test runs that share the temporary directory out of each other's
    // files.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tvx-kessor-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const auto path = dir / hints_file_name("regtest");

    // Must run before the file is written, since it expects the open to fail.
    auto missing = read_hints_file(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, HintsError::Kind::Io);

    // The empty list in the middle checks that the reader keeps its place across a list that has
    // no bound and no bits.
    const std::vector<std::vector<std::uint32_t>> lists{{0, 1, 2}, {}, {3, 900, 70000}};
    const Bytes file = write_hints(lists);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    auto hints = read_hints_file(path);
    ASSERT_TRUE(hints) << debug(hints.error());
    EXPECT_EQ(hints->lists.at(3).decompress(), lists[2]);

    // The last list now needs one byte more than the file holds.
    std::filesystem::resize_file(path, file.size() - 1);
    // Invalid parameters rather than an end-of-file error: the file size is known from opening, so
    // the list is refused before its bits are read.
    EXPECT_EQ(read_hints_file(path).error(), HintsError::invalid_data(kInvalidParameters));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvenix::kessor
