// A file mapped shared into memory at a fixed size, with explicit synchronisation to disk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "chain/pruned_utreexo/error.hpp"
#include "xxh3_blocks.hpp"

namespace tarvenix::chain::detail {

class MappedFile {
public:
    // Creates (or empties) the file, sizes it sparsely to `size` bytes and maps it.
    static Result<MappedFile, ChainstoreError> create(const std::filesystem::path& path, std::size_t size,
                                                      mode_t mode);
    // Maps an existing file, which must be exactly `size` bytes long: a shorter file would
    // fault on access instead of reporting the damage.
    static Result<MappedFile, ChainstoreError> open(const std::filesystem::path& path, std::size_t size);

    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept { swap(other); }
    MappedFile& operator=(MappedFile&& other) noexcept {
        MappedFile(std::move(other)).swap(*this);
        return *this;
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

    // Asks for large pages where the kernel maps files with them: for a file that is read
    // and written all over, fewer translation misses and faults; elsewhere nothing changes.
    void prefer_huge_pages();

    // Gives [from, to) its disk blocks now, so that a first write through the mapping there
    // cannot fault (SIGBUS) once the disk is full: the full disk is this call's error. Where
    // the file system cannot reserve, the range is written instead: with zeros when `zeros`
    // says it reads as zeros, else (if the file has unallocated blocks at all) with its own
    // content.
    Result<void, ChainstoreError> reserve(std::uint64_t from, std::uint64_t to, bool zeros) const;

    // The offset past the last non-zero byte.
    Result<std::uint64_t, ChainstoreError> written_end() const;

    // Writes the dirty pages and waits for them.
    Result<void, ChainstoreError> sync() const;

private:
    static Result<MappedFile, ChainstoreError> map(int fd, std::size_t size, std::string name);
    void swap(MappedFile& o) noexcept;

    int fd_ = -1;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::string name_;
};

// XXH3-64 (seed 0) of the whole file, read through passing mappings of its own, so that the
// file's mapping gains no pages.
Result<std::uint64_t, ChainstoreError> checksum(const MappedFile& file);

// A mapped file of records written at offsets that mostly grow: disk blocks are reserved a
// little ahead of the highest offset written, and the checksum is kept as the hash states at
// checkpoints below the lowest change, so that a new checksum reads only what changed since
// and passes over the zeros beyond the highest write without reading them.
class RecordFile {
public:
    static Result<RecordFile, ChainstoreError> create(const std::filesystem::path& path, std::size_t size,
                                                      mode_t mode);
    static Result<RecordFile, ChainstoreError> open(const std::filesystem::path& path, std::size_t size);

    const std::uint8_t* data() const { return file_.data(); }
    std::size_t size() const { return file_.size(); }
    // Every byte from here on is zero.
    std::uint64_t written_end() const { return written_end_; }

    // The bytes [offset, offset + length), to be written; reserves disk blocks first.
    Result<std::uint8_t*, ChainstoreError> write_at(std::uint64_t offset, std::size_t length);

    Result<void, ChainstoreError> sync() const { return file_.sync(); }
    Result<std::uint64_t, ChainstoreError> checksum() const;

private:
    static Result<RecordFile, ChainstoreError> start(MappedFile file, std::uint64_t written_end);
    Result<void, ChainstoreError> reserve_ahead(std::uint64_t end);

    MappedFile file_;
    std::uint64_t written_end_ = 0;
    std::uint64_t reserved_end_ = 0;
    // [k]: the hash state after the first k checkpoint spans, as far as nothing changed.
    mutable std::vector<xxh3::Lanes> checkpoints_;
};

// Reads or writes all of `n` bytes at `at`, again where interrupted; a read that meets the
// end of the file finds the file damaged.
Result<void, ChainstoreError> read_all(int fd, std::uint8_t* out, std::size_t n, std::uint64_t at,
                                       const std::string& name);
Result<void, ChainstoreError> write_all(int fd, const std::uint8_t* in, std::size_t n, std::uint64_t at,
                                        const std::string& name);

// Errors of system calls, as the store reports them.
ChainstoreError os_error(std::string_view what, const std::string& name);

}  // namespace tarvenix::chain::detail
