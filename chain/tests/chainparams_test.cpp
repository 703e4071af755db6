/*
 * Checks the fixed consensus values of each network, then the functions that derive something from
 * them: script flags, assume-valid hashes, buried heights, seeds and built-in accumulator states.
 * Expected constants are written out here and not read from the code under test, so a changed
 * constant there shows up as a mismatch. The main table drives one loop over the networks, while
 * the later tests probe single heights and block hashes around the boundaries. Flags are tested
 * through two functions that treat the exception blocks differently: one applies them on every
 * network, the other just on the network the block belongs to.
 */
#include <gtest/gtest.h>

#include <set>

#include "bitcoin/merkle.hpp"
#include "chain/extensions/chain_params_ext.hpp"
#include "chain/pruned_utreexo/chainparams.hpp"

namespace tarvenix::chain {
namespace {

using bitcoin::Network;
namespace sf = script_flags;

// The parse result is dereferenced unchecked, so pass nothing but well-formed hash literals; a
// mistyped one has no value to dereference.
bitcoin::uint256 h(std::string_view hex) { return *bitcoin::uint256::from_hex(hex); }

struct Row {
    Network network;
    // Four neighbours of one type filled by position, so a swap still compiles. BIP65 comes before
    // BIP66 although its height is the larger on Bitcoin, 388381 against 363725.
    std::uint32_t bip34, bip65, bip66, window;
    bool min_difficulty, no_retarget;
    std::uint32_t segwit, csv;
    bool regtest_subsidy, bip94;
    std::string_view pow_limit;
    // Blocks of a window that must signal: 1916 of 2016 is about 95 percent, 1512 of 2016 and 108
    // of 144 are 75 percent.
    std::uint32_t threshold;
    std::string_view assume_valid;
};

constexpr std::string_view kMainLimit = "00000000ffff0000000000000000000000000000000000000000000000000000";

const Row kRows[] = {
    {Network::Bitcoin, 227931, 388381, 363725, 2016, false, false, 481824, 419328, false, false, kMainLimit, 1916,
     "000000000000000000000d9c98eed0d249631c1326408b194321690611bf52b9"},
    {Network::Testnet, 21111, 581885, 330776, 2016, true, false, 834624, 770112, false, false, kMainLimit, 1512,
     "000000005cf458fb1f79c8fee78822eead52aee40530a6bbe018cd61f22d6bb1"},
    {Network::Testnet4, 1, 1, 1, 2016, true, false, 1, 1, false, true, kMainLimit, 1512,
     "000000000066d17b237cd1ac323526731084c3eed82caeacd1ec028c6fea7276"},
    {Network::Signet, 1, 1, 1, 2016, false, false, 1, 1, false, false,
     "00000377ae000000000000000000000000000000000000000000000000000000", 1916,
     "00000013de70c4cc657575e55ff9a6acc932729128b9434d31679178f71a1ca1"},
    {Network::Regtest, 100000000, 1351, 1251, 144, true, true, 0, 1, true, false,
     "7fffff0000000000000000000000000000000000000000000000000000000000", 108, ""},
};

TEST(ChainParams, EveryTableValue) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(bitcoin::network_name(row.network));
        const auto p = ChainParams::from(row.network);
        EXPECT_EQ(p.network, row.network);
        EXPECT_EQ(p.params.bip34_height, row.bip34);
        EXPECT_EQ(p.params.bip65_height, row.bip65);
        EXPECT_EQ(p.params.bip66_height, row.bip66);
        EXPECT_EQ(p.params.pow_target_spacing, 600u);
        EXPECT_EQ(p.params.pow_target_timespan, 1209600u);
        EXPECT_EQ(p.params.miner_confirmation_window, row.window);
        EXPECT_EQ(p.params.allow_min_difficulty_blocks, row.min_difficulty);
        EXPECT_EQ(p.params.no_pow_retargeting, row.no_retarget);
        EXPECT_EQ(p.params.pow_limit.to_hex(), row.pow_limit);
        EXPECT_EQ(p.params.bip16_time, 1333238400u);
        EXPECT_EQ(p.params.rule_change_activation_threshold, row.threshold);
        EXPECT_EQ(p.segwit_activation_height, row.segwit);
        EXPECT_EQ(p.csv_activation_height, row.csv);
        EXPECT_EQ(p.regtest_subsidy, row.regtest_subsidy);
        EXPECT_EQ(p.enforce_bip94, row.bip94);
        EXPECT_EQ(p.coinbase_maturity, 100u);
        EXPECT_EQ(p.genesis, bitcoin::genesis_block(row.network));

