#include "base/atomic_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "base/unique_fd.hpp"

namespace tarvenix {

namespace {

std::error_code last_os_error() { return {errno, std::system_category()}; }

// The bytes in a new file at `path`, on disk before this returns.
Result<void, std::error_code> write_synced(const std::filesystem::path& path, ByteSpan bytes) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail(last_os_error());
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    // fsync reports the deferred write errors, so the close that follows has none left to tell.
    if (::fsync(fd.get()) != 0) return fail(last_os_error());
    return {};
}

}  // namespace

Result<void, std::error_code> write_file_atomically(const std::filesystem::path& path, ByteSpan bytes) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    if (auto written = write_synced(tmp, bytes); !written) {
        ::unlink(tmp.c_str());
        return written;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const auto ec = last_os_error();
        ::unlink(tmp.c_str());
        return fail(ec);
    }
    // The rename itself is durable only once the directory is synced.
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd || ::fsync(dir_fd.get()) != 0) return fail(last_os_error());
    return {};
}

}  // namespace tarvenix
