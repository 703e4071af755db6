// Bech32 and Bech32m strings (BIP173, BIP350) and segwit addresses built on them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "base/result.hpp"

namespace tarvenix::bitcoin {

enum class Bech32Variant : std::uint8_t { Bech32, Bech32m };

enum class Bech32Error : std::uint8_t {
    TooLong,           // over 90 characters
    InvalidCharacter,  // a character outside 33..126
    MixedCase,
    NoSeparator,  // no '1', or it leaves fewer than 6 checksum characters
    EmptyHrp,
    InvalidDataCharacter,  // a character after the separator outside the Bech32 alphabet
    InvalidChecksum,       // matches neither variant
    InvalidValue,          // a value above 31 given to the encoder
    EmptyData,             // a segwit string without a witness version
    InvalidWitnessVersion,
    InvalidProgramLength,
    InvalidV0ProgramLength,
    WrongVariant,    // version 0 must use Bech32, versions 1..16 Bech32m
    InvalidPadding,  // more than 4 padding bits, or padding bits that are not zero
};

const char* to_string(Bech32Error e);

inline constexpr std::size_t kBech32MaxLength = 90;

struct Bech32Decoded {
    Bech32Variant variant = Bech32Variant::Bech32;
    std::string hrp;  // in lower case
    Bytes values;     // 5-bit values, checksum removed
};

// `hrp` must be non-empty, of characters 33..126 and not upper case; the result is lower case.
Result<std::string, Bech32Error> bech32_encode(std::string_view hrp, ByteSpan values, Bech32Variant variant);
Result<Bech32Decoded, Bech32Error> bech32_decode(std::string_view text);

struct SegwitAddress {
    std::string hrp;
    int version = 0;
    Bytes program;
};

// The witness version and program bytes under `hrp`, checked as for decoding.
Result<std::string, Bech32Error> segwit_encode(std::string_view hrp, int version, ByteSpan program);
// Any human-readable part; the caller compares it with the one of its network.
Result<SegwitAddress, Bech32Error> segwit_decode(std::string_view text);
// The segwit checks on an already decoded string (for callers that look at its hrp first).
Result<SegwitAddress, Bech32Error> segwit_from_bech32(Bech32Decoded decoded);

}  // namespace tarvenix::bitcoin
