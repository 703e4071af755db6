// SipHash-2-4 over many messages that share their first 32 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tarvenix::bitcoin {

// SipHash-2-4 of a 32-byte prefix followed by each of several 4-byte suffixes: the prefix is
// compressed once. finish(s) equals siphash24 of the prefix and s's little-endian bytes.
class SipHash24Prefix {
public:
    SipHash24Prefix(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t, 32> prefix);
    std::uint64_t finish(std::uint32_t suffix) const;

private:
    std::array<std::uint64_t, 4> v_;
};

}  // namespace tarvenix::bitcoin
