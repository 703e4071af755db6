/*
 * Builds both texts of a wallet error from the table row its kind selects, followed by the stored
 * detail.
 */
#include "domain/watch_only_error.hpp"

#include <array>

#include "common/debug_format.hpp"

namespace tarvenix::domain {

namespace {

struct Texts {
    const char* name;
    const char* display;
};

// Rows must keep the order of Kind, whose value is the index: InvalidDescriptor is 2, the third
// row.
constexpr std::array<Texts, 4> kTexts = {{
    {"DatabaseError", "Database error: "},
    {"DuplicateDescriptor", "Descriptor is already cached: "},
    {"InvalidDescriptor", "Invalid descriptor: "},
    {"InternalError", "Internal Error: "},
}};

}  // namespace

std::string WatchOnlyError::to_string() const { return kTexts[static_cast<std::size_t>(kind_)].display + text_; }

std::string WatchOnlyError::debug() const {
    return std::string(kTexts[static_cast<std::size_t>(kind_)].name) + "(" + common::debug_quoted(text_) + ")";
}

}  // namespace tarvenix::domain
