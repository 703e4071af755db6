/*
 * Converts 256-bit values between hex text, stored bytes and four 64-bit limbs, and does the
 * arithmetic needed for difficulty targets and chain work. uint256 holds bytes with the least
 * significant first, while its hex form shows the most significant first. ArithU256 keeps its
 * limbs in the same low-to-high order; results wrap modulo 2^256 unless a caller uses checked_add.
 * Compact targets expand through the shift operators, and work is computed from a target by long
 * division.
 */
#include "bitcoin/uint256.hpp"

#include <algorithm>
#include <cstring>

#include "base/hex.hpp"

namespace tarvenix::bitcoin {

std::optional<uint256> uint256::from_hex(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    uint256 v;
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = hex_digit(hex[2 * i]);
        int lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Text runs from the high byte to the low one: the first pair goes to bytes[31], and a
        // final "01" sets bytes[0] to 1.
        v.bytes[31 - i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return v;
}

std::string uint256::to_hex() const {
    std::array<std::uint8_t, 32> reversed;
    std::reverse_copy(bytes.begin(), bytes.end(), reversed.begin());
    return tarvenix::to_hex(reversed);
}

bool uint256::is_zero() const {
    for (auto b : bytes)
        if (b != 0) return false;
    return true;
}

ArithU256 ArithU256::from_uint256(const uint256& v) {
    ArithU256 r;
    for (int i = 0; i < 4; ++i) {
        std::uint64_t limb = 0;
        // Builds the limb from its high byte down, so the result does not depend on the host's
        // byte order. A lone 1 in bytes[8] gives limbs_[1] = 1, which is 2^64.
        for (int j = 7; j >= 0; --j) limb = (limb << 8) | v.bytes[i * 8 + j];
        r.limbs_[i] = limb;
    }
    return r;
}

uint256 ArithU256::to_uint256() const {
    uint256 v;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) v.bytes[i * 8 + j] = static_cast<std::uint8_t>(limbs_[i] >> (8 * j));
    return v;
}

ArithU256 ArithU256::from_limbs(std::array<std::uint64_t, 4> limbs) {
    ArithU256 r;
    r.limbs_ = limbs;
    return r;
}

// The top byte is a length in bytes, the low 23 bits a mantissa. 0x1d00ffff has size 29 and
// becomes 0xffff << 208. The value is returned even if negative or overflowing, so callers must
// look at the flags.
ArithU256 ArithU256::from_compact(std::uint32_t compact, bool* negative, bool* overflow) {
    const unsigned size = compact >> 24;
    std::uint32_t word = compact & 0x007fffff;
    ArithU256 r;
    if (size <= 3) {
        // Short sizes drop low mantissa bytes: 0x01123456 leaves 0x12. The flags below test the
        // shifted word, so a value that became zero is neither negative nor overflowing.
        word >>= 8 * (3 - size);
        r = ArithU256(word);
    } else {
        r = ArithU256(word);
        r <<= 8 * (size - 3);
    }
    if (negative) *negative = word != 0 && (compact & 0x00800000) != 0;
    // A one-byte mantissa still fits at size 34 (shift 248), a two-byte one at size 33 (shift 240)
    // and a three-byte one at size 32.
    if (overflow)
        *overflow = word != 0 && ((size > 34) || (word > 0xff && size > 33) || (word > 0xffff && size > 32));
    return r;
}

// Keeps the top three bytes at most, so lower bytes of a large value are lost. For 0x80 the
// mantissa would be 0x800000, which hits the sign bit, so the result is 0x02008000.
std::uint32_t ArithU256::to_compact() const {
    unsigned size = (bits() + 7) / 8;
    std::uint32_t compact;
    if (size <= 3) {
        compact = static_cast<std::uint32_t>(low64() << (8 * (3 - size)));
    } else {
        compact = static_cast<std::uint32_t>((*this >> (8 * (size - 3))).low64());
    }
    // The sign bit is not part of the mantissa: move to a larger exponent instead.
    if (compact & 0x00800000) {
        compact >>= 8;
        ++size;
    }
    return compact | (size << 24);
}

// For the largest target the divisor wraps to zero, the division yields zero and the result is 1,
// as it should be.
ArithU256 ArithU256::work_from_target(const ArithU256& target) {
    // 2^256 / (target + 1) == (~target / (target + 1)) + 1, which stays within 256 bits.
    return (~target / (target + ArithU256(1))) + ArithU256(1);
}

std::optional<ArithU256> ArithU256::checked_add(const ArithU256& other) const {
    ArithU256 sum = *this + other;
    // A wrapped sum is smaller than either operand, so one comparison detects the overflow.
    if (sum < *this) return std::nullopt;
    return sum;
}

ArithU256& ArithU256::operator+=(const ArithU256& o) {
    unsigned __int128 carry = 0;
    for (int i = 0; i < 4; ++i) {
        carry += static_cast<unsigned __int128>(limbs_[i]) + o.limbs_[i];
        limbs_[i] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
    }
    return *this;
}

// Adds the two's complement. It is built in a temporary first, so subtracting a value from itself
// works.
ArithU256& ArithU256::operator-=(const ArithU256& o) {
    return *this += (~o + ArithU256(1));
}

ArithU256& ArithU256::operator*=(std::uint32_t m) {
    unsigned __int128 carry = 0;
    for (int i = 0; i < 4; ++i) {
        carry += static_cast<unsigned __int128>(limbs_[i]) * m;
        limbs_[i] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
    }
    return *this;
}

ArithU256& ArithU256::operator/=(const ArithU256& divisor) {
    // Shift-subtract long division; callers divide only a handful of times per header.
    ArithU256 num = *this;
    // Both operands are copied before *this is cleared, since the divisor may be the same object.
    ArithU256 div = divisor;
    *this = ArithU256();
    const unsigned num_bits = num.bits();
    const unsigned div_bits = div.bits();
    if (div_bits == 0 || div_bits > num_bits) return *this;  // division by zero yields zero
    unsigned shift = num_bits - div_bits;
    // Lines up the top bits. For 13 / 3 the shift is 2: 12 fits into 13 and sets bit 2, then 6 and
    // 3 do not fit into the remaining 1, giving 4.
    div <<= shift;
    for (;;) {
        if (num >= div) {
            num -= div;
            limbs_[shift / 64] |= std::uint64_t{1} << (shift % 64);
        }
        if (shift == 0) break;
        div >>= 1;
        --shift;
    }
    return *this;
}

ArithU256& ArithU256::operator<<=(unsigned shift) {
    if (shift >= 256) return *this = ArithU256();
    const unsigned limb_shift = shift / 64, bit_shift = shift % 64;
    std::array<std::uint64_t, 4> out{};
    for (int i = 3; i >= static_cast<int>(limb_shift); --i) {
        out[i] = limbs_[i - limb_shift] << bit_shift;
        // Without the bit_shift test a shift by whole limbs would shift a 64-bit value by 64,
        // which is undefined.
        if (bit_shift != 0 && i - static_cast<int>(limb_shift) - 1 >= 0)
            out[i] |= limbs_[i - limb_shift - 1] >> (64 - bit_shift);
    }
    limbs_ = out;
    return *this;
}

ArithU256& ArithU256::operator>>=(unsigned shift) {
    if (shift >= 256) return *this = ArithU256();
    const unsigned limb_shift = shift / 64, bit_shift = shift % 64;
    std::array<std::uint64_t, 4> out{};
    for (unsigned i = 0; i + limb_shift < 4; ++i) {
        out[i] = limbs_[i + limb_shift] >> bit_shift;
        if (bit_shift != 0 && i + limb_shift + 1 < 4) out[i] |= limbs_[i + limb_shift + 1] << (64 - bit_shift);
    }
    limbs_ = out;
    return *this;
}

ArithU256 ArithU256::operator~() const {
    ArithU256 r;
    for (int i = 0; i < 4; ++i) r.limbs_[i] = ~limbs_[i];
    return r;
}

unsigned ArithU256::bits() const {
    // Gives the position of the highest set bit plus one: 1 yields 64 - 63 = 1. Zero limbs are
    // skipped because __builtin_clzll is undefined for zero.
    for (int i = 3; i >= 0; --i)
        if (limbs_[i] != 0) return static_cast<unsigned>(64 * i + 64 - __builtin_clzll(limbs_[i]));
    return 0;
}

std::string ArithU256::to_hex() const { return to_uint256().to_hex(); }

}  // namespace tarvenix::bitcoin
