// Arithmetic modulo the secp256k1 field prime p = 2^256 - 2^32 - 977, for the ElligatorSwift
// encoding. It only ever sees public values (x coordinates and encodings), so it is plain
// variable-time code; secret scalars stay inside libsecp256k1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvenix::bip324 {

class FieldElement {
public:
    constexpr FieldElement() = default;
    constexpr explicit FieldElement(std::uint64_t v) : limbs_{v, 0, 0, 0} {}

    // A 32-byte big-endian number reduced modulo p.
    static FieldElement from_bytes_reduced(std::span<const std::uint8_t, 32> bytes);
    // A 32-byte big-endian number; nullopt when it is p or more.
    static std::optional<FieldElement> from_bytes(std::span<const std::uint8_t, 32> bytes);
    std::array<std::uint8_t, 32> to_bytes() const;

    bool is_zero() const { return (limbs_[0] | limbs_[1] | limbs_[2] | limbs_[3]) == 0; }
    friend bool operator==(const FieldElement&, const FieldElement&) = default;

    friend FieldElement operator+(const FieldElement& a, const FieldElement& b);
    friend FieldElement operator-(const FieldElement& a, const FieldElement& b);
    friend FieldElement operator-(const FieldElement& a) { return FieldElement() - a; }
    friend FieldElement operator*(const FieldElement& a, const FieldElement& b);
    FieldElement square() const { return *this * *this; }

    // Multiplicative inverse; zero for zero.
    FieldElement inverse() const;
    // The square root that is itself a square (this^((p+1)/4)); nullopt for a non-square.
    std::optional<FieldElement> sqrt() const;
    bool is_square() const;

private:
    // Little-endian 64-bit limbs, always fully reduced (below p).
    std::array<std::uint64_t, 4> limbs_{};

    FieldElement pow(const std::array<std::uint64_t, 4>& exponent) const;
};

}  // namespace tarvenix::bip324
