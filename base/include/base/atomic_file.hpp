// Replacing a small file whole or not at all, durably.
#pragma once

#include <filesystem>
#include <system_error>

#include "base/hex.hpp"
#include "base/result.hpp"

namespace tarvenix {

// Writes `bytes` to a temporary file beside `path` (its name plus ".tmp"), syncs it, renames
// it over `path` and syncs the directory: after a crash at any moment `path` holds either
// its old content or all of the new. A failed write leaves no temporary behind.
Result<void, std::error_code> write_file_atomically(const std::filesystem::path& path, ByteSpan bytes);

}  // namespace tarvenix
