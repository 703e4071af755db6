// The compact-filter store: two flat files in the data directory.
//
// "cfilters": the height of the last filter stored in sequence (u32 LE), then records of
// block height (u32), filter length L (u32, at most 1,000,000) and the filter bytes,
// appended in the order they are stored. The index, "cfilters-index-v2": u64 LE offsets,
// entry k being the offset of the record of height 1000 * k (0 when unknown; entry 0 is 4).
//
// A record is written before its index entry, and opening the store cuts the file after its
// last whole record, so that a crash in the middle of an append loses at most that filter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/hex.hpp"
#include "base/result.hpp"

namespace tarvenix::compact_filters {

inline constexpr std::uint32_t kMaxFilterLen = 1'000'000;
inline constexpr std::uint32_t kIndexInterval = 1000;
inline constexpr std::uint64_t kFirstRecordOffset = 4;

struct IterableFilterStoreError {
    enum class Kind { Io, Eof, PoisonedLock, OversizedBlockFilter };

    Kind kind = Kind::Io;
    std::error_code io;  // for Io

    static IterableFilterStoreError from_errno(int err) { return {Kind::Io, std::error_code(err, std::generic_category())}; }
    static IterableFilterStoreError eof() { return {Kind::Eof, {}}; }
    static IterableFilterStoreError oversized() { return {Kind::OversizedBlockFilter, {}}; }

    friend bool operator==(const IterableFilterStoreError&, const IterableFilterStoreError&) = default;
};

// "IterableFilterStore I/O Error: Os { code: 2, message: \"No such file or directory\" }",
// "The IterableFilterStore reached EOF", "The lock is poisoned", "The filter is too large".
std::string to_string(const IterableFilterStoreError& e);
// The kind name; for Io followed by the error's debugging text in parentheses.
std::string debug(const IterableFilterStoreError& e);

class FlatFiltersStore {
public:
    using Error = IterableFilterStoreError;
    // Called with each record's height and filter; the bytes live until the next call.
    using Visitor = std::function<void(std::uint32_t height, ByteSpan filter)>;

    // Opens (creating when missing) the store whose main file is `file`, rebuilding a missing
    // index and repairing a torn last record.
    static Result<FlatFiltersStore, Error> open(const std::filesystem::path& file);
    static std::filesystem::path index_path(const std::filesystem::path& file);

    FlatFiltersStore(FlatFiltersStore&&) noexcept;
    FlatFiltersStore& operator=(FlatFiltersStore&&) noexcept;
    ~FlatFiltersStore();

    // Every operation holds the store's lock for its whole duration.
    Result<std::uint32_t, Error> get_height() const;
    Result<void, Error> set_height(std::uint32_t height) const;
    Result<void, Error> put_filter(ByteSpan filter, std::uint32_t height) const;

    // Visits, in file order, the records from height `start` on, starting at the indexed
    // record within 1000 heights below it; records below `start` are skipped. Stops after a
    // record at or above `end`, at the end of the file or at a record that is not whole; a
    // record longer than the maximum fails with OversizedBlockFilter.
    Result<void, Error> for_each_filter(std::uint32_t start, std::optional<std::uint32_t> end,
                                        const Visitor& visit) const;

private:
    struct Inner;
    explicit FlatFiltersStore(std::unique_ptr<Inner> inner);
    std::unique_ptr<Inner> inner_;
};

}  // namespace tarvenix::compact_filters
