/*
 * Serialises a chain's unspent positions, or lists given directly, through one shared writer, and
 * can put the bytes in a file; the chain overload of the file writer only builds the bytes and
 * passes them on.
 */
#include "bridge/hints.hpp"

#include <fstream>

#include "hints_writer.hpp"

namespace tarvenix::bridge {

Bytes hints_file(const Chain& chain) { return kessor::testing::write_hints(chain.unspent_positions()); }

Bytes hints_file(std::span<const std::vector<std::uint32_t>> lists) { return kessor::testing::write_hints(lists); }

bool write_hints_file(const Chain& chain, const std::filesystem::path& path) {
    return write_hints_file(hints_file(chain), path);
}

bool write_hints_file(ByteSpan bytes, const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace tarvenix::bridge
