// Per-network defaults that the Bitcoin data library does not carry.
#pragma once

#include <cstdint>

#include "bitcoin/network.hpp"

namespace tarvenix::common {

// The JSON-RPC listener's default port.
std::uint16_t default_rpc_port(bitcoin::Network network);

}  // namespace tarvenix::common
