/*
 * Tests plain Base58 and its checksummed form. Plain coding is compared with published vectors in
 * both directions, then probed with bad characters and with output limits set by the caller. The
 * checksummed form is tested by a round trip and by damaged, short and empty inputs.
 */
#include "bitcoin/base58.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/vectors.hpp"

namespace tarvenix::bitcoin {
namespace {

Bytes hex(std::string_view s) { return from_hex(s).value(); }

TEST(Base58, PublishedVectorsBothWays) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "base58_encode_decode.json");
    const auto doc = nlohmann::json::parse(text);
    ASSERT_FALSE(doc.empty());
    for (const auto& row : doc) {
        const Bytes data = hex(row.at(0).get<std::string>());
        const std::string b58 = row.at(1).get<std::string>();
        EXPECT_EQ(base58_encode(data), b58);
        // The limit of 256 bytes is meant to be roomy, so that it plays no part in the comparison.
        const auto decoded = base58_decode(b58, 256);
        ASSERT_TRUE(decoded) << b58;
        EXPECT_EQ(*decoded, data) << b58;
    }
}

TEST(Base58, RejectsCharactersOutsideTheAlphabet) {
    for (const char* bad : {"0", "O", "I", "l", "good0", " 1", "1 ", "2g\n", "+"}) {
        const auto r = base58_decode(bad, 100);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), Base58Error::InvalidCharacter) << bad;
    }
    // The length is given because a plain C string would end before the NUL, leaving just the
    // valid "2g".
    const std::string with_nul("2g\0", 3);
    EXPECT_EQ(base58_decode(with_nul, 100).error(), Base58Error::InvalidCharacter);
}

TEST(Base58, DecodingIsBoundedByTheCallersLimit) {
    // "1" is a zero byte; the limit counts leading zeros and the rest alike.
    EXPECT_EQ(base58_decode("111", 3)->size(), 3u);
    EXPECT_EQ(base58_decode("1111", 3).error(), Base58Error::TooLong);
    // "a3gV" holds three bytes, so a limit of 3 passes and 2 fails; a leading "1" adds a fourth
    // byte.
    EXPECT_EQ(*base58_decode("a3gV", 3), hex("626262"));
    EXPECT_EQ(base58_decode("a3gV", 2).error(), Base58Error::TooLong);
    EXPECT_EQ(base58_decode("1a3gV", 3).error(), Base58Error::TooLong);
    // A huge input fails at the limit, long before its end.
    EXPECT_EQ(base58_decode(std::string(1'000'000, 'z'), 32).error(), Base58Error::TooLong);
}

TEST(Base58, CheckedFormRoundTripsAndRejectsDamage) {
    // A mainnet P2PKH address: version 0 and the key hash.
    const Bytes payload = hex("00a31c06bd463e3923bc1aadbde48b16976c080717");
    const std::string text = base58check_encode(payload);
    EXPECT_EQ(text, "1FsSia9rv4NeEwvJ2GvXrX7LyxYspbN2mo");
    // The limit applies to the payload of 21 bytes, not to the four checksum bytes that follow it.
    EXPECT_EQ(*base58check_decode(text, 21), payload);
    EXPECT_EQ(base58check_decode(text, 20).error(), Base58Error::TooLong);
    std::string damaged = text;
    // Picks a replacement that differs from the last character, so the text is sure to change.
    damaged.back() = damaged.back() == 'o' ? 'p' : 'o';
    EXPECT_EQ(base58check_decode(damaged, 21).error(), Base58Error::InvalidChecksum);
    // "2g" decodes to the single byte 0x61, too few to hold a four-byte checksum.
    EXPECT_EQ(base58check_decode("2g", 21).error(), Base58Error::TooShort);
    // An empty payload leaves just the checksum of nothing, so a limit of 0 is enough to read it
    // back.
    EXPECT_EQ(base58check_encode({}), "3QJmnh");
    EXPECT_TRUE(base58check_decode("3QJmnh", 0)->empty());
    EXPECT_STREQ(to_string(Base58Error::InvalidChecksum), "invalid Base58Check checksum");
}

}  // namespace
}  // namespace tarvenix::bitcoin
