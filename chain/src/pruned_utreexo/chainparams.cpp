/*
 * Supplies the per-network constants that block validation runs on: activation heights,
 * proof-of-work limits, the genesis block, the assumed-valid block and the starting accumulator.
 * ChainParams::from copies one row of a private table into a ChainParams, and get_validation_flags
 * later reads the stored heights to pick a block's script flags. The assume-valid and accumulator
 * lookups need no ChainParams. Built-in hex that does not parse, or a network without a row, ends
 * the process instead of yielding half-filled parameters.
 */
#include "chain/pruned_utreexo/chainparams.hpp"

#include <array>
#include <cstdlib>
#include <cstdio>

namespace tarvenix::chain {

namespace {

// For constants compiled into the program: a failed parse aborts, so callers have no error to
// handle. Text from a user must not come through here, since a typo would end the process.
bitcoin::uint256 hash_from_hex(std::string_view hex) {
    auto h = bitcoin::uint256::from_hex(hex);
    if (!h) {
        // A string_view need not end in a zero byte, so the length goes along, as the int that
        // %.*s requires.
        std::fprintf(stderr, "built-in block hash does not parse: %.*s\n", static_cast<int>(hex.size()), hex.data());
        std::abort();
    }
    return *h;
}

// A 256-bit limit given as 64 big-endian hexadecimal digits.
bitcoin::ArithU256 limit_from_hex(std::string_view hex) {
    // uint256::from_hex reads the displayed (big-endian) order, which is this order too.
    return bitcoin::ArithU256::from_uint256(hash_from_hex(hex));
}

struct NetworkRow {
    ConsensusParams params;
    std::uint32_t segwit_height;
    std::uint32_t csv_height;
    bool regtest_subsidy;
    bool bip94;
};

// The rows are positional: values land in the fields of ConsensusParams, then NetworkRow, in
// declaration order. Neighbouring heights are plain integers, so two swapped numbers would still
// compile.
NetworkRow network_row(bitcoin::Network network) {
    constexpr std::string_view kMainLimit = "00000000ffff0000000000000000000000000000000000000000000000000000";
    constexpr std::string_view kSignetLimit = "00000377ae000000000000000000000000000000000000000000000000000000";
    constexpr std::string_view kRegtestLimit = "7fffff0000000000000000000000000000000000000000000000000000000000";
    constexpr std::uint32_t kBip16Time = 1333238400;
    // 1209600 / 600 = 2016, the block count in each row but Regtest's, which keeps these two
    // values and has 144 instead.
    constexpr std::uint64_t kSpacing = 600, kTimespan = 1209600;
    using N = bitcoin::Network;
    switch (network) {
        case N::Bitcoin:
            return {{kBip16Time, 227931, 388381, 363725, 1916, 2016, limit_from_hex(kMainLimit), kSpacing, kTimespan,
                     false, false},
                    481824, 419328, false, false};
        case N::Testnet:
            return {{kBip16Time, 21111, 581885, 330776, 1512, 2016, limit_from_hex(kMainLimit), kSpacing, kTimespan,
                     true, false},
                    834624, 770112, false, false};
        case N::Testnet4:
            return {{kBip16Time, 1, 1, 1, 1512, 2016, limit_from_hex(kMainLimit), kSpacing, kTimespan, true, false},
                    1, 1, false, true};
        case N::Signet:
            return {{kBip16Time, 1, 1, 1, 1916, 2016, limit_from_hex(kSignetLimit), kSpacing, kTimespan, false, false},
                    1, 1, false, false};
        case N::Regtest:
            return {{kBip16Time, 100000000, 1351, 1251, 108, 144, limit_from_hex(kRegtestLimit), kSpacing, kTimespan,
                     true, true},
                    0, 1, true, false};
    }
    std::abort();
}

}  // namespace

ChainParams ChainParams::from(bitcoin::Network network) {
    const NetworkRow row = network_row(network);
    ChainParams p;
    // The same three entries serve each network: the key is a block hash, so an entry has no
    // effect on a chain that lacks that block.
    p.exceptions = {
        {hash_from_hex("00000000000002dc756eebf4f49723ed8d30cc28a5f108eb94b1ba88ac4f9c22"), script_flags::NONE},
        {hash_from_hex("0000000000000000000f14c35b2d841e986ab5441de8c585d5ffe55ea1e395ad"),
         script_flags::P2SH | script_flags::WITNESS},
        {hash_from_hex("00000000dd30457c001f4095d208cc1296b0eed002427aa599874af7a432b105"), script_flags::NONE},
    };
    p.params = row.params;
    p.genesis = bitcoin::genesis_block(network);
    p.coinbase_maturity = 100;
    p.segwit_activation_height = row.segwit_height;
    p.csv_activation_height = row.csv_height;
    p.network = network;
    p.regtest_subsidy = row.regtest_subsidy;
    p.enforce_bip94 = row.bip94;
    return p;
}

// An exception replaces the whole set, height-based flags included. Otherwise three flags apply
// from height 0 and the rest join by height: on Bitcoin, block 400000 gets DERSIG and
// CHECKLOCKTIMEVERIFY, but not CHECKSEQUENCEVERIFY (419328) or NULLDUMMY (481824).
std::uint32_t ChainParams::get_validation_flags(std::uint32_t height, const bitcoin::uint256& block_hash) const {
    if (auto it = exceptions.find(block_hash); it != exceptions.end()) return it->second;
    std::uint32_t flags = script_flags::P2SH | script_flags::WITNESS | script_flags::TAPROOT;
    if (height >= params.bip66_height) flags |= script_flags::DERSIG;
    if (height >= segwit_activation_height) flags |= script_flags::NULLDUMMY;
    if (height >= params.bip65_height) flags |= script_flags::CHECKLOCKTIMEVERIFY;
    if (height >= csv_activation_height) flags |= script_flags::CHECKSEQUENCEVERIFY;
    return flags;
}

std::optional<bitcoin::uint256> get_assume_valid(bitcoin::Network network, const AssumeValidArg& arg) {
    // Indexed by the numeric value of the network, so the order must follow the enumerators of
    // bitcoin::Network.
    static constexpr std::array<std::string_view, 5> kBuiltin = {
        "000000000000000000000d9c98eed0d249631c1326408b194321690611bf52b9",
        "000000005cf458fb1f79c8fee78822eead52aee40530a6bbe018cd61f22d6bb1",
        "000000000066d17b237cd1ac323526731084c3eed82caeacd1ec028c6fea7276",
        "00000013de70c4cc657575e55ff9a6acc932729128b9434d31679178f71a1ca1",
        "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206",
    };
    switch (arg.kind) {
        case AssumeValidArg::Kind::Disabled: return std::nullopt;
        case AssumeValidArg::Kind::UserInput: return arg.block_hash;
        case AssumeValidArg::Kind::Hardcoded: return hash_from_hex(kBuiltin[static_cast<std::size_t>(network)]);
    }
    std::abort();
}

std::string NoBuiltinAccumulator::to_string() const {
    return "no built-in assumed accumulator for " + std::string(bitcoin::network_name(network)) + ": only " +
           std::to_string(known_roots) + " of its " + std::to_string(needed_roots) +
           " roots are published; give the accumulator in the configuration";
}

// Bitcoin and Signet lack most of their roots (2 of 15 and 2 of 16 known), so they give an error,
// not a partial accumulator. The others start from the genesis hash with the remaining fields zero
// or empty.
Result<AssumeUtreexoValue, NoBuiltinAccumulator> get_builtin_assume_utreexo(bitcoin::Network network) {
    switch (network) {
        case bitcoin::Network::Bitcoin: return fail(NoBuiltinAccumulator{network, 2, 15});
        case bitcoin::Network::Signet: return fail(NoBuiltinAccumulator{network, 2, 16});
        case bitcoin::Network::Testnet:
        case bitcoin::Network::Testnet4:
        case bitcoin::Network::Regtest:
            return AssumeUtreexoValue{bitcoin::genesis_block(network).hash(), 0, {}, 0};
    }
    std::abort();
}

}  // namespace tarvenix::chain
