/*
 * Encodes and decodes Bech32 and Bech32m text, and segwit addresses on top of it. The lower layer
 * works on 5-bit values: it checks characters, case and length, and computes or verifies a
 * six-value checksum whose final state tells the two variants apart. The upper layer takes the
 * first value as the witness version, regroups the rest between 5-bit values and program bytes,
 * and ties the variant to the version. Both segwit directions share the same rules for version and
 * program size.
 */
#include "bitcoin/bech32.hpp"

#include <array>
#include <optional>

namespace tarvenix::bitcoin {
namespace {

// A character's position is its 5-bit value: 'q' is 0, 'p' is 1 and 'l' is 31.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kChecksumSize = 6;
constexpr std::uint32_t kBech32Constant = 1;
constexpr std::uint32_t kBech32mConstant = 0x2bc830a3;

// Both cases of a letter map to the same value, and characters outside the set to -1. 128 entries
// are enough because bech32_decode refuses anything above 126 before the lookup.
constexpr std::array<std::int8_t, 128> make_reverse() {
    std::array<std::int8_t, 128> r{};
    r.fill(-1);
    for (std::size_t i = 0; i < kCharset.size(); ++i) {
        const char c = kCharset[i];
        r[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(i);
        if (c >= 'a' && c <= 'z') r[static_cast<std::size_t>(c - 'a' + 'A')] = static_cast<std::int8_t>(i);
    }
    return r;
}

constexpr auto kReverse = make_reverse();

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The state is 30 bits, six 5-bit groups. Each step shifts the top group out, brings the new value
// in at the bottom, and lets each bit of the lost group decide whether one generator is mixed in.
std::uint32_t polymod_step(std::uint32_t chk, std::uint8_t value) {
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ value;
    constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    for (int i = 0; i < 5; ++i)
        if ((top >> i) & 1) chk ^= gen[i];
    return chk;
}

// Checksum state after the expanded lower-case hrp and the values.
std::uint32_t polymod(std::string_view hrp, ByteSpan values) {
    std::uint32_t chk = 1;
    // The hrp enters as the high bits of each character, a zero, then the low five bits of each.
    // "bc" (0x62, 0x63) feeds 3, 3, 0, 2, 3.
    for (const char c : hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) >> 5));
    chk = polymod_step(chk, 0);
    for (const char c : hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(c & 0x1f));
    for (const std::uint8_t v : values) chk = polymod_step(chk, v);
    return chk;
}

std::uint32_t variant_constant(Bech32Variant v) {
    return v == Bech32Variant::Bech32 ? kBech32Constant : kBech32mConstant;
}

// Regroups bits; decoding (pad = false) refuses more than 4 padding bits or non-zero ones.
template <int From, int To>
std::optional<Bytes> convert_bits(ByteSpan in, bool pad) {
    Bytes out;
    out.reserve(in.size() * From / To + 1);
    std::uint32_t acc = 0;
    int bits = 0;
    constexpr std::uint32_t max_v = (1u << To) - 1;
    for (const std::uint8_t v : in) {
        // At most To - 1 bits are left over from before and From are added, so the mask drops only
        // bits already written out and the accumulator cannot overflow.
        acc = ((acc << From) | v) & ((1u << (From + To - 1)) - 1);
        bits += From;
        while (bits >= To) {
            bits -= To;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & max_v));
        }
    }
    // A 32-byte program has 256 bits: 51 full values and one bit, which is shifted up by 4 to make
    // a 52nd. Decoding those 52 values leaves 4 bits, which must be zero. Five or more left over
    // would be a whole surplus value: 33 values are 165 bits, 20 bytes and 5 bits, and are
    // refused.
    if (pad) {
        if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (To - bits)) & max_v));
    } else if (bits >= From || ((acc << (To - bits)) & max_v) != 0) {
        return std::nullopt;
    }
    return out;
}

Bech32Variant variant_for(int version) { return version == 0 ? Bech32Variant::Bech32 : Bech32Variant::Bech32m; }

// In the order Core's address decoder reports them.
Result<void, Bech32Error> check_program(int version, std::size_t program_size) {
    if (version == 0 && program_size != 20 && program_size != 32) return fail(Bech32Error::InvalidV0ProgramLength);
    // A decoded version is a 5-bit value and can be as high as 31, so the upper bound matters for
    // decoding too.
    if (version < 0 || version > 16) return fail(Bech32Error::InvalidWitnessVersion);
    if (program_size < 2 || program_size > 40) return fail(Bech32Error::InvalidProgramLength);
    return {};
}

}  // namespace

const char* to_string(Bech32Error e) {
    switch (e) {
        case Bech32Error::TooLong: return "Bech32 string longer than 90 characters";
        case Bech32Error::InvalidCharacter: return "invalid character in Bech32 string";
        case Bech32Error::MixedCase: return "Bech32 string mixes upper and lower case";
        case Bech32Error::NoSeparator: return "Bech32 separator missing or checksum too short";
        case Bech32Error::EmptyHrp: return "empty Bech32 human-readable part";
        case Bech32Error::InvalidDataCharacter: return "invalid Bech32 data character";
        case Bech32Error::InvalidChecksum: return "invalid Bech32 checksum";
        case Bech32Error::InvalidValue: return "Bech32 value out of range";
        case Bech32Error::EmptyData: return "empty Bech32 data section";
        case Bech32Error::InvalidWitnessVersion: return "invalid witness version";
        case Bech32Error::InvalidProgramLength: return "invalid witness program length";
        case Bech32Error::InvalidV0ProgramLength: return "invalid witness program length for version 0";
        case Bech32Error::WrongVariant: return "wrong checksum variant for the witness version";
        case Bech32Error::InvalidPadding: return "invalid padding in Bech32 data section";
    }
    return "unknown Bech32 error";
}

