// The five networks: names, message start bytes and genesis blocks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bitcoin/block.hpp"

namespace tarvenix::bitcoin {

// Every per-network table is indexed in this order.
enum class Network : std::uint8_t { Bitcoin = 0, Testnet = 1, Testnet4 = 2, Signet = 3, Regtest = 4 };

inline constexpr std::array<Network, 5> kAllNetworks = {Network::Bitcoin, Network::Testnet, Network::Testnet4,
                                                        Network::Signet, Network::Regtest};

// "bitcoin", "testnet", "testnet4", "signet", "regtest".
std::string_view network_name(Network n);
std::optional<Network> network_from_name(std::string_view name);

// The four bytes that start every P2P message (the default signet for Signet).
std::array<std::uint8_t, 4> message_start(Network n);

const Block& genesis_block(Network n);

}  // namespace tarvenix::bitcoin
