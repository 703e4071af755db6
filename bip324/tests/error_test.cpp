/*
 * Checks that the listed error kinds have distinct messages and distinct debug names, and pins one
 * of each.
 */
#include "bip324/error.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tarvenix::bip324 {
namespace {

TEST(Error, EveryKindHasItsOwnTexts) {
    const Error kinds[] = {Error::V1Fallback,         Error::ConnectionClosed, Error::NoGarbageTerminator,
                           Error::AuthenticationFailed, Error::OversizedPacket,  Error::ContentsTooLong,
                           Error::InvalidSecretKey,   Error::InvalidPeerKey,   Error::RandomnessUnavailable};
    // A set drops duplicates, so two kinds sharing a text would leave fewer than 9 entries.
    std::set<std::string_view> displays;
    std::set<std::string_view> names;
    for (Error e : kinds) {
        displays.insert(to_string(e));
        names.insert(debug(e));
    }
    EXPECT_EQ(displays.size(), std::size(kinds));
    EXPECT_EQ(names.size(), std::size(kinds));
    EXPECT_EQ(debug(Error::V1Fallback), "V1Fallback");
    // The limit is written out in the text, so changing the number there must change this line
    // too.
    EXPECT_EQ(to_string(Error::OversizedPacket), "packet contents longer than 5000000 bytes");
}

}  // namespace
}  // namespace tarvenix::bip324
