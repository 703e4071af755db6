// Consensus parameters of the five networks and the built-in presets the daemon chooses from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "accumulator/node_hash.hpp"
#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/network.hpp"
#include "bitcoin/uint256.hpp"
#include "script/kernel.hpp"

namespace tarvenix::chain {

// Script-verification flags under the names the chain rules use; the numbers are the kernel's.
namespace script_flags {
inline constexpr std::uint32_t NONE = script::kernel_flags::kNone;
inline constexpr std::uint32_t P2SH = script::kernel_flags::kP2sh;
inline constexpr std::uint32_t DERSIG = script::kernel_flags::kDerSig;
inline constexpr std::uint32_t NULLDUMMY = script::kernel_flags::kNullDummy;
inline constexpr std::uint32_t CHECKLOCKTIMEVERIFY = script::kernel_flags::kCheckLockTimeVerify;
inline constexpr std::uint32_t CHECKSEQUENCEVERIFY = script::kernel_flags::kCheckSequenceVerify;
inline constexpr std::uint32_t WITNESS = script::kernel_flags::kWitness;
inline constexpr std::uint32_t TAPROOT = script::kernel_flags::kTaproot;
}  // namespace script_flags

// The proof-of-work and soft-fork parameters of a network, as the Bitcoin library keeps them.
struct ConsensusParams {
    std::uint32_t bip16_time = 0;
    std::uint32_t bip34_height = 0;
    std::uint32_t bip65_height = 0;
    std::uint32_t bip66_height = 0;
    std::uint32_t rule_change_activation_threshold = 0;
    std::uint32_t miner_confirmation_window = 0;
    bitcoin::ArithU256 pow_limit;
    std::uint64_t pow_target_spacing = 0;   // seconds
    std::uint64_t pow_target_timespan = 0;  // seconds
    bool allow_min_difficulty_blocks = false;
    bool no_pow_retargeting = false;

    friend bool operator==(const ConsensusParams&, const ConsensusParams&) = default;
};

struct ChainParams {
    // Blocks whose scripts are checked with fixed flags, whatever their height.
    std::unordered_map<bitcoin::uint256, std::uint32_t, bitcoin::Uint256Hasher> exceptions;
    ConsensusParams params;
    bitcoin::Block genesis;
    std::uint32_t coinbase_maturity = 100;
    std::uint32_t segwit_activation_height = 0;
    std::uint32_t csv_activation_height = 0;
    bitcoin::Network network = bitcoin::Network::Bitcoin;
    // Regtest halves the subsidy every 150 blocks instead of every 210,000.
    bool regtest_subsidy = false;
    // Testnet4's timestamp rules (BIP94).
    bool enforce_bip94 = false;

    static ChainParams from(bitcoin::Network network);

    // Script flags for the block at `height` with hash `block_hash`.
    std::uint32_t get_validation_flags(std::uint32_t height, const bitcoin::uint256& block_hash) const;
};

// The daemon's assume-valid choice.
struct AssumeValidArg {
    enum class Kind : std::uint8_t { Disabled, Hardcoded, UserInput };
    Kind kind = Kind::Hardcoded;
    bitcoin::uint256 block_hash;  // UserInput only

    static AssumeValidArg disabled() { return {Kind::Disabled, {}}; }
    static AssumeValidArg hardcoded() { return {Kind::Hardcoded, {}}; }
    static AssumeValidArg user_input(const bitcoin::uint256& hash) { return {Kind::UserInput, hash}; }
    friend bool operator==(const AssumeValidArg&, const AssumeValidArg&) = default;
};

// The block below which scripts are not verified, if any.
std::optional<bitcoin::uint256> get_assume_valid(bitcoin::Network network, const AssumeValidArg& arg);

// An accumulator state taken on trust at a block.
struct AssumeUtreexoValue {
    bitcoin::uint256 block_hash;
    std::uint32_t height = 0;
    std::vector<accumulator::BitcoinNodeHash> roots;  // largest tree first
    std::uint64_t leaves = 0;

    friend bool operator==(const AssumeUtreexoValue&, const AssumeUtreexoValue&) = default;
};

// Why a network has no built-in assumed accumulator.
struct NoBuiltinAccumulator {
    bitcoin::Network network = bitcoin::Network::Bitcoin;
    std::size_t known_roots = 0;
    std::size_t needed_roots = 0;

    std::string to_string() const;
    friend bool operator==(const NoBuiltinAccumulator&, const NoBuiltinAccumulator&) = default;
};

// The built-in assumed accumulator. Bitcoin and Signet have none: only part of their roots are
// published, and made-up roots would make nonexistent coins provable.
Result<AssumeUtreexoValue, NoBuiltinAccumulator> get_builtin_assume_utreexo(bitcoin::Network network);

}  // namespace tarvenix::chain
