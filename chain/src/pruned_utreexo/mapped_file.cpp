/*
 * Maps files of a fixed size shared and writable, and hashes them with XXH3. MappedFile owns a
 * descriptor together with its mapping. RecordFile wraps one and keeps disk blocks allocated ahead
 * of the writes, so that a full disk comes back as an error result instead of a SIGBUS on a store
 * into a hole. Its write_at reserves, raises the written end and drops stale hash states before
 * handing out a pointer; its checksum then resumes from the last state kept. The bytes must be
 * stored through that pointer before the next checksum, or the states saved there go stale.
 */
#include "mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace tarvenix::chain::detail {

namespace {

// Besides buffers, this sizes the window of the free checksum, whose mmap offsets must stay
// multiples of the page size.
constexpr std::size_t kChunk = std::size_t{1} << 16;
// Disk blocks are reserved this far ahead of the highest write, again once writes come within
// half of it of the reserved end.
constexpr std::uint64_t kReserveAhead = std::uint64_t{1} << 20;
// Hash states are kept every this many bytes.
constexpr std::uint64_t kCheckpointSpan = kChunk;
// The block size must divide the span evenly, so that each kept state falls on a block boundary.
constexpr std::uint64_t kCheckpointBlocks = kCheckpointSpan / xxh3::kBlockSize;

// The offset past the last byte outside the file's holes, the size where holes cannot be
// found: everything from there on reads as zero.
std::uint64_t data_end(int fd, std::uint64_t size) {
    // With data in [0, 4096) and [8192, 12288) of a 1 MiB file, end becomes 4096, then 12288, and
    // the next SEEK_DATA fails with ENXIO, giving 12288. A file that is all hole gives 0. Moving
    // the file offset is harmless here, as reads and writes use pread and pwrite.
    off_t end = 0;
    for (off_t pos = 0;;) {
        const off_t data_at = ::lseek(fd, pos, SEEK_DATA);
        if (data_at < 0) return errno == ENXIO ? static_cast<std::uint64_t>(end) : size;
        const off_t hole_at = ::lseek(fd, data_at, SEEK_HOLE);
        if (hole_at < 0) return size;
        end = pos = hole_at;
        if (static_cast<std::uint64_t>(hole_at) >= size) return size;
    }
}

}  // namespace

// Takes the code from errno, so it must run before any other call that may change errno.
ChainstoreError os_error(std::string_view what, const std::string& name) {
    return ChainstoreError::io(std::error_code(errno, std::generic_category()), std::string(what) + " " + name);
}

// Loops because pread may return fewer bytes than asked. End of file before n bytes means the file
// is shorter than its expected size, and is reported as corruption.
Result<void, ChainstoreError> read_all(int fd, std::uint8_t* out, std::size_t n, std::uint64_t at,
                                      const std::string& name) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, out, n, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(os_error("read", name));
        if (r == 0) return fail(ChainstoreError(ChainstoreError::Kind::CorruptedDatabase));
        out += r;
        n -= static_cast<std::size_t>(r);
        at += static_cast<std::uint64_t>(r);
    }
    return {};
}

Result<void, ChainstoreError> write_all(int fd, const std::uint8_t* in, std::size_t n, std::uint64_t at,
                                       const std::string& name) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, in, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(os_error("write", name));
        in += w;
        n -= static_cast<std::size_t>(w);
        at += static_cast<std::uint64_t>(w);
    }
    return {};
}

Result<MappedFile, ChainstoreError> MappedFile::map(int fd, std::size_t size, std::string name) {
    // The object owns fd from here on: if mmap fails, its destructor closes it.
    MappedFile f;
    f.fd_ = fd;
    f.size_ = size;
    f.name_ = std::move(name);
    // mmap refuses a length of zero, so an empty file is valid but has no mapping; the other
    // methods test data_ for that.
    if (size == 0) return f;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail(os_error("mmap", f.name_));
    f.data_ = static_cast<std::uint8_t*>(p);
    return f;
}

Result<MappedFile, ChainstoreError> MappedFile::create(const std::filesystem::path& path, std::size_t size,
                                                       mode_t mode) {
    const std::string name = path.filename().string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail(os_error("open", name));
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // Built before the close, which could overwrite errno.
        auto e = os_error("resize", name);
        ::close(fd);
        return fail(std::move(e));
    }
    return map(fd, size, name);
}

Result<MappedFile, ChainstoreError> MappedFile::open(const std::filesystem::path& path, std::size_t size) {
    const std::string name = path.filename().string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail(os_error("open", name));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        auto e = os_error("stat", name);
        ::close(fd);
        return fail(std::move(e));
    }
    // The size is fixed at creation, so any other length on disk counts as corruption.
    if (static_cast<std::uint64_t>(st.st_size) != size) {
        ::close(fd);
        return fail(ChainstoreError(ChainstoreError::Kind::CorruptedDatabase));
    }
    return map(fd, size, name);
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
}

