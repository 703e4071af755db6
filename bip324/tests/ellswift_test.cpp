/*
 * Checks the ElligatorSwift encoding of public keys and the key agreement built on it. Vector
 * files cover decoding and the inverse map; the rest uses properties, such as two encodings of one
 * key decoding to the same x coordinate, and both sides reaching one secret. Keys with fixed
 * inputs make some cases repeatable, while the agreement test draws fresh ones.
 */
#include "bip324/ellswift.hpp"

#include <gtest/gtest.h>

#include "base/testing/vectors.hpp"
#include "support.hpp"

namespace tarvenix::bip324 {
namespace {

using testing::array_of;
using testing::hex_bytes;
using testing::parse_csv;

// Reduces modulo the field prime instead of rejecting large values, so any 32-byte input gives an
// element.
FieldElement fe_of(const std::string& hex) { return FieldElement::from_bytes_reduced(array_of<32>(hex)); }

TEST(EllSwift, DecodeVectors) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "ellswift_decode_test_vectors.csv");
    const auto rows = parse_csv(text);
    // Guards against a shortened file passing with fewer rows.
    ASSERT_EQ(rows.size(), 76u);
    for (const auto& row : rows) {
        EXPECT_EQ(to_hex(ellswift_decode(array_of<64>(row.at("ellswift"))).to_bytes()), row.at("x"))
            << row.at("comment");
    }
}

TEST(EllSwift, InverseMapVectors) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "xswiftec_inv_test_vectors.csv");
    const auto rows = parse_csv(text);
    ASSERT_EQ(rows.size(), 32u);
    for (const auto& row : rows) {
        const FieldElement u = fe_of(row.at("u"));
        const FieldElement x = fe_of(row.at("x"));
        // For given x and u the inverse map has eight cases, and `which` selects one. Each case
        // gives at most one t.
        for (unsigned which = 0; which < 8; ++which) {
            const std::string& want = row.at("case" + std::to_string(which) + "_t");
            const auto t = xswiftec_inv(x, u, which);
            SCOPED_TRACE(row.at("comment") + " case " + std::to_string(which));
            // An empty column says that this case has no solution, so the function must return
            // nothing.
            if (want.empty()) {
                EXPECT_FALSE(t);
                continue;
            }
            ASSERT_TRUE(t);
            EXPECT_EQ(to_hex(t->to_bytes()), want);
            // Every preimage decodes back to x.
            EXPECT_EQ(xswiftec(u, *t), x);
        }
    }
}

std::array<std::uint8_t, 32> filled(std::uint8_t v) {
    std::array<std::uint8_t, 32> a;
    a.fill(v);
    return a;
}

TEST(EllSwift, CreatedKeyEncodesItsPublicKey) {
    // Secret key 1: the public key is the generator, whose x coordinate is well known.
    std::array<std::uint8_t, 32> one{};
    // The bytes are big-endian, so the last one holds the 1.
    one[31] = 1;
    auto key = EllSwiftKey::create(one, filled(0x55));
    ASSERT_TRUE(key);
    EXPECT_EQ(to_hex(ellswift_decode(key->public_key()).to_bytes()),
              "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    // Other auxiliary randomness gives another encoding of the same point.
    auto again = EllSwiftKey::create(one, filled(0x56));
    ASSERT_TRUE(again);
    EXPECT_NE(again->public_key(), key->public_key());
    // The decoded values are x coordinates, which must agree although the 64-byte encodings
    // differ.
    EXPECT_EQ(ellswift_decode(again->public_key()), ellswift_decode(key->public_key()));
}

// Each side combines its own secret key with the other's public key and names its own role. Four
// rounds with random keys make it likely that different branches of the encoding are reached.
TEST(EllSwift, BothSidesDeriveTheSameSecret) {
    for (int i = 0; i < 4; ++i) {
        auto a = EllSwiftKey::generate();
        auto b = EllSwiftKey::generate();
        ASSERT_TRUE(a && b);
        auto sa = a->shared_secret(b->public_key(), Role::Initiator);
        auto sb = b->shared_secret(a->public_key(), Role::Responder);
        // Must hold before the spans are compared, since both results are dereferenced there.
        ASSERT_TRUE(sa && sb);
        EXPECT_TRUE(std::equal(sa->span().begin(), sa->span().end(), sb->span().begin()));
        // The roles are part of the secret: both claiming to be the initiator disagree.
        auto wrong = b->shared_secret(a->public_key(), Role::Initiator);
        ASSERT_TRUE(wrong);
        EXPECT_FALSE(std::equal(sa->span().begin(), sa->span().end(), wrong->span().begin()));
    }
}

// Valid secret keys run from 1 to the group order minus 1, so zero and the order itself are the
// nearest values outside on both ends.
TEST(EllSwift, SecretKeyOutOfRange) {
    const auto order = hex_bytes("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    const std::array<std::uint8_t, 32> zero{};
    for (const auto& secret : {Bytes(zero.begin(), zero.end()), order}) {
        // The fixed-size span does not check the vector's length; both secrets have exactly 32
        // bytes.
        auto key = EllSwiftKey::create(std::span<const std::uint8_t, 32>(secret.data(), 32), filled(1));
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), Error::InvalidSecretKey);
    }
}

}  // namespace
}  // namespace tarvenix::bip324
