// Access to the published test vectors for tests. The folder comes from the environment
// variable TARVENIX_VECTORS_DIR (set by CTest), defaulting to ../shared/vectors.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "base/testing/skip.hpp"

namespace tarvenix::testing {

std::filesystem::path vectors_dir();

// Contents of a vector file, or nullopt when the file is absent.
std::optional<std::string> read_vector_file(const std::string& name);
// What a test that lacks the vector file says.
std::string missing_vector_text(const std::string& name);

}  // namespace tarvenix::testing

// Loads a vector file into `var` (a std::string) or skips the test saying which file is
// missing (a failure where every test is required, see skip.hpp).
#define TVX_LOAD_VECTOR_OR_SKIP(var, name)                                                \
    std::string var;                                                                       \
    do {                                                                                   \
        auto tvx_loaded_ = ::tarvenix::testing::read_vector_file(name);                    \
        if (!tvx_loaded_) TVX_SKIP_OR_FAIL(::tarvenix::testing::missing_vector_text(name)); \
        var = std::move(*tvx_loaded_);                                                     \
    } while (0)
