/*
 * Answers three questions about a network from fixed tables and the fields of ChainParams: which
 * DNS seeds to ask, which script rules a given block is checked under, and from which height five
 * older rules apply. Each function is a lookup that changes nothing, so they can be called in any
 * order and from several threads. Exceptions are keyed by network together with block hash, and
 * the seed tables pair a host name with service bits.
 */
#include "chain/extensions/chain_params_ext.hpp"

#include "common/common.hpp"

namespace tarvenix::chain {

namespace {

namespace sf = common::service_flags;
// The bits are 1 + 8 + 64. Swapping the 64 for the Utreexo bit, 4096, gives the 4105 of the next
// constant.
constexpr std::uint64_t kFiltered = sf::NETWORK | sf::WITNESS | sf::COMPACT_FILTERS;  // 73
constexpr std::uint64_t kUtreexoFiltered = sf::NETWORK | sf::WITNESS | sf::UTREEXO;   // 4105
constexpr std::uint64_t kWitness = sf::NETWORK | sf::WITNESS;                         // 9

// Public seed lists. Rows with the UTREEXO bit name seeds that filter for or return Utreexo
// peers; the others are the reference client's seeds, those known to answer the filtered
// lookups first. Rows for which no public seed fits are left out.
constexpr DnsSeed kBitcoinSeeds[] = {
    {"seed.calvinkim.info.", kUtreexoFiltered},
    {"seed.bitcoin.sipa.be.", kWitness},
    {"seed.mainnet.achownodes.xyz.", kFiltered},
    {"dnsseed.bitcoin.dashjr-list-of-p2p-nodes.us.", kFiltered},
    {"seed.bitcoin.sprovoost.nl.", kFiltered},
    {"dnsseed.emzy.de.", kFiltered},
    {"seed.bitcoin.wiz.biz.", kFiltered},
    {"manualseed.calvinkim.info.", sf::UTREEXO},
};
// A row with 0 names no service bits at all, unlike the filtered rows beside it.
constexpr DnsSeed kTestnetSeeds[] = {
    {"seed.testnet.achownodes.xyz.", kFiltered},
    {"testnetseed.calvinkim.info.", sf::UTREEXO},
    {"testnet-seed.bitcoin.jonasschnelli.ch.", kFiltered},
    {"seed.tbtc.petertodd.net.", kFiltered},
    {"seed.testnet.bitcoin.sprovoost.nl.", 0},
};
constexpr DnsSeed kTestnet4Seeds[] = {
    {"seed.testnet4.bitcoin.sprovoost.nl.", 0},
    {"seed.testnet4.wiz.biz.", 0},
};
constexpr DnsSeed kSignetSeeds[] = {
    {"signetmanualseed.calvinkim.info.", sf::UTREEXO},
    {"seed.signet.achownodes.xyz.", kFiltered},
    {"signetseed.calvinkim.info.", kUtreexoFiltered},
};

// N is deduced from the array, so a table can gain or lose rows without a count to update. A table
// must keep at least one row; a network without seeds returns an empty vector instead, as Regtest
// does.
template <std::size_t N>
std::vector<DnsSeed> seeds(const DnsSeed (&list)[N]) {
    return {std::begin(list), std::end(list)};
}

}  // namespace

std::vector<DnsSeed> get_chain_dns_seeds(const ChainParams& params) {
    switch (params.network) {
        case bitcoin::Network::Bitcoin: return seeds(kBitcoinSeeds);
        case bitcoin::Network::Testnet: return seeds(kTestnetSeeds);
        case bitcoin::Network::Testnet4: return seeds(kTestnet4Seeds);
        case bitcoin::Network::Signet: return seeds(kSignetSeeds);
        case bitcoin::Network::Regtest: return {};
    }
    // Reached only by a value outside the listed networks. With no default label above, a compiler
    // can warn when a new network is not handled.
    return {};
}

// A block outside the table gets all three flags whatever its height, so no activation height is
// consulted. An empty set means that none of the three applies to that block.
std::set<std::string> get_script_flags(const ChainParams& params, const bitcoin::uint256& block_hash) {
    struct Exception {
        bitcoin::Network network;
        std::string_view hash;
        std::set<std::string> flags;
    };
    // Built once, on the first call. An entry counts only on its own network.
    static const Exception kExceptions[] = {
        {bitcoin::Network::Bitcoin, "00000000000002dc756eebf4f49723ed8d30cc28a5f108eb94b1ba88ac4f9c22", {}},
        {bitcoin::Network::Bitcoin, "0000000000000000000f14c35b2d841e986ab5441de8c585d5ffe55ea1e395ad",
         {"P2SH", "WITNESS"}},
        {bitcoin::Network::Testnet, "00000000dd30457c001f4095d208cc1296b0eed002427aa599874af7a432b105", {}},
    };
    // The table holds hashes as text with the leading zeros first, so the comparison depends on
    // to_hex giving that byte order in lower case.
    const std::string shown = block_hash.to_hex();
    for (const auto& e : kExceptions)
        if (e.network == params.network && e.hash == shown) return e.flags;
    return {"P2SH", "WITNESS", "TAPROOT"};
}

// Regtest puts the first three at height 1 whatever the parameters say, while Csv and Segwit come
// from the parameters on every network.
std::array<std::pair<BuriedDeployment, std::uint32_t>, 5> buried_deployments_for(const ChainParams& params) {
    const bool regtest = params.network == bitcoin::Network::Regtest;
    return {{
        {BuriedDeployment::Bip34, regtest ? 1u : params.params.bip34_height},
        {BuriedDeployment::Bip65, regtest ? 1u : params.params.bip65_height},
        {BuriedDeployment::Bip66, regtest ? 1u : params.params.bip66_height},
        {BuriedDeployment::Csv, params.csv_activation_height},
        {BuriedDeployment::Segwit, params.segwit_activation_height},
    }};
}

}  // namespace tarvenix::chain