// Descriptor, mapping and size change hands together, so each mapping is still unmapped with its
// own length.
void MappedFile::swap(MappedFile& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(name_, o.name_);
}

void MappedFile::prefer_huge_pages() {
    // Advice only: a kernel without large pages for files refuses it, and the mapping works as before.
    if (data_) ::madvise(data_, size_, MADV_HUGEPAGE);
}

// Allocates blocks for [from, to), cut to the file size so that fallocate never grows the file.
// With zeros set, the fallback overwrites the range with zeros, so the caller must know that it
// holds nothing else.
Result<void, ChainstoreError> MappedFile::reserve(std::uint64_t from, std::uint64_t to, bool zeros) const {
    to = std::min<std::uint64_t>(to, size_);
    if (from >= to) return {};
    int r;
    do r = ::fallocate(fd_, 0, static_cast<off_t>(from), static_cast<off_t>(to - from));
    while (r != 0 && errno == EINTR);
    if (r == 0) return {};
    if (errno != EOPNOTSUPP) return fail(os_error("reserve", name_));

    // Ordinary writes allocate as well. Rewriting content is for files not yet written
    // through their mapping here, as on opening.
    if (!zeros) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return fail(os_error("stat", name_));
        if (static_cast<std::uint64_t>(st.st_blocks) * 512 >= size_) return {};  // nothing left unallocated
    }
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to - from)));
    // A range of 100000 bytes takes two writes, of 65536 and 34464. With zeros set the buffer is
    // never read into and keeps its initial zeros.
    for (std::uint64_t at = from; at < to; at += buffer.size()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - at));
        if (!zeros) TVX_TRY_VOID(read_all(fd_, buffer.data(), n, at, name_));
        TVX_TRY_VOID(write_all(fd_, buffer.data(), n, at, name_));
    }
    return {};
}

Result<std::uint64_t, ChainstoreError> MappedFile::written_end() const {
    // Reserved ranges may count as data; they are scanned back to their last non-zero byte.
    std::uint64_t end = data_end(fd_, size_);
    std::vector<std::uint8_t> buffer(kChunk);
    while (end > 0) {
        // Steps back to chunk boundaries: an end of 150000 reads 18928 bytes from 131072, then
        // whole chunks from 65536 and 0.
        const std::uint64_t from = end % kChunk != 0 ? end - end % kChunk : end - kChunk;
        const auto n = static_cast<std::size_t>(end - from);
        TVX_TRY_VOID(read_all(fd_, buffer.data(), n, from, name_));
        for (std::size_t i = n; i > 0; --i)
            if (buffer[i - 1] != 0) return from + i;
        end = from;
    }
    return std::uint64_t{0};
}

Result<void, ChainstoreError> MappedFile::sync() const {
    if (data_ && ::msync(data_, size_, MS_SYNC) != 0) return fail(os_error("sync", name_));
    return {};
}

Result<std::uint64_t, ChainstoreError> checksum(const MappedFile& file) {
    struct StateDeleter {
        void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
    };
    std::unique_ptr<XXH3_state_t, StateDeleter> state(XXH3_createState());
    if (!state || XXH3_64bits_reset(state.get()) != XXH_OK) return fail(ChainstoreError::other("xxh3 state"));
    // Through a window of its own, mapped populated and released piece by piece: no copy,
    // and no page stays resident in the process for it.
    constexpr std::size_t kWindow = 64 * kChunk;
    // A 10 MiB file is hashed in windows of 4, 4 and 2 MiB.
    for (std::uint64_t at = 0; at < file.size(); at += kWindow) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, file.size() - at));
        void* window = ::mmap(nullptr, n, PROT_READ, MAP_SHARED | MAP_POPULATE, file.fd(), static_cast<off_t>(at));
        if (window == MAP_FAILED) return fail(os_error("mmap", file.name()));
        XXH3_64bits_update(state.get(), window, n);
        ::munmap(window, n);
    }
    return XXH3_64bits_digest(state.get());
}

Result<RecordFile, ChainstoreError> RecordFile::create(const std::filesystem::path& path, std::size_t size,
                                                       mode_t mode) {
    TVX_TRY(file, MappedFile::create(path, size, mode));
    return start(std::move(file), 0);
}

Result<RecordFile, ChainstoreError> RecordFile::open(const std::filesystem::path& path, std::size_t size) {
    TVX_TRY(file, MappedFile::open(path, size));
    TVX_TRY(end, file.written_end());
    return start(std::move(file), end);
}