Result<std::string, Bech32Error> bech32_encode(std::string_view hrp, ByteSpan values, Bech32Variant variant) {
    if (hrp.empty()) return fail(Bech32Error::EmptyHrp);
    // The 1 counts the separator.
    if (hrp.size() + 1 + values.size() + kChecksumSize > kBech32MaxLength) return fail(Bech32Error::TooLong);
    for (const char c : hrp) {
        if (c < 33 || c > 126) return fail(Bech32Error::InvalidCharacter);
        // The data part is written in lower case, so an upper-case hrp would make text that
        // bech32_decode refuses as mixed.
        if (c >= 'A' && c <= 'Z') return fail(Bech32Error::MixedCase);
    }
    // Also keeps the kCharset lookup below within its 32 characters.
    for (const std::uint8_t v : values)
        if (v > 31) return fail(Bech32Error::InvalidValue);
    Bytes all(values.begin(), values.end());
    all.resize(all.size() + kChecksumSize, 0);
    // The checksum is computed with six zeros in its place. The xor makes the state of the
    // finished string come out as exactly the variant's constant, which is what decoding compares.
    // The 30 bits are then split highest first: bits 25..29 go into the first checksum value and
    // bits 0..4 into the last.
    const std::uint32_t mod = polymod(hrp, all) ^ variant_constant(variant);
    for (std::size_t i = 0; i < kChecksumSize; ++i)
        all[values.size() + i] = static_cast<std::uint8_t>((mod >> (5 * (5 - i))) & 31);
    std::string out(hrp);
    out += '1';
    for (const std::uint8_t v : all) out += kCharset[v];
    return out;
}

Result<Bech32Decoded, Bech32Error> bech32_decode(std::string_view text) {
    if (text.size() > kBech32MaxLength) return fail(Bech32Error::TooLong);
    bool lower = false;
    bool upper = false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126) return fail(Bech32Error::InvalidCharacter);
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
    }
    if (lower && upper) return fail(Bech32Error::MixedCase);
    // The hrp may itself contain '1', but the data alphabet does not, so the last one is the
    // separator.
    const std::size_t sep = text.rfind('1');
    // At least six characters must follow the separator. With it at index 2, a length of 9 passes
    // and 8 fails. Exactly six is an empty data section, which is accepted here and left for
    // callers to test.
    if (sep == std::string_view::npos || sep + kChecksumSize >= text.size()) return fail(Bech32Error::NoSeparator);
    if (sep == 0) return fail(Bech32Error::EmptyHrp);
    Bech32Decoded out;
    out.hrp.reserve(sep);
    for (std::size_t i = 0; i < sep; ++i) out.hrp += to_lower(text[i]);
    out.values.reserve(text.size() - sep - 1);
    for (const char c : text.substr(sep + 1)) {
        const std::int8_t v = kReverse[static_cast<std::size_t>(c)];
        if (v < 0) return fail(Bech32Error::InvalidDataCharacter);
        out.values.push_back(static_cast<std::uint8_t>(v));
    }
    // The values still include the checksum here, and they are dropped only once it has matched.
    const std::uint32_t mod = polymod(out.hrp, out.values);
    if (mod == kBech32Constant)
        out.variant = Bech32Variant::Bech32;
    else if (mod == kBech32mConstant)
        out.variant = Bech32Variant::Bech32m;
    else
        return fail(Bech32Error::InvalidChecksum);
    out.values.resize(out.values.size() - kChecksumSize);
    return out;
}

Result<std::string, Bech32Error> segwit_encode(std::string_view hrp, int version, ByteSpan program) {
    TVX_TRY_VOID(check_program(version, program.size()));
    Bytes values{static_cast<std::uint8_t>(version)};
    // With padding on, convert_bits has no failing path, so the result is dereferenced directly.
    // The version stays outside the regrouping as a value of its own.
    const Bytes converted = *convert_bits<8, 5>(program, true);
    values.insert(values.end(), converted.begin(), converted.end());
    return bech32_encode(hrp, values, variant_for(version));
}

Result<SegwitAddress, Bech32Error> segwit_from_bech32(Bech32Decoded decoded) {
    if (decoded.values.empty()) return fail(Bech32Error::EmptyData);
    const int version = decoded.values[0];
    // Checked before padding and size, so a wrong variant is reported even when the program is bad
    // as well.
    if (decoded.variant != variant_for(version)) return fail(Bech32Error::WrongVariant);
    auto program = convert_bits<5, 8>(ByteSpan(decoded.values).subspan(1), false);
    if (!program) return fail(Bech32Error::InvalidPadding);
    TVX_TRY_VOID(check_program(version, program->size()));
    return SegwitAddress{std::move(decoded.hrp), version, std::move(*program)};
}

// The hrp is not compared with any network; the caller gets it in lower case in the result.
Result<SegwitAddress, Bech32Error> segwit_decode(std::string_view text) {
    auto decoded = bech32_decode(text);
    if (!decoded) return fail(decoded.error());
    return segwit_from_bech32(std::move(*decoded));
}

}  // namespace tarvenix::bitcoin
