// The P2P service bits the peer layer filters on.
#pragma once

#include <cstdint>

namespace tarvenix::wire::service_flags {

inline constexpr std::uint64_t NONE = 0;
inline constexpr std::uint64_t NETWORK = 1;
inline constexpr std::uint64_t WITNESS = 1 << 3;
inline constexpr std::uint64_t COMPACT_FILTERS = 1 << 6;
inline constexpr std::uint64_t NETWORK_LIMITED = 1 << 10;
inline constexpr std::uint64_t UTREEXO = 1 << 12;
inline constexpr std::uint64_t UTREEXO_ARCHIVE = 1 << 13;

}  // namespace tarvenix::wire::service_flags
