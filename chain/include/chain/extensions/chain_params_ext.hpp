// Operations on ChainParams used by the peer layer and the JSON-RPC server.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/pruned_utreexo/chainparams.hpp"

namespace tarvenix::chain {

// A DNS seed and the service-filtered lookups it answers (NETWORK, WITNESS,
// COMPACT_FILTERS and UTREEXO bits).
struct DnsSeed {
    std::string_view host;
    std::uint64_t services = 0;
    friend bool operator==(const DnsSeed&, const DnsSeed&) = default;
};

std::vector<DnsSeed> get_chain_dns_seeds(const ChainParams& params);

// Names of the script flags that apply to the block regardless of height, on the
// parameters' own network.
std::set<std::string> get_script_flags(const ChainParams& params, const bitcoin::uint256& block_hash);

enum class BuriedDeployment : std::uint8_t { Bip34 = 0, Bip65 = 1, Bip66 = 2, Csv = 3, Segwit = 4 };

std::array<std::pair<BuriedDeployment, std::uint32_t>, 5> buried_deployments_for(const ChainParams& params);

}  // namespace tarvenix::chain
