// SwiftSync hints files for a bridge chain: for each height from 1 to the tip, the positions
// of the block's outputs still unspent at the tip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "bridge/chain.hpp"

namespace tarvenix::bridge {

Bytes hints_file(const Chain& chain);
// A hints file of the given positions: lists[0] is height 1, the last one the stop height.
Bytes hints_file(std::span<const std::vector<std::uint32_t>> lists);
// Writes hints_file(chain) to `path`; false when it cannot be written.
bool write_hints_file(const Chain& chain, const std::filesystem::path& path);
// Writes `bytes` as they are (a hints file, or one that is not) to `path`.
bool write_hints_file(ByteSpan bytes, const std::filesystem::path& path);

}  // namespace tarvenix::bridge
