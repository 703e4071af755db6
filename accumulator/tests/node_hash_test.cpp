/*
 * Checks the node hash value on its own: how nodes compare, what two children hash to, and how a
 * node is written as text and read back. A node is Empty, Placeholder or Present, and only a
 * Present node is told apart by its bytes. Digests and messages are compared with literals, so a
 * change in hashing, order or wording fails here directly.
 */
#include "accumulator/node_hash.hpp"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace tarvenix::accumulator {
namespace {

BitcoinNodeHash filled(std::uint8_t byte) {
    BitcoinNodeHash::Bytes32 b;
    b.fill(byte);
    return BitcoinNodeHash(b);
}

TEST(NodeHash, EqualityAndOrder) {
    BitcoinNodeHash::Bytes32 low{};
    // low holds the larger byte in the last place, high the smaller one in the first: a comparison
    // starting from byte 31 would see 0xff against 0x00 and swap the two.
    low[31] = 0xff;  // 00..00ff
    BitcoinNodeHash::Bytes32 high{};
    high[0] = 0x01;  // 0100..00
    // Ascending: kinds first, then Present nodes by their bytes, first byte most significant.
    const BitcoinNodeHash ascending[] = {BitcoinNodeHash::empty(), BitcoinNodeHash::placeholder(),
                                         BitcoinNodeHash(BitcoinNodeHash::Bytes32{}), BitcoinNodeHash(low),
                                         BitcoinNodeHash(high)};
    // The table is strictly ascending, so the indices give the expected answers. The full cross
    // product also compares a node with itself and takes each pair in both directions.
    for (std::size_t i = 0; i < std::size(ascending); ++i) {
        for (std::size_t j = 0; j < std::size(ascending); ++j) {
            EXPECT_EQ(ascending[i] == ascending[j], i == j) << i << " " << j;
            EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " " << j;
        }
    }
    EXPECT_FALSE(BitcoinNodeHash::placeholder().is_empty());
    EXPECT_TRUE(BitcoinNodeHash().is_empty());
}

TEST(NodeHash, ParentHashKnownAnswers) {
    // SHA-512/256 of 64 zero bytes, and of 32 bytes 0x01 followed by 32 bytes 0x02.
    EXPECT_EQ(parent_hash(BitcoinNodeHash::empty(), BitcoinNodeHash::empty()).to_string(),
              "8aeecfa0b9f2ac7818863b1362241e4f32d06b100ae9d1c0fbcc4ed61b91b17a");
    EXPECT_EQ(parent_hash(filled(1), filled(2)).to_string(),
              "3d69cccb1da0a704005bad797bf7e9f7d1df28d04741df3ca8a7c18a80bf71b3");
    // A node that is not Present hashes as 32 zero bytes.
    const BitcoinNodeHash h = filled(2);
    // Present with zero bytes, hence unequal to Empty, yet the same as a child: the kind of a
    // child does not enter the digest.
    const BitcoinNodeHash zero(BitcoinNodeHash::Bytes32{});
    EXPECT_EQ(parent_hash(BitcoinNodeHash::empty(), h), parent_hash(zero, h));
    EXPECT_EQ(parent_hash(BitcoinNodeHash::placeholder(), h), parent_hash(BitcoinNodeHash::empty(), h));
    EXPECT_TRUE(parent_hash(BitcoinNodeHash::empty(), BitcoinNodeHash::empty()).is_present());
}

TEST(NodeHash, TextForm) {
    const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string upper = lower;
    // toupper is undefined for negative values other than EOF, so a plain char goes through
    // unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto parsed = BitcoinNodeHash::from_str(lower);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->bytes()[0], 0x00);
    EXPECT_EQ(parsed->bytes()[1], 0x11);
    EXPECT_EQ(parsed->bytes()[31], 0xff);
    EXPECT_EQ(parsed->to_string(), lower);
    const auto parsed_upper = BitcoinNodeHash::from_str(upper);
    ASSERT_TRUE(parsed_upper);
    EXPECT_EQ(*parsed_upper, *parsed);
    EXPECT_EQ(BitcoinNodeHash::empty().to_string(), "Empty");
    EXPECT_EQ(BitcoinNodeHash::placeholder().to_string(), "Placeholder");

    struct Case {
        std::string text;
        const char* display;
        const char* debug_text;
    };
    // Length is counted in bytes: 63 digits and the byte 0xc3 make 64, so the last row gets past
    // the length check and fails at index 63, with the byte shown as an escape.
    const Case rejected[] = {
        {lower.substr(1), "invalid hex string length 63 (expected 64)", "InvalidLength { expected: 64, got: 63 }"},
        {lower + "0", "invalid hex string length 65 (expected 64)", "InvalidLength { expected: 64, got: 65 }"},
        {"", "invalid hex string length 0 (expected 64)", "InvalidLength { expected: 64, got: 0 }"},
        {lower.substr(0, 5) + "g" + lower.substr(6), "invalid hex character 'g' at index 5",
         "InvalidChar { char: 'g', index: 5 }"},
        {" " + lower.substr(1), "invalid hex character ' ' at index 0", "InvalidChar { char: ' ', index: 0 }"},
        {lower.substr(0, 63) + "\xc3", "invalid hex character '\\xc3' at index 63",
         "InvalidChar { char: '\\xc3', index: 63 }"},
    };
    for (const Case& c : rejected) {
        const auto r = BitcoinNodeHash::from_str(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(to_string(r.error()), c.display);
        EXPECT_EQ(debug(r.error()), c.debug_text);
    }
}

}  // namespace
}  // namespace tarvenix::accumulator
