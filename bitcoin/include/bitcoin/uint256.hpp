// 256-bit values: `uint256` holds 32 bytes as Bitcoin stores them (little-endian, shown
// reversed as hex); `ArithU256` is the unsigned integer used for targets and chain work.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvenix::bitcoin {

struct uint256 {
    std::array<std::uint8_t, 32> bytes{};

    static uint256 from_bytes(std::span<const std::uint8_t, 32> b) {
        uint256 v;
        std::copy(b.begin(), b.end(), v.bytes.begin());
        return v;
    }
    // Hex in the usual reversed byte order (as block and transaction ids are shown).
    static std::optional<uint256> from_hex(std::string_view hex);
    std::string to_hex() const;

    bool is_zero() const;
    const std::uint8_t* data() const { return bytes.data(); }
    std::uint8_t* data() { return bytes.data(); }
    static constexpr std::size_t size() { return 32; }
    std::span<const std::uint8_t, 32> span() const { return bytes; }

    auto operator<=>(const uint256&) const = default;
};

struct Uint256Hasher {
    std::size_t operator()(const uint256& v) const noexcept {
        std::uint64_t x;
        __builtin_memcpy(&x, v.bytes.data(), sizeof x);
        return static_cast<std::size_t>(x);
    }
};

// Unsigned 256-bit arithmetic, little-endian 64-bit limbs.
class ArithU256 {
public:
    constexpr ArithU256() = default;
    constexpr explicit ArithU256(std::uint64_t v) : limbs_{v, 0, 0, 0} {}

    static ArithU256 from_uint256(const uint256& v);
    uint256 to_uint256() const;
    static ArithU256 from_limbs(std::array<std::uint64_t, 4> limbs);
    const std::array<std::uint64_t, 4>& limbs() const { return limbs_; }

    // Compact "bits" form of a target. `negative` and `overflow` report the encodings that
    // consensus treats as invalid targets.
    static ArithU256 from_compact(std::uint32_t compact, bool* negative = nullptr, bool* overflow = nullptr);
    std::uint32_t to_compact() const;

    // Work of a block with this target: 2^256 / (target + 1).
    static ArithU256 work_from_target(const ArithU256& target);

    // Sum; nullopt when it does not fit in 256 bits.
    std::optional<ArithU256> checked_add(const ArithU256& other) const;

    ArithU256& operator+=(const ArithU256& o);
    ArithU256& operator-=(const ArithU256& o);
    ArithU256& operator*=(std::uint32_t m);
    ArithU256& operator/=(const ArithU256& d);
    ArithU256& operator<<=(unsigned shift);
    ArithU256& operator>>=(unsigned shift);
    ArithU256 operator~() const;
    friend ArithU256 operator+(ArithU256 a, const ArithU256& b) { return a += b; }
    friend ArithU256 operator-(ArithU256 a, const ArithU256& b) { return a -= b; }
    friend ArithU256 operator*(ArithU256 a, std::uint32_t m) { return a *= m; }
    friend ArithU256 operator/(ArithU256 a, const ArithU256& b) { return a /= b; }
    friend ArithU256 operator<<(ArithU256 a, unsigned s) { return a <<= s; }
    friend ArithU256 operator>>(ArithU256 a, unsigned s) { return a >>= s; }

    unsigned bits() const;  // position of the highest set bit plus one; 0 for zero
    bool is_zero() const { return (limbs_[0] | limbs_[1] | limbs_[2] | limbs_[3]) == 0; }
    std::uint64_t low64() const { return limbs_[0]; }
    // Big-endian hex, 64 digits.
    std::string to_hex() const;

    friend bool operator==(const ArithU256&, const ArithU256&) = default;
    friend std::strong_ordering operator<=>(const ArithU256& a, const ArithU256& b) {
        for (int i = 3; i >= 0; --i)
            if (auto c = a.limbs_[i] <=> b.limbs_[i]; c != 0) return c;
        return std::strong_ordering::equal;
    }

private:
    std::array<std::uint64_t, 4> limbs_{};
};

}  // namespace tarvenix::bitcoin
