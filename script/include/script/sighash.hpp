// Signature hashes: the legacy form (with its SIGHASH_SINGLE quirk), BIP143 for witness
// version 0 and BIP341/342 for taproot, with the per-transaction parts computed once.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bitcoin/hash.hpp"
#include "bitcoin/transaction.hpp"
#include "bitcoin/uint256.hpp"

namespace tarvenix::script {

enum class SigVersion { Base, WitnessV0, Taproot, Tapscript };

inline constexpr std::uint8_t kSighashDefault = 0x00;  // taproot only: ALL without a hash-type byte
inline constexpr std::uint8_t kSighashAll = 0x01;
inline constexpr std::uint8_t kSighashNone = 0x02;
inline constexpr std::uint8_t kSighashSingle = 0x03;
inline constexpr std::uint8_t kSighashAnyoneCanPay = 0x80;

// Hashes over the whole transaction that every input's signature hash shares.
struct PrecomputedData {
    PrecomputedData() = default;
    // spent_outputs is empty or holds one output per input (taproot hashes need them).
    // Only the hash families that the transaction's witness spends can use are computed,
    // unless `force` asks for all (to hash a transaction before it is signed).
    PrecomputedData(const bitcoin::Transaction& tx, std::vector<bitcoin::TxOut> spent_outputs, bool force = false);

    std::vector<bitcoin::TxOut> spent_outputs;
    bool spent_outputs_ready = false;
    bool bip143_ready = false;
    bool bip341_ready = false;
    // Single SHA-256 over the serialized fields (BIP341); BIP143 hashes them once more.
    bitcoin::Digest32 prevouts_single{}, sequences_single{}, outputs_single{};
    bitcoin::Digest32 amounts_single{}, scripts_single{};
    bitcoin::Digest32 hash_prevouts{}, hash_sequence{}, hash_outputs{};
};

// State of one script execution that the taproot signature hash commits to.
struct ExecutionData {
    bool annex_present = false;
    bitcoin::Digest32 annex_hash{};
    bitcoin::Digest32 tapleaf_hash{};
    std::uint32_t codeseparator_pos = 0xffffffff;
    std::int64_t validation_weight_left = 0;
    std::optional<bitcoin::Digest32> output_hash;  // SIGHASH_SINGLE output, computed on first use
};

// Legacy signature hash. script_code has OP_CODESEPARATORs removed here; signatures have
// already been removed by the caller. An input index past the inputs, or SIGHASH_SINGLE
// without a matching output, gives the value 1.
bitcoin::uint256 legacy_signature_hash(ByteSpan script_code, const bitcoin::Transaction& tx, std::size_t input,
                                       std::int32_t hash_type);

// BIP143; cache may be null (the hashes are then computed here).
bitcoin::uint256 segwit_v0_signature_hash(ByteSpan script_code, const bitcoin::Transaction& tx, std::size_t input,
                                          std::int32_t hash_type, bitcoin::Amount amount,
                                          const PrecomputedData* cache);

// BIP341 (sigversion Taproot) or BIP342 (Tapscript). nullopt for an undefined hash type,
// SIGHASH_SINGLE without a matching output, or missing spent outputs.
std::optional<bitcoin::uint256> taproot_signature_hash(ExecutionData& exec, const bitcoin::Transaction& tx,
                                                       std::size_t input, std::uint8_t hash_type,
                                                       SigVersion sigversion, const PrecomputedData& cache);

}  // namespace tarvenix::script
