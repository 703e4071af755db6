/*
 * Saves the progress of a backfill to a file and restores it at start. The file holds the
 * serialized accumulator followed by the current and final heights, while an empty file stands for
 * a completed backfill. Loading reads a bounded number of bytes, and a file that does not decode
 * is renamed and reported along with a fresh start.
 */
#include "wire/p2p_wire/node/sync_node_state.hpp"

#include <algorithm>
#include <fstream>

#include "base/atomic_file.hpp"
#include "bitcoin/serialize.hpp"

namespace tarvenix::wire::node {

namespace {

// Two 32-bit heights, found by counting back from the end because the accumulator's length varies.
constexpr std::size_t kHeightsSize = 8;
// Leaf count, root count and at most 63 roots of a tag and 32 bytes each.
constexpr std::size_t kMaxStoredStump = 8 + 8 + 63 * 33;

}  // namespace

std::string SyncNodeStateError::to_string() const {
    switch (kind) {
        case Kind::TooShort: return "progress file shorter than its two heights";
        case Kind::Accumulator: return "progress file holds no valid accumulator: " + detail;
        case Kind::HeightsOutOfOrder: return "progress file's current height is above its final height";
    }
    return "unknown progress file error";
}

// No progress gives zero bytes, which decode_sync_node_state turns back into an empty optional.
Bytes encode_sync_node_state(const std::optional<BackfillProgress>& progress) {
    bitcoin::ByteWriter out;
    if (!progress) return out.take();
    progress->acc.serialize(out);
    out.u32(progress->current_height);
    out.u32(progress->final_height);
    return out.take();
}

Result<std::optional<BackfillProgress>, SyncNodeStateError> decode_sync_node_state(ByteSpan bytes) {
    using Kind = SyncNodeStateError::Kind;
    if (bytes.empty()) return std::optional<BackfillProgress>{};
    // Has to come before the subtraction below, which would wrap for a shorter input.
    if (bytes.size() < kHeightsSize) return fail(SyncNodeStateError{Kind::TooShort, {}});
    bitcoin::ByteReader acc_in(bytes.first(bytes.size() - kHeightsSize));
    auto acc = accumulator::Stump::deserialize(acc_in);
    if (!acc) return fail(SyncNodeStateError{Kind::Accumulator, accumulator::debug(acc.error())});
    bitcoin::ByteReader heights(bytes.last(kHeightsSize));
    // A braced list is evaluated left to right, so the current height is read first and the final
    // one second; in a plain function call the two reads could swap.
    BackfillProgress progress{std::move(*acc), heights.u32(), heights.u32()};
    if (progress.current_height > progress.final_height) return fail(SyncNodeStateError{Kind::HeightsOutOfOrder, {}});
    return std::optional(std::move(progress));
}

Result<void, std::error_code> write_sync_node_state(const std::filesystem::path& datadir,
                                                    const std::optional<BackfillProgress>& progress) {
    return write_file_atomically(datadir / kSyncNodeStateFile, encode_sync_node_state(progress));
}

SyncNodeStart load_sync_node_state(const std::filesystem::path& datadir) {
    const auto path = datadir / kSyncNodeStateFile;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    // A file that is missing or cannot be opened gives the default start, with no error.
    if (ec || !in) return {};
    // Only the accumulator's longest stored form and the heights are read, whatever the size:
    // what lies between them is never looked at.
    Bytes bytes;
    const auto read = [&](std::uintmax_t from, std::uintmax_t count) {
        const std::size_t at = bytes.size();
        bytes.resize(at + static_cast<std::size_t>(count));
        in.seekg(static_cast<std::streamoff>(from));
        in.read(reinterpret_cast<char*>(bytes.data() + at), static_cast<std::streamsize>(count));
    };
    // A short file is read whole so that decoding can report it; size 0 reads nothing and counts
    // as complete.
    if (size < kHeightsSize) {
        read(0, size);
    } else {
        // The longest stored form is 16 + 63 * 33 = 2095 bytes. For a file of 5000 bytes this
        // reads the first 2095, and the next line adds the 8 from offset 4992.
        read(0, std::min<std::uintmax_t>(size - kHeightsSize, kMaxStoredStump));
        read(size - kHeightsSize, kHeightsSize);
    }
    if (!in) return {};

    auto decoded = decode_sync_node_state(bytes);
    if (!decoded) {
        // A failed rename only sets ec; the start is fresh either way.
        std::filesystem::rename(path, datadir / kSyncNodeStateBadFile, ec);
        return SyncNodeStart{SyncNodeStart::Kind::Fresh, {}, std::move(decoded.error())};
    }
    if (!*decoded) return SyncNodeStart{SyncNodeStart::Kind::Complete, {}, {}};
    return SyncNodeStart{SyncNodeStart::Kind::Resume, std::move(**decoded), {}};
}

}  // namespace tarvenix::wire::node
