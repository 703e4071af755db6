// Whole files read and written as bytes, for tests of what the node leaves on disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/hex.hpp"

namespace tarvenix::wire::node::testing {

inline Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void put_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tarvenix::wire::node::testing
