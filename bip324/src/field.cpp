#include "bip324/field.hpp"

namespace tarvenix::bip324 {

namespace {

__extension__ typedef unsigned __int128 u128;

// 2^256 mod p: folding the high half of a product back in is a multiplication by this.
constexpr std::uint64_t kFold = 0x1000003D1ULL;
constexpr std::array<std::uint64_t, 4> kP = {0xFFFFFFFEFFFFFC2FULL, ~0ULL, ~0ULL, ~0ULL};
constexpr std::array<std::uint64_t, 4> kPMinus2 = {0xFFFFFFFEFFFFFC2DULL, ~0ULL, ~0ULL, ~0ULL};
constexpr std::array<std::uint64_t, 4> kPPlus1Div4 = {0xFFFFFFFFBFFFFF0CULL, ~0ULL, ~0ULL, 0x3FFFFFFFFFFFFFFFULL};

bool at_least_p(const std::array<std::uint64_t, 4>& v) {
    return v[3] == ~0ULL && v[2] == ~0ULL && v[1] == ~0ULL && v[0] >= kP[0];
}

// Adds 2^256 - p to a value known to be in [p, 2^256 + p), dropping the carry out of 2^256:
// the same as subtracting p.
void subtract_p(std::array<std::uint64_t, 4>& v) {
    u128 acc = kFold;
    for (auto& limb : v) {
        acc += limb;
        limb = static_cast<std::uint64_t>(acc);
        acc >>= 64;
    }
}

std::array<std::uint64_t, 4> read_limbs(std::span<const std::uint8_t, 32> bytes) {
    std::array<std::uint64_t, 4> limbs;
    for (int limb = 0; limb < 4; ++limb) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[(3 - limb) * 8 + i];
        limbs[limb] = v;
    }
    return limbs;
}

}  // namespace

FieldElement FieldElement::from_bytes_reduced(std::span<const std::uint8_t, 32> bytes) {
    FieldElement r;
    r.limbs_ = read_limbs(bytes);
    // Any 256-bit value is below 2p, so one subtraction reduces it.
    if (at_least_p(r.limbs_)) subtract_p(r.limbs_);
    return r;
}

std::optional<FieldElement> FieldElement::from_bytes(std::span<const std::uint8_t, 32> bytes) {
    FieldElement r;
    r.limbs_ = read_limbs(bytes);
    if (at_least_p(r.limbs_)) return std::nullopt;
    return r;
}

std::array<std::uint8_t, 32> FieldElement::to_bytes() const {
    std::array<std::uint8_t, 32> out;
    for (int limb = 0; limb < 4; ++limb)
        for (int i = 0; i < 8; ++i) out[(3 - limb) * 8 + i] = static_cast<std::uint8_t>(limbs_[limb] >> (56 - 8 * i));
    return out;
}

FieldElement operator+(const FieldElement& a, const FieldElement& b) {
    FieldElement r;
    u128 acc = 0;
    for (int i = 0; i < 4; ++i) {
        acc += static_cast<u128>(a.limbs_[i]) + b.limbs_[i];
        r.limbs_[i] = static_cast<std::uint64_t>(acc);
        acc >>= 64;
    }
    if (acc != 0 || at_least_p(r.limbs_)) subtract_p(r.limbs_);
    return r;
}

FieldElement operator-(const FieldElement& a, const FieldElement& b) {
    FieldElement r;
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        u128 d = static_cast<u128>(a.limbs_[i]) - b.limbs_[i] - borrow;
        r.limbs_[i] = static_cast<std::uint64_t>(d);
        borrow = static_cast<std::uint64_t>(d >> 64) & 1;
    }
    if (borrow) {
        // The result wrapped to r + 2^256; adding p and dropping 2^256 means subtracting kFold.
        std::uint64_t b2 = 0;
        for (int i = 0; i < 4; ++i) {
            u128 d = static_cast<u128>(r.limbs_[i]) - (i == 0 ? kFold : 0) - b2;
            r.limbs_[i] = static_cast<std::uint64_t>(d);
            b2 = static_cast<std::uint64_t>(d >> 64) & 1;
        }
    }
    return r;
}

FieldElement operator*(const FieldElement& a, const FieldElement& b) {
    // Schoolbook 256x256 -> 512-bit product.
    std::uint64_t t[8] = {};
    for (int i = 0; i < 4; ++i) {
        u128 carry = 0;
        for (int j = 0; j < 4; ++j) {
            carry += static_cast<u128>(a.limbs_[i]) * b.limbs_[j] + t[i + j];
            t[i + j] = static_cast<std::uint64_t>(carry);
            carry >>= 64;
        }
        t[i + 4] = static_cast<std::uint64_t>(carry);
    }
    // Fold the high 256 bits in (2^256 = kFold mod p): at most 290 bits remain ...
    std::uint64_t r[5];
    u128 acc = 0;
    for (int i = 0; i < 4; ++i) {
        acc += static_cast<u128>(t[i + 4]) * kFold + t[i];
        r[i] = static_cast<std::uint64_t>(acc);
        acc >>= 64;
    }
    r[4] = static_cast<std::uint64_t>(acc);
    // ... and fold the top limb once more, leaving at most 2^256 + a small excess.
    acc = static_cast<u128>(r[4]) * kFold + r[0];
    FieldElement out;
    out.limbs_[0] = static_cast<std::uint64_t>(acc);
    acc >>= 64;
    for (int i = 1; i < 4; ++i) {
        acc += r[i];
        out.limbs_[i] = static_cast<std::uint64_t>(acc);
        acc >>= 64;
    }
    if (acc != 0 || at_least_p(out.limbs_)) subtract_p(out.limbs_);
    return out;
}

FieldElement FieldElement::pow(const std::array<std::uint64_t, 4>& exponent) const {
    // Fixed 4-bit windows: 256 squarings and 64 multiplications.
    std::array<FieldElement, 16> table;
    table[0] = FieldElement(1);
    for (int i = 1; i < 16; ++i) table[i] = table[i - 1] * *this;
    FieldElement r(1);
    for (int nibble = 63; nibble >= 0; --nibble) {
        if (nibble != 63) r = r.square().square().square().square();
        unsigned w = static_cast<unsigned>(exponent[nibble / 16] >> ((nibble % 16) * 4)) & 0xF;
        if (w != 0) r = r * table[w];
    }
    return r;
}

FieldElement FieldElement::inverse() const { return pow(kPMinus2); }

std::optional<FieldElement> FieldElement::sqrt() const {
    FieldElement root = pow(kPPlus1Div4);
    if (root.square() != *this) return std::nullopt;
    return root;
}

bool FieldElement::is_square() const { return sqrt().has_value(); }

}  // namespace tarvenix::bip324
