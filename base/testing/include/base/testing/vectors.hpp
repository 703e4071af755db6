// Access to the published test vectors for tests. The folder comes from the environment
// variable TARVENIX_VECTORS_DIR (set by CTest), defaulting to ../shared/vectors.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/hex.hpp"

namespace tarvenix::testing {

std::filesystem::path vectors_dir();

// Contents of a vector file, or nullopt when the file is absent.
std::optional<std::string> read_vector_file(const std::string& name);

}  // namespace tarvenix::testing

// Loads a vector file into `var` (a std::string) or skips the test saying which file is missing.
#define TVX_LOAD_VECTOR_OR_SKIP(var, name)                                                     \
    std::string var;                                                                            \
    do {                                                                                        \
        auto tvx_loaded_ = ::tarvenix::testing::read_vector_file(name);                         \
        if (!tvx_loaded_)                                                                       \
            GTEST_SKIP() << "test vector " << (name) << " not found in "                       \
                         << ::tarvenix::testing::vectors_dir() << " (set TARVENIX_VECTORS_DIR)"; \
        var = std::move(*tvx_loaded_);                                                          \
    } while (0)
