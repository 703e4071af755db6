/*
 * Looks up a network's default RPC port by its enum value, so the table must follow the
 * enumerators' order.
 */
#include "common/network_ext.hpp"

#include <array>

namespace tarvenix::common {

std::uint16_t default_rpc_port(bitcoin::Network network) {
    static constexpr std::array<std::uint16_t, 5> kPorts = {8332, 18332, 48332, 38332, 18442};
    return kPorts[static_cast<std::size_t>(network)];
}

}  // namespace tarvenix::common
