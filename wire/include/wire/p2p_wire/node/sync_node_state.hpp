// The back-fill's progress file ".sync_node_state" in the data directory. Absent: no
// back-fill has run. Empty: the back-fill completed. Otherwise the accumulator after the last
// validated block in its stored form, then the current and the final height of the range as
// little-endian 32-bit numbers, the heights always in the file's last 8 bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "accumulator/stump.hpp"
#include "base/hex.hpp"
#include "base/result.hpp"

namespace tarvenix::wire::node {

inline constexpr const char* kSyncNodeStateFile = ".sync_node_state";
// Where a progress file that cannot be read is kept for inspection.
inline constexpr const char* kSyncNodeStateBadFile = ".sync_node_state.bad";

struct BackfillProgress {
    accumulator::Stump acc;           // after the block at the current height
    std::uint32_t current_height = 0;  // last block of the range validated
    std::uint32_t final_height = 0;

    friend bool operator==(const BackfillProgress&, const BackfillProgress&) = default;
};

struct SyncNodeStateError {
    enum class Kind : std::uint8_t { TooShort, Accumulator, HeightsOutOfOrder };
    Kind kind = Kind::TooShort;
    std::string detail;  // Accumulator: the accumulator error's debugging form

    // "progress file shorter than its two heights", "progress file holds no valid
    // accumulator: RootsMismatch", "progress file's current height is above its final height".
    std::string to_string() const;
    friend bool operator==(const SyncNodeStateError&, const SyncNodeStateError&) = default;
};

// The file's bytes for a range in progress, or the empty file of a completed one.
Bytes encode_sync_node_state(const std::optional<BackfillProgress>& progress);
// Empty bytes give nullopt (completed).
Result<std::optional<BackfillProgress>, SyncNodeStateError> decode_sync_node_state(ByteSpan bytes);

// Replaces the file in `datadir` whole or not at all (see write_file_atomically).
Result<void, std::error_code> write_sync_node_state(const std::filesystem::path& datadir,
                                                    const std::optional<BackfillProgress>& progress);

// Where the back-fill starts, from the file in `datadir`.
struct SyncNodeStart {
    enum class Kind : std::uint8_t {
        Fresh,     // from height 0 with the empty accumulator
        Resume,    // from the saved progress
        Complete,  // nothing to do
    };
    Kind kind = Kind::Fresh;
    BackfillProgress progress;  // Resume
    // Fresh after a file that could not be read: why; the file was moved to kSyncNodeStateBadFile.
    std::optional<SyncNodeStateError> set_aside;
};

// A file that cannot be opened starts fresh; one that cannot be parsed is moved aside first, so
// that the next save does not hide it and the node never stops over it.
SyncNodeStart load_sync_node_state(const std::filesystem::path& datadir);

}  // namespace tarvenix::wire::node
