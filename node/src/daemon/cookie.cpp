/*
 * Chooses where the RPC cookie file lives and writes a fresh random password to it, returning the
 * same password to the caller.
 */
#include "daemon/cookie.hpp"

#include <array>

#include <openssl/rand.h>

#include "base/hex.hpp"
#include "daemon/files.hpp"

namespace tarvenix::daemon {

std::filesystem::path cookie_path(const std::filesystem::path& datadir, const std::optional<std::string>& configured) {
    if (!configured) return datadir / ".cookie";
    // An absolute path is used as it is; others are taken from the data directory, so "x/c" under
    // /d becomes /d/x/c.
    if (configured->starts_with('/')) return *configured;
    return datadir / *configured;
}

Result<Cookie, DaemonError> write_cookie_file(const std::filesystem::path& path) {
    using Kind = DaemonError::Kind;
    std::array<std::uint8_t, 32> secret{};
    // Runs before the file is touched, so a failure here leaves an existing cookie unchanged.
    if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
        return fail(DaemonError::path_io(Kind::CouldNotWriteFile, path,
                                         std::make_error_code(std::errc::resource_unavailable_try_again)));
    Cookie cookie{path, to_hex(secret)};
    const std::string contents = std::string(kCookieUser) + ":" + cookie.password;
    // Mode 0600 lets only the owner read the password.
    if (auto written = replace_file(path, contents, 0600); !written)
        return fail(DaemonError::path_io(Kind::CouldNotWriteFile, path, written.error()));
    return cookie;
}

}  // namespace tarvenix::daemon
