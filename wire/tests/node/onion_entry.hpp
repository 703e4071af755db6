// A bridge persona's onion entry as the address book holds it, reachable through the
// bridge's onion-mapping proxy.
#pragma once

#include <cstddef>

#include "bridge/bridge.hpp"
#include "wire/p2p_wire/address_man.hpp"

namespace tarvenix::wire::node::testing {

inline LocalAddress onion_address(const bridge::Persona& persona, std::size_t id = 77) {
    const AddrV2Entry entry = persona.onion_entry(persona.port());
    return LocalAddress{.address = BitcoinSocketAddr{*AddrV2::from_bip155(entry.network_id, entry.address), entry.port},
                        .last_connected = 0,
                        .state = AddressState::tried(1),
                        .services = persona.options().services,
                        .id = id};
}

}  // namespace tarvenix::wire::node::testing
