// Tor v3 onion service names: base32 of key, checksum and version, followed by ".onion".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvenix::wire {

struct OnionV3Addr {
    std::array<std::uint8_t, 32> key{};  // the service's ed25519 public key
    std::uint8_t version = 3;

    // First two bytes of SHA3-256(".onion checksum" || key || version).
    std::array<std::uint8_t, 2> checksum() const;
    // 56 lowercase base32 characters followed by ".onion".
    std::string as_human_readable() const;

    bool operator==(const OnionV3Addr&) const = default;
};

// The key of a version 3 name label (without ".onion"): 56 characters of the lowercase
// base32 alphabet whose checksum and version byte match; nullopt otherwise.
std::optional<OnionV3Addr> decode_onion_v3_label(std::string_view label);

}  // namespace tarvenix::wire
