// Writes hints files for tests: each height's sorted positions as an Elias-Fano list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/hex.hpp"
#include "kessor/kessor.hpp"

namespace tarvenix::kessor::testing {

// The hints file's compact size: the shortest form.
inline void put_compact_size(Bytes& out, std::uint32_t v) {
    if (v < 253) {
        out.push_back(static_cast<std::uint8_t>(v));
        return;
    }
    const int len = v <= 0xffff ? 2 : 4;
    out.push_back(len == 2 ? 253 : 254);
    for (int i = 0; i < len; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void set_bit(Bytes& bits, std::uint64_t j) { bits[j / 8] |= static_cast<std::uint8_t>(1u << (j % 8)); }

// One list with the bound m (at least the largest position; the largest itself when absent).
inline void put_list(Bytes& out, std::span<const std::uint32_t> sorted, std::optional<std::uint32_t> bound = {}) {
    const auto n = static_cast<std::uint32_t>(sorted.size());
    put_compact_size(out, n);
    if (n == 0) return;
    const std::uint32_t m = bound.value_or(sorted.back());
    put_compact_size(out, m);
    // Worked out here rather than taken from the reader, so that the two are checked apart.
    const std::uint64_t ratio = (std::uint64_t{m} + 1) / n;
    unsigned w = 0;
    while ((std::uint64_t{2} << w) <= ratio) ++w;
    Bytes low((std::uint64_t{n} * w + 7) / 8);
    Bytes high((n + (std::uint64_t{m} >> w) + 7) / 8);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t p = sorted[i];
        for (unsigned b = 0; b < w; ++b)
            if ((p >> b) & 1) set_bit(low, std::uint64_t{i} * w + b);
        set_bit(high, (p >> w) + i);
    }
    out.insert(out.end(), low.begin(), low.end());
    out.insert(out.end(), high.begin(), high.end());
}

inline Bytes hints_header(std::uint32_t stop_height) {
    Bytes out{0x55, 0x54, 0x58, 0x4f, kHintsVersion};
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(stop_height >> (8 * i)));
    return out;
}

// A whole file: lists[0] is height 1.
inline Bytes write_hints(std::span<const std::vector<std::uint32_t>> lists) {
    Bytes out = hints_header(static_cast<std::uint32_t>(lists.size()));
    for (const auto& l : lists) put_list(out, l);
    return out;
}

}  // namespace tarvenix::kessor::testing
