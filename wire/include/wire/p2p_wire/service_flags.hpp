// The P2P service bits the peer layer filters on, as the shared definitions name them.
#pragma once

#include <cstdint>

#include "common/common.hpp"

namespace tarvenix::wire::service_flags {

// The filter for "any services" in the per-service lists.
inline constexpr std::uint64_t NONE = 0;
using common::service_flags::COMPACT_FILTERS;
using common::service_flags::NETWORK;
using common::service_flags::NETWORK_LIMITED;
using common::service_flags::UTREEXO;
using common::service_flags::UTREEXO_ARCHIVE;
using common::service_flags::WITNESS;

}  // namespace tarvenix::wire::service_flags