        // Regtest's built-in assume-valid block is its genesis block.
        const auto expected_av = row.assume_valid.empty() ? bitcoin::genesis_block(row.network).hash()
                                                          : h(row.assume_valid);
        EXPECT_EQ(get_assume_valid(row.network, AssumeValidArg::hardcoded()), expected_av);
        EXPECT_EQ(get_assume_valid(row.network, AssumeValidArg::disabled()), std::nullopt);
        EXPECT_EQ(get_assume_valid(row.network, AssumeValidArg::user_input(h(kMainLimit))), h(kMainLimit));

        const auto buried = buried_deployments_for(p);
        const bool regtest = row.network == Network::Regtest;
        // Buried heights differ from the validation parameters on Regtest: BIP65 is 1351 in the
        // table but 1 here, and likewise for the other two. CSV precedes segwit, the reverse of
        // their order in Row.
        const std::uint32_t heights[] = {regtest ? 1 : row.bip34, regtest ? 1 : row.bip65, regtest ? 1 : row.bip66,
                                         row.csv, row.segwit};
        for (std::size_t i = 0; i < 5; ++i) {
            // The deployment's enum value must equal its array position, so reordering either one
            // fails here.
            EXPECT_EQ(static_cast<std::size_t>(buried[i].first), i);
            EXPECT_EQ(buried[i].second, heights[i]);
        }
    }
}

// The published genesis hashes, against the hash of each network's genesis block: the
// block's transactions must give its merkle root and its header the well-known hash.
TEST(ChainParams, GenesisBlocksHashToThePublishedHashes) {
    const std::pair<Network, std::string_view> published[] = {
        {Network::Bitcoin, "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f"},
        {Network::Testnet, "000000000933ea01ad0ee984209779baaec3ced90fa3f408719526f8d77f4943"},
        {Network::Testnet4, "00000000da84f2bafbbc53dee25a72ae507ff4914b867c565be350b0da8bf043"},
        {Network::Signet, "00000008819873e925422c1ff0f99f7cc9bbb232af63a077a480a3633bee1ef6"},
        {Network::Regtest, "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206"},
    };
    for (const auto& [network, hash] : published) {
        SCOPED_TRACE(bitcoin::network_name(network));
        const auto genesis = ChainParams::from(network).genesis;
        // The block hash covers just the header, so a wrong genesis transaction would slip past
        // the hash check; recomputing the root from the transactions catches it.
        EXPECT_EQ(bitcoin::block_merkle_root(genesis), genesis.header.merkle_root);
        EXPECT_EQ(genesis.hash().to_hex(), hash);
    }
}

TEST(ChainParams, ScriptFlagExceptionsApplyOnEveryNetwork) {
    const std::pair<std::string_view, std::uint32_t> exceptions[] = {
        {"00000000000002dc756eebf4f49723ed8d30cc28a5f108eb94b1ba88ac4f9c22", sf::NONE},
        {"0000000000000000000f14c35b2d841e986ab5441de8c585d5ffe55ea1e395ad", sf::P2SH | sf::WITNESS},
        {"00000000dd30457c001f4095d208cc1296b0eed002427aa599874af7a432b105", sf::NONE},
    };
    for (const Network n : bitcoin::kAllNetworks) {
        const auto p = ChainParams::from(n);
        EXPECT_EQ(p.exceptions.size(), 3u);
        // At height 1,000,000 the height-bound flags are active on each network, yet the result
        // must equal the exception's flags exactly. An exception therefore replaces the flags from
        // the heights and is not merged with them.
        for (const auto& [hash, flags] : exceptions) EXPECT_EQ(p.get_validation_flags(1'000'000, h(hash)), flags);
    }
    EXPECT_EQ(2049u, sf::P2SH | sf::WITNESS);
}

TEST(ChainParams, ValidationFlagsFollowActivationHeights) {
    const auto main = ChainParams::from(Network::Bitcoin);
    const bitcoin::uint256 any;
    const std::uint32_t base = sf::P2SH | sf::WITNESS | sf::TAPROOT;
    EXPECT_EQ(main.get_validation_flags(0, any), base);
    // One block below segwit: NULLDUMMY starts with segwit at 481824, while CHECKSEQUENCEVERIFY
    // has been on since 419328.
    const std::uint32_t before_segwit = main.get_validation_flags(481823, any);
    EXPECT_FALSE(before_segwit & sf::NULLDUMMY);
    EXPECT_TRUE(before_segwit & sf::CHECKSEQUENCEVERIFY);
    EXPECT_EQ(main.get_validation_flags(481824, any),
              base | sf::DERSIG | sf::NULLDUMMY | sf::CHECKLOCKTIMEVERIFY | sf::CHECKSEQUENCEVERIFY);
    // At 363725 BIP66 has just started and BIP65, at 388381, has not, so DERSIG stands alone on
    // top of the base flags.
    EXPECT_EQ(main.get_validation_flags(363725, any), base | sf::DERSIG);
    EXPECT_EQ(main.get_validation_flags(388381, any), base | sf::DERSIG | sf::CHECKLOCKTIMEVERIFY);

    const auto regtest = ChainParams::from(Network::Regtest);
    // Regtest's segwit height is 0, which gives NULLDUMMY from the genesis block on; CSV follows
    // at height 1. DERSIG and CHECKLOCKTIMEVERIFY stay off, as their heights here are the table's
    // 1251 and 1351, not the buried 1.
    EXPECT_EQ(regtest.get_validation_flags(0, any), base | sf::NULLDUMMY);
    EXPECT_EQ(regtest.get_validation_flags(1, any), base | sf::NULLDUMMY | sf::CHECKSEQUENCEVERIFY);
    EXPECT_EQ(131072u, sf::TAPROOT);
}

