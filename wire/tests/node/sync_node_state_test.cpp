// The back-fill's progress file: its byte form, atomic replacement, and what a start makes
// of every form the file can take.
#include "wire/p2p_wire/node/sync_node_state.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "file_bytes.hpp"

namespace tarvenix::wire::node {
namespace {

using accumulator::BitcoinNodeHash;
using testing::file_bytes;
using testing::put_file;

// Three leaves are 11 in binary, one perfect tree of two leaves and one of a single leaf, so the
// accumulator holds exactly two roots. Decoding checks that count, so leaves and roots must change
// together.
accumulator::Stump three_leaves() {
    BitcoinNodeHash::Bytes32 a{}, b{};
    a[0] = 1;
    b[0] = 2;
    return accumulator::Stump{{BitcoinNodeHash(a), BitcoinNodeHash(b)}, 3};
}

TEST(SyncNodeState, ProgressIsTheStoredAccumulatorThenBothHeightsLittleEndian) {
    tarvenix::testing::TempDir dir;
    const BackfillProgress progress{three_leaves(), 1000, 800000};
    ASSERT_TRUE(write_sync_node_state(dir.path(), progress));
    bitcoin::ByteWriter acc;
    progress.acc.serialize(acc);
    Bytes expected = acc.take();
    // 1000 is 0x3e8, stored as e8 03 00 00; 800000 is 0xc3500, stored as 00 35 0c 00.
    for (const std::uint8_t b : {0xe8, 0x03, 0x00, 0x00, 0x00, 0x35, 0x0c, 0x00}) expected.push_back(b);
    EXPECT_EQ(file_bytes(dir.path() / kSyncNodeStateFile), expected);
    // The temporary name must be gone once a write has succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".sync_node_state.tmp"));

    const SyncNodeStart start = load_sync_node_state(dir.path());
    EXPECT_EQ(start.kind, SyncNodeStart::Kind::Resume);
    EXPECT_EQ(start.progress, progress);

    // Completion replaces the progress with the empty file.
    ASSERT_TRUE(write_sync_node_state(dir.path(), std::nullopt));
    // Empty and absent differ: an empty file means the back-fill is complete, while an absent one
    // starts it afresh.
    EXPECT_TRUE(file_bytes(dir.path() / kSyncNodeStateFile).empty());
    EXPECT_EQ(load_sync_node_state(dir.path()).kind, SyncNodeStart::Kind::Complete);
}

TEST(SyncNodeState, BytesBetweenTheAccumulatorAndTheHeightsAreNotLookedAt) {
    tarvenix::testing::TempDir dir;
    const BackfillProgress progress{three_leaves(), 7, 9};
    Bytes bytes = encode_sync_node_state(progress);
    // The heights are the last eight bytes and the accumulator is read from the front, so filler
    // inserted just before the heights shifts neither reading.
    bytes.insert(bytes.end() - 8, 100'000, 0xee);
    put_file(dir.path() / kSyncNodeStateFile, bytes);
    const SyncNodeStart start = load_sync_node_state(dir.path());
    EXPECT_EQ(start.kind, SyncNodeStart::Kind::Resume);
    EXPECT_EQ(start.progress, progress);
}

TEST(SyncNodeState, AnAbsentFileStartsFreshAndAnUnreadableOneIsKeptAside) {
    tarvenix::testing::TempDir dir;
    const SyncNodeStart absent = load_sync_node_state(dir.path());
    EXPECT_EQ(absent.kind, SyncNodeStart::Kind::Fresh);
    EXPECT_EQ(absent.progress, BackfillProgress{});
    EXPECT_FALSE(absent.set_aside);

    using Kind = SyncNodeStateError::Kind;
    Bytes mismatched = encode_sync_node_state(BackfillProgress{three_leaves(), 1, 2});
    mismatched[0] = 4;  // four leaves want one root, the file holds two
    // Three bytes cannot hold two four-byte heights. Eight can, but leave nothing in front for an
    // accumulator. In the last row the accumulator is sound and only the order of the heights, 3
    // before 2, is refused.
    const std::vector<std::pair<Bytes, Kind>> rows = {
        {{1, 2, 3}, Kind::TooShort},
        {mismatched, Kind::Accumulator},
        {Bytes(8, 0), Kind::Accumulator},
        {encode_sync_node_state(BackfillProgress{three_leaves(), 3, 2}), Kind::HeightsOutOfOrder},
    };
    // The rows share one directory, so from the second on, setting a file aside must also replace
    // the bad file left by the row before.
    for (const auto& [bytes, kind] : rows) {
        put_file(dir.path() / kSyncNodeStateFile, bytes);
        const SyncNodeStart start = load_sync_node_state(dir.path());
        EXPECT_EQ(start.kind, SyncNodeStart::Kind::Fresh);
        EXPECT_EQ(start.progress, BackfillProgress{});
        // Asserted rather than expected, because the next line dereferences it.
        ASSERT_TRUE(start.set_aside);
        EXPECT_EQ(start.set_aside->kind, kind) << start.set_aside->to_string();
        EXPECT_FALSE(std::filesystem::exists(dir.path() / kSyncNodeStateFile));
        EXPECT_EQ(file_bytes(dir.path() / kSyncNodeStateBadFile), bytes);
    }
    // The decoder's error carries the accumulator's own reason in its text.
    EXPECT_EQ(decode_sync_node_state(mismatched).error().to_string(),
              "progress file holds no valid accumulator: RootsMismatch");
}

}  // namespace
}  // namespace tarvenix::wire::node
