// SwiftSync hints files for a bridge chain: for each height from 1 to the tip, the positions
// of the block's outputs still unspent at the tip.
#pragma once

#include <filesystem>

#include "bridge/chain.hpp"

namespace tarvenix::bridge {

Bytes hints_file(const Chain& chain);
// Writes hints_file(chain) to `path`; false when it cannot be written.
bool write_hints_file(const Chain& chain, const std::filesystem::path& path);

}  // namespace tarvenix::bridge
