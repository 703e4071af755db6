// File helpers of start-up: bounded reads of small files the user points at, and whole-file
// replacement for the files start-up writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace tarvenix::daemon {

// The whole file, or an error; a file longer than `max_size` (a device, a wrong path) fails
// with `file_too_large` rather than being read into memory.
Result<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t max_size);

// Writes `contents` to "<path>.tmp" and renames it over `path`, so a reader sees the old
// contents or the new, never a part. A temporary left by an earlier failure is removed first;
// the new one is created exclusively, without following a link, with `mode`, and synced
// before the rename.
Result<void, std::error_code> replace_file(const std::filesystem::path& path, std::string_view contents, mode_t mode);

}  // namespace tarvenix::daemon
