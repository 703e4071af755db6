// Skipping a test for want of something outside the project (vectors, a program, a privilege).
// A developer's plain run skips with the reason; with TARVENIX_REQUIRE_ALL set in the
// environment (as CI sets it) the same skip is a failure, so nothing goes green untested.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace tarvenix::testing {

inline bool skips_are_failures() {
    const char* value = std::getenv("TARVENIX_REQUIRE_ALL");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

}  // namespace tarvenix::testing

#define TVX_SKIP_OR_FAIL(reason)                                                              \
    do {                                                                                      \
        const std::string tvx_reason_ = (reason);                                             \
        if (::tarvenix::testing::skips_are_failures())                                        \
            FAIL() << tvx_reason_ << " (TARVENIX_REQUIRE_ALL is set: this skip is a failure)"; \
        else                                                                                  \
            GTEST_SKIP() << tvx_reason_;                                                      \
    } while (0)
