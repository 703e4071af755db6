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

ChainstoreError os_error(std::string_view what, const std::string& name) {
    return ChainstoreError::io(std::error_code(errno, std::generic_category()), std::string(what) + " " + name);
}

Result<MappedFile, ChainstoreError> MappedFile::map(int fd, std::size_t size, std::string name) {
    MappedFile f;
    f.fd_ = fd;
    f.size_ = size;
    f.name_ = std::move(name);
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

std::uint64_t MappedFile::data_end() const {
    off_t end = 0;
    for (off_t pos = 0;;) {
        const off_t data_at = ::lseek(fd_, pos, SEEK_DATA);
        if (data_at < 0) return errno == ENXIO ? static_cast<std::uint64_t>(end) : size_;
        const off_t hole_at = ::lseek(fd_, data_at, SEEK_HOLE);
        if (hole_at < 0) return size_;
        end = pos = hole_at;
        if (static_cast<std::uint64_t>(hole_at) >= size_) return size_;
    }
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

    static constexpr std::size_t kZeroChunk = 1 << 16;
    static const std::uint8_t kZeros[kZeroChunk] = {};
    const auto feed_zeros = [&](std::size_t n) {
        while (n > 0) {
            const std::size_t step = std::min(n, kZeroChunk);
            XXH3_64bits_update(state.get(), kZeros, step);
            n -= step;
        }
    };

    const auto size = static_cast<off_t>(file.size());
    off_t pos = 0;
    while (pos < size) {
        off_t data_at = ::lseek(file.fd(), pos, SEEK_DATA);
        if (data_at < 0) {
            if (errno == ENXIO) data_at = size;  // only a hole is left
            else if (errno == EINVAL) data_at = pos;  // no hole support: hash what is mapped
            else return fail(os_error("seek", file.name()));
        }
        data_at = std::min(data_at, size);
        feed_zeros(static_cast<std::size_t>(data_at - pos));
        if (data_at >= size) break;
        off_t hole_at = ::lseek(file.fd(), data_at, SEEK_HOLE);
        if (hole_at < 0) hole_at = size;
        hole_at = std::min(hole_at, size);
        XXH3_64bits_update(state.get(), file.data() + data_at, static_cast<std::size_t>(hole_at - data_at));
        pos = hole_at;
    }
    return XXH3_64bits_digest(state.get());
}

}  // namespace tarvenix::chain::detail
