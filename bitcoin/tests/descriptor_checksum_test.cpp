/*
 * Recomputes descriptor checksums for the BIP380 vector cases by splitting each at its '#', and
 * pins the printed checksum and the empty result for foreign characters with literals.
 */
#include "bitcoin/descriptor_checksum.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/vectors.hpp"

namespace tarvenix::bitcoin {
namespace {

TEST(DescriptorChecksum, Bip380Cases) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "descriptors.json");
    const auto doc = nlohmann::json::parse(text);
    std::size_t checked = 0;
    for (const auto& c : doc.at("bip380").at("checksum").at("cases")) {
        const auto full = c.at("descriptor").get<std::string>();
        const auto hash = full.find('#');
        // Without a '#' there is no expected sum to compare with, so the case is left uncounted.
        if (hash == std::string::npos) continue;
        const auto body = full.substr(0, hash);
        const auto sum = descriptor_checksum(body);
        if (c.at("valid").get<bool>()) {
            ASSERT_TRUE(sum) << full;
            EXPECT_EQ(*sum, full.substr(hash + 1)) << full;
            EXPECT_EQ(add_descriptor_checksum(body), full);
            ++checked;
        } else {
            // Either outcome will do: no checksum for the body, or one that differs from the tail.
            EXPECT_TRUE(!sum || *sum != full.substr(hash + 1)) << full;
        }
    }
    // Fails if no valid case was compared.
    EXPECT_GE(checked, 1u);
}

TEST(DescriptorChecksum, ForeignCharactersHaveNoChecksum) {
    // The one checksum BIP380 prints; characters outside the set give none.
    EXPECT_EQ(descriptor_checksum("raw(deadbeef)"), "89f8spxm");
    EXPECT_EQ(descriptor_checksum("raw(\xc3\x9c)"), std::nullopt);
    EXPECT_EQ(descriptor_checksum("raw(deadbeef)\n"), std::nullopt);
}

}  // namespace
}  // namespace tarvenix::bitcoin
