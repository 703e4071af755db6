/*
 * Checks the arithmetic modulo the secp256k1 field prime p. Reference computes the same operations
 * with OpenSSL's BIGNUM, and both sides are compared as 32 big-endian bytes. Further tests cover
 * encodings that are not below p and square roots, where algebraic properties take the place of a
 * reference. The random values come from fixed seeds, so a failure can be repeated.
 */
#include "bip324/field.hpp"

#include <memory>
#include <random>

#include <gtest/gtest.h>
#include <openssl/bn.h>

namespace tarvenix::bip324 {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

// OpenSSL's arbitrary-precision arithmetic as the reference.
class Reference {
public:
    Reference() : ctx_(BN_CTX_new(), BN_CTX_free), p_(make_p(), BN_free) {}

    enum class Op { Add, Sub, Mul, Inv };
    // Inv uses `a` alone, but `b` is converted as well, so callers must pass some valid value.
    Bytes32 apply(Op op, const Bytes32& a, const Bytes32& b) {
        Bn x = from(a), y = from(b), r(BN_new(), BN_free);
        switch (op) {
            case Op::Add: BN_mod_add(r.get(), x.get(), y.get(), p_.get(), ctx_.get()); break;
            case Op::Sub: BN_mod_sub(r.get(), x.get(), y.get(), p_.get(), ctx_.get()); break;
            case Op::Mul: BN_mod_mul(r.get(), x.get(), y.get(), p_.get(), ctx_.get()); break;
            case Op::Inv:
                // Zero has no inverse and BN_mod_inverse returns null for it. The reference then
                // answers zero, which makes the test demand that inverse() maps zero to zero.
                if (BN_mod_inverse(r.get(), x.get(), p_.get(), ctx_.get()) == nullptr) BN_zero(r.get());
                break;
        }
        Bytes32 out;
        // Pads with leading zeros to 32 bytes; the value 1 gives 31 zero bytes and a 1, the same
        // form as to_bytes().
        BN_bn2binpad(r.get(), out.data(), 32);
        return out;
    }

private:
    using Bn = std::unique_ptr<BIGNUM, void (*)(BIGNUM*)>;
    Bn from(const Bytes32& v) { return Bn(BN_bin2bn(v.data(), 32, nullptr), BN_free); }
    static BIGNUM* make_p() {
        // Must be null, so that BN_hex2bn allocates the number. The caller owns it, and p_ frees
        // it.
        BIGNUM* p = nullptr;
        BN_hex2bn(&p, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");
        return p;
    }

    std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx_;
    Bn p_;
};

// Reads two digits per byte, so `hex` must have at least 64 of them.
Bytes32 bytes_of(const char* hex) {
    Bytes32 out{};
    for (int i = 0; i < 32; ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return out;
}

// Dereferences the result without a check, so `b` must be below p.
FieldElement fe(const Bytes32& b) { return *FieldElement::from_bytes(b); }

TEST(Field, ArithmeticMatchesBignum) {
    // Values near the carries and the modulus, then random ones.
    std::vector<Bytes32> values = {
        bytes_of("0000000000000000000000000000000000000000000000000000000000000000"),
        bytes_of("0000000000000000000000000000000000000000000000000000000000000001"),
        bytes_of("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2E"),
        bytes_of("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC00"),
        bytes_of("8000000000000000000000000000000000000000000000000000000000000000"),
        bytes_of("00000000000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"),
        bytes_of("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000000000000000000000000000"),
        bytes_of("00000000000000000000000000000000000000000000000000000001000003D1"),
    };
    std::mt19937_64 rng(324);
    // Adds 40 random values to the 8 fixed ones.
    while (values.size() < 48) {
        Bytes32 v;
        for (auto& b : v) b = static_cast<std::uint8_t>(rng());
        // Drops encodings that are not below p, since fe() could not take them.
        if (FieldElement::from_bytes(v)) values.push_back(v);
    }
    Reference ref;
    for (const auto& a : values) {
        EXPECT_EQ(fe(a).inverse().to_bytes(), ref.apply(Reference::Op::Inv, a, a));
        // Goes through all ordered pairs, 48 * 48 = 2304, which includes a value with itself and
        // both orders of a subtraction.
        for (const auto& b : values) {
            EXPECT_EQ((fe(a) + fe(b)).to_bytes(), ref.apply(Reference::Op::Add, a, b));
            EXPECT_EQ((fe(a) - fe(b)).to_bytes(), ref.apply(Reference::Op::Sub, a, b));
            EXPECT_EQ((fe(a) * fe(b)).to_bytes(), ref.apply(Reference::Op::Mul, a, b));
        }
    }
}

// from_bytes rejects p, while from_bytes_reduced subtracts it: p becomes 0 and p + 1 becomes 1.
TEST(Field, EncodingsAtOrAboveModulus) {
    const auto p = bytes_of("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");
    const auto p_plus_1 = bytes_of("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC30");
    const auto max = bytes_of("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
    EXPECT_FALSE(FieldElement::from_bytes(p));
    EXPECT_TRUE(FieldElement::from_bytes_reduced(p).is_zero());
    EXPECT_EQ(FieldElement::from_bytes_reduced(p_plus_1), FieldElement(1));
    // p is 2^256 - 0x1000003D1, so the largest encoding, 2^256 - 1, exceeds it by 0x1000003D0.
    EXPECT_EQ(FieldElement::from_bytes_reduced(max), FieldElement(0x1000003D0ULL));
}

TEST(Field, SquareRoots) {
    // -1 is not a square modulo p (p = 3 mod 4); every square has its square root.
    EXPECT_FALSE((-FieldElement(1)).sqrt());
    std::mt19937_64 rng(7);
    int non_squares = 0;
    for (int i = 0; i < 32; ++i) {
        Bytes32 v;
        for (auto& b : v) b = static_cast<std::uint8_t>(rng());
        const FieldElement x = FieldElement::from_bytes_reduced(v);
        const auto root = x.square().sqrt();
        ASSERT_TRUE(root);
        // Both x and -x square to the same value, so either may come back.
        EXPECT_TRUE(*root == x || *root == -x);
        // As -1 is not a square, exactly one of x and -x is a square when x is not zero. This pins
        // which root sqrt() has to return.
        EXPECT_TRUE(root->is_square());
        if (!x.is_square()) ++non_squares;
    }
    // For a non-square x the root must be -x. Without such an x among the 32, the loop would not
    // have tested that case.
    EXPECT_GT(non_squares, 0);
}

}  // namespace
}  // namespace tarvenix::bip324
