/*
 * Checks both texts of a WatchOnlyError for each kind, then the display text of the poisoned-lock
 * error.
 */
#include <gtest/gtest.h>

#include "domain/watch_only_error.hpp"

namespace tarvenix::domain {
namespace {

TEST(WatchOnlyError, DisplayAndDebugTexts) {
    using K = WatchOnlyError::Kind;
    // One row per kind, so a text paired with the wrong enumerator fails here. The third row's
    // inner quotes stay as they are in the display text but gain backslashes in the debug text.
    const struct {
        K kind;
        const char* text;
        const char* display;
        const char* debug;
    } cases[] = {
        {K::DatabaseError, "kv error: io", "Database error: kv error: io", "DatabaseError(\"kv error: io\")"},
        {K::DuplicateDescriptor, "wpkh(x)", "Descriptor is already cached: wpkh(x)",
         "DuplicateDescriptor(\"wpkh(x)\")"},
        {K::InvalidDescriptor, "bad \"checksum\"", "Invalid descriptor: bad \"checksum\"",
         "InvalidDescriptor(\"bad \\\"checksum\\\"\")"},
        {K::InternalError, "x", "Internal Error: x", "InternalError(\"x\")"},
    };
    for (const auto& c : cases) {
        const WatchOnlyError e(c.kind, c.text);
        EXPECT_EQ(e.to_string(), c.display);
        EXPECT_EQ(e.debug(), c.debug);
    }
    // The prefix comes from the InternalError kind, the rest from the factory.
    EXPECT_EQ(WatchOnlyError::lock_poisoned().to_string(),
              "Internal Error: lock poisoned: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace tarvenix::domain