Result<RecordFile, ChainstoreError> RecordFile::start(MappedFile file, std::uint64_t written_end) {
    RecordFile f;
    f.file_ = std::move(file);
    // A record ending in zero bytes may reach past this end, but those bytes read as zero, so
    // reserving over them with zeros loses nothing.
    f.written_end_ = f.reserved_end_ = written_end;
    // What lies below the highest write was written through the mapping, and has its blocks.
    TVX_TRY_VOID(f.reserve_ahead(written_end));
    return f;
}

Result<void, ChainstoreError> RecordFile::reserve_ahead(std::uint64_t end) {
    // With 1 MiB reserved, a write ending at 512 KiB returns here, while one ending at 600 KiB
    // extends the reservation to 1624 KiB, or to the file size if that is less.
    if (end + kReserveAhead / 2 <= reserved_end_ || reserved_end_ >= file_.size()) return {};
    const std::uint64_t to = std::min<std::uint64_t>(file_.size(), std::max(end, written_end_) + kReserveAhead);
    // Nothing at or past the reserved end was ever written: it reads as zeros.
    if (auto reserved = file_.reserve(reserved_end_, to, true); !reserved) {
        // Near a full disk, what this write needs may still fit.
        if (end <= reserved_end_) return {};
        // Only the bytes of this write are tried now; if that fails too, write_at returns the
        // error with its written end and hash states untouched.
        TVX_TRY_VOID(file_.reserve(reserved_end_, end, true));
        reserved_end_ = end;
        return {};
    }
    reserved_end_ = to;
    return {};
}

// The caller must keep offset + length within the file, as no bound is checked here.
Result<std::uint8_t*, ChainstoreError> RecordFile::write_at(std::uint64_t offset, std::size_t length) {
    const std::uint64_t end = offset + length;
    TVX_TRY_VOID(reserve_ahead(end));
    written_end_ = std::max(written_end_, end);
    // State k covers the first k spans, so those at or below the offset stay valid. A write at
    // 70000 keeps two, for 0 and 65536 bytes.
    const auto keep = static_cast<std::size_t>(offset / kCheckpointSpan + 1);
    if (checkpoints_.size() > keep) checkpoints_.resize(keep);
    return file_.data() + offset;
}

Result<std::uint64_t, ChainstoreError> RecordFile::checksum() const {
    const std::uint64_t size = file_.size();
    // XXH3 hashes short inputs by a separate path without running lanes, so there is no state to
    // resume.
    if (size <= xxh3::kShortInputMax) {
        std::vector<std::uint8_t> all(static_cast<std::size_t>(size));
        TVX_TRY_VOID(read_all(file_.fd(), all.data(), all.size(), 0, file_.name()));
        return XXH3_64bits(all.data(), all.size());
    }
    const std::uint64_t blocks = xxh3::whole_blocks(size);
    if (checkpoints_.empty()) checkpoints_.push_back(xxh3::initial());
    // The last state kept is the starting point. With 150000 bytes hashed and then a write at
    // 140000, hashing resumes at 131072.
    const std::uint64_t resume = std::min<std::uint64_t>(checkpoints_.size() - 1, blocks / kCheckpointBlocks);
    checkpoints_.resize(static_cast<std::size_t>(resume + 1));
    xxh3::Lanes lanes = checkpoints_.back();

    // The blocks that hold written bytes are read from the file, not through the mapping.
    const std::uint64_t data_blocks =
        std::min(blocks, (written_end_ + xxh3::kBlockSize - 1) / xxh3::kBlockSize);
    std::vector<std::uint8_t> buffer(kCheckpointSpan);
    for (std::uint64_t b = resume * kCheckpointBlocks; b < data_blocks;) {
        const std::uint64_t until = std::min(data_blocks, (b / kCheckpointBlocks + 1) * kCheckpointBlocks);
        const auto n = static_cast<std::size_t>(until - b);
        TVX_TRY_VOID(read_all(file_.fd(), buffer.data(), n * xxh3::kBlockSize, b * xxh3::kBlockSize, file_.name()));
        xxh3::consume_blocks(lanes, buffer.data(), n);
        b = until;
        // Only full spans of written data are saved; a state inside a span would break the index
        // arithmetic used by write_at.
        if (b % kCheckpointBlocks == 0) checkpoints_.push_back(lanes);
    }
    // Blocks past the written end are known to be zero and are hashed without reading them.
    if (blocks > data_blocks) xxh3::consume_zero_blocks(lanes, blocks - std::max(data_blocks, resume * kCheckpointBlocks));

    const auto tail = static_cast<std::size_t>(xxh3::tail_size(size));
    TVX_TRY_VOID(read_all(file_.fd(), buffer.data(), tail, size - tail, file_.name()));
    return xxh3::finish(lanes, size, std::span<const std::uint8_t>(buffer.data(), tail));
}

}  // namespace tarvenix::chain::detail
