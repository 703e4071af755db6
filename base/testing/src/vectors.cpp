/*
 * Finds test vector files and reads them whole. Loading and the message for a missing file both
 * ask vectors_dir, so they name the same folder.
 */
#include "base/testing/vectors.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarvenix::testing {

std::filesystem::path vectors_dir() {
    // An empty variable counts as unset.
    if (const char* dir = std::getenv("TARVENIX_VECTORS_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    // Relative to the working directory of the test process.
    return "../shared/vectors";
}

std::optional<std::string> read_vector_file(const std::string& name) {
    std::ifstream in(vectors_dir() / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string missing_vector_text(const std::string& name) {
    return "test vector " + name + " not found in " + vectors_dir().string() + " (set TARVENIX_VECTORS_DIR)";
}

}  // namespace tarvenix::testing
