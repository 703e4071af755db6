/*
 * Turns raw chain values into the numbers and text shown in results, without keeping any state.
 */
#include "rpc/result_format.hpp"

#include <cstdio>

namespace tarvenix::rpc {

double amount_to_btc(bitcoin::Amount satoshis) {
    return static_cast<double>(satoshis) / static_cast<double>(bitcoin::kCoin);
}

std::string version_hex(std::int32_t version) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<std::uint32_t>(version));
    return text;
}

double difficulty(std::uint32_t bits) {
    int shift = static_cast<int>((bits >> 24) & 0xff);
    const std::uint32_t mantissa = bits & 0x00ffffff;
    // A zero mantissa would divide by zero below.
    if (mantissa == 0) return 0.0;
    double diff = static_cast<double>(0x0000ffff) / static_cast<double>(mantissa);
    // Each exponent step is a factor of 256: 0x1d00ffff gives 1, 0x1c00ffff gives 256.
    for (; shift < 29; ++shift) diff *= 256.0;
    for (; shift > 29; --shift) diff /= 256.0;
    return diff;
}

}  // namespace tarvenix::rpc
