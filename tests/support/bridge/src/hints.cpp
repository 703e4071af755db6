#include "bridge/hints.hpp"

#include <fstream>

#include "hints_writer.hpp"

namespace tarvenix::bridge {

Bytes hints_file(const Chain& chain) { return kessor::testing::write_hints(chain.unspent_positions()); }

bool write_hints_file(const Chain& chain, const std::filesystem::path& path) {
    const Bytes bytes = hints_file(chain);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace tarvenix::bridge
