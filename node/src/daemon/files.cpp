/*
 * Reads small files whole and replaces files through a temporary next to them, using POSIX calls
 * directly. Both functions repeat a read or write that a signal interrupted, and report a failed
 * system call as an error code taken from errno.
 */
#include "daemon/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/unique_fd.hpp"

namespace tarvenix::daemon {
namespace {

// Must run directly after the failed call, before another one can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

Result<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t max_size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(last_error());
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_error());
        if (n == 0) return text;
        // Checked before the append, so the text never grows past the limit; a file of exactly
        // max_size bytes is accepted.
        if (text.size() + static_cast<std::size_t>(n) > max_size)
            return fail(std::make_error_code(std::errc::file_too_large));
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view contents,
                                           mode_t mode) {
    std::filesystem::path temporary = path;
    // Appending the suffix keeps the temporary in the target's directory, since rename() cannot
    // cross file systems.
    temporary += ".tmp";
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(last_error());

    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(last_error());
    // write() may take fewer bytes than asked, so the loop goes on from what is already written.
    for (std::size_t done = 0; done < contents.size();) {
        const ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_error());
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(last_error());
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(last_error());
    return {};
}

}  // namespace tarvenix::daemon
