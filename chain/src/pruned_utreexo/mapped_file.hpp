// A file mapped shared into memory at a fixed size, with explicit synchronisation to disk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "chain/pruned_utreexo/error.hpp"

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

    // The offset past the last byte outside the file's holes: everything from there on reads
    // as zero. The size where holes cannot be found.
    std::uint64_t data_end() const;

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

// XXH3-64 (seed 0) of the whole file. Holes of a sparse file are hashed as the zeros they
// read as, without faulting their pages in.
Result<std::uint64_t, ChainstoreError> checksum(const MappedFile& file);

// Errors of system calls, as the store reports them.
ChainstoreError os_error(std::string_view what, const std::string& name);

}  // namespace tarvenix::chain::detail
