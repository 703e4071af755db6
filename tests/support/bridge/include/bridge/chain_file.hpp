// A bridge chain kept in a file, so that a long chain is made once: the options it was made
// with and its blocks, then the SHA-256 of all that. Reading it back replays the blocks
// (Chain::replay): no workload and no signing.
#pragma once

#include <filesystem>
#include <optional>

#include "bridge/chain.hpp"

namespace tarvenix::bridge {

// Writes the chain to a temporary file beside `path` and renames it into place; false when
// it cannot be written.
bool write_chain_file(const Chain& chain, const std::filesystem::path& path);

// The chain of `options` up to `height` read from the file; nullopt when the file is absent
// or damaged or holds a chain made otherwise.
std::optional<Chain> read_chain_file(const std::filesystem::path& path, const ChainOptions& options,
                                     std::uint32_t height);

}  // namespace tarvenix::bridge