TEST(ChainParamsExt, ScriptFlagsMatchExceptionsOnTheirOwnNetwork) {
    const auto main = ChainParams::from(Network::Bitcoin);
    const auto test = ChainParams::from(Network::Testnet);
    const std::set<std::string> all = {"P2SH", "WITNESS", "TAPROOT"};
    const auto bip16_block = h("00000000000002dc756eebf4f49723ed8d30cc28a5f108eb94b1ba88ac4f9c22");
    const auto taproot_block = h("0000000000000000000f14c35b2d841e986ab5441de8c585d5ffe55ea1e395ad");
    const auto testnet_block = h("00000000dd30457c001f4095d208cc1296b0eed002427aa599874af7a432b105");
    EXPECT_EQ(get_script_flags(main, bip16_block), std::set<std::string>{});
    EXPECT_EQ(get_script_flags(main, taproot_block), (std::set<std::string>{"P2SH", "WITNESS"}));
    // A Testnet exception asked for on Bitcoin gets the full set, where get_validation_flags would
    // return NONE for the same hash.
    EXPECT_EQ(get_script_flags(main, testnet_block), all);
    EXPECT_EQ(get_script_flags(test, testnet_block), std::set<std::string>{});
    EXPECT_EQ(get_script_flags(test, bip16_block), all);
    EXPECT_EQ(get_script_flags(main, bitcoin::uint256{}), all);
}

TEST(ChainParamsExt, DnsSeedsKeepTheFlagSetsInOrder) {
    // Rows without a fitting public seed are left out: the second UTREEXO row and the sixth
    // compact-filter row on Bitcoin.
    const std::vector<std::uint64_t> flags[] = {
        {4105, 9, 73, 73, 73, 73, 73, 4096},
        {73, 4096, 73, 73, 0},
        {0, 0},
        {4096, 73, 4105},
        {},
    };
    // Row i of the flags belongs to kAllNetworks[i], so the order of that array is part of what
    // the test relies on.
    for (std::size_t i = 0; i < 5; ++i) {
        const auto seeds = get_chain_dns_seeds(ChainParams::from(bitcoin::kAllNetworks[i]));
        std::vector<std::uint64_t> got;
        std::set<std::string_view> hosts;
        for (const auto& s : seeds) {
            got.push_back(s.services);
            EXPECT_FALSE(s.host.empty());
            hosts.insert(s.host);
        }
        EXPECT_EQ(got, flags[i]) << bitcoin::network_name(bitcoin::kAllNetworks[i]);
        // A host listed twice would collapse in the set and leave it smaller than the seed list.
        EXPECT_EQ(hosts.size(), seeds.size());
    }
}

TEST(AssumeUtreexo, BuiltinOnlyWhereEveryRootIsKnown) {
    for (const Network n : {Network::Testnet, Network::Testnet4, Network::Regtest}) {
        auto v = get_builtin_assume_utreexo(n);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->block_hash, bitcoin::genesis_block(n).hash());
        EXPECT_EQ(v->height, 0u);
        EXPECT_TRUE(v->roots.empty());
        EXPECT_EQ(v->leaves, 0u);
    }
    auto main = get_builtin_assume_utreexo(Network::Bitcoin);
    ASSERT_FALSE(main);
    // The error carries the network, the roots that are known and the roots needed, 2 of 15, so a
    // caller can tell why no state is offered.
    EXPECT_EQ(main.error(), (NoBuiltinAccumulator{Network::Bitcoin, 2, 15}));
    EXPECT_NE(main.error().to_string().find("only 2 of its 15 roots"), std::string::npos);
    auto signet = get_builtin_assume_utreexo(Network::Signet);
    ASSERT_FALSE(signet);
    EXPECT_EQ(signet.error(), (NoBuiltinAccumulator{Network::Signet, 2, 16}));
}

}  // namespace
}  // namespace tarvenix::chain
