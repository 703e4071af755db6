// The JSON-RPC cookie: a fresh random password written at start-up into a file that only the
// node's user can read, so that local clients can authenticate without a configured password.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "daemon/error.hpp"

namespace tarvenix::daemon {

inline constexpr std::string_view kCookieUser = "__cookie__";

struct Cookie {
    std::filesystem::path path;
    // 64 lowercase hexadecimal characters.
    std::string password;
};

// A configured path text that starts with '/' as it stands; any other joined to the data
// directory; none at all gives ".cookie" there.
std::filesystem::path cookie_path(const std::filesystem::path& datadir, const std::optional<std::string>& configured);

// Draws a new password and replaces the file at `path` with "__cookie__:<password>" (75
// bytes, no line end, mode 0600).
Result<Cookie, DaemonError> write_cookie_file(const std::filesystem::path& path);

}  // namespace tarvenix::daemon
