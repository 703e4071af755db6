// Script verification in the shape of the Bitcoin kernel library's C interface: a
// transaction, spent scripts and outputs, data precomputed once per transaction, and a
// verify call per input with a consensus flag set.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "bitcoin/transaction.hpp"
#include "script/interpreter.hpp"
#include "script/script_error.hpp"

namespace tarvenix::script {

// The consensus subset of the interpreter's flags, with the interpreter's numbers.
namespace kernel_flags {
inline constexpr std::uint32_t kNone = flags::kNone;
inline constexpr std::uint32_t kP2sh = flags::kP2sh;
inline constexpr std::uint32_t kDerSig = flags::kDerSig;
inline constexpr std::uint32_t kNullDummy = flags::kNullDummy;
inline constexpr std::uint32_t kCheckLockTimeVerify = flags::kCheckLockTimeVerify;
inline constexpr std::uint32_t kCheckSequenceVerify = flags::kCheckSequenceVerify;
inline constexpr std::uint32_t kWitness = flags::kWitness;
inline constexpr std::uint32_t kTaproot = flags::kTaproot;
inline constexpr std::uint32_t kAll =
    kP2sh | kDerSig | kNullDummy | kCheckLockTimeVerify | kCheckSequenceVerify | kWitness | kTaproot;
}  // namespace kernel_flags

enum class VerifyErrorKind {
    TxInputIndex,              // the input index is not below the number of inputs
    InvalidFlags,              // a flag outside kernel_flags::kAll
    InvalidFlagsCombination,   // WITNESS without P2SH
    SpentOutputsRequired,      // TAPROOT without precomputed data holding all spent outputs
    SpentOutputsMismatch,      // not one spent output per input, or data of another transaction
    TransactionDecode,         // the transaction bytes do not decode
    Script,                    // the script is invalid; see script_error
};

struct VerifyError {
    VerifyErrorKind kind;
    ScriptError script_error = ScriptError::Ok;

    // "Script verification failed", "Invalid combination of verification flags", ...
    std::string to_string() const;
    // "Script(EVAL_FALSE)" and the like.
    std::string debug() const;
    friend bool operator==(const VerifyError&, const VerifyError&) = default;
};

class ScriptPubkey {
public:
    static ScriptPubkey from_bytes(ByteSpan bytes) { return ScriptPubkey(Bytes(bytes.begin(), bytes.end())); }
    const Bytes& bytes() const { return bytes_; }

private:
    explicit ScriptPubkey(Bytes b) : bytes_(std::move(b)) {}
    Bytes bytes_;
};

class TransactionOutput {
public:
    TransactionOutput(const ScriptPubkey& script_pubkey, std::int64_t amount)
        : script_pubkey_(script_pubkey), amount_(amount) {}
    const ScriptPubkey& script_pubkey() const { return script_pubkey_; }
    std::int64_t amount() const { return amount_; }

private:
    ScriptPubkey script_pubkey_;
    std::int64_t amount_;
};

class PrecomputedTransactionData;
struct PrecomputedData;

// A transaction decoded from its full (witness) serialization.
class KernelTransaction {
public:
    static Result<KernelTransaction, VerifyError> from_bytes(ByteSpan bytes);
    std::size_t count_inputs() const { return tx_->inputs.size(); }
    const bitcoin::Transaction& transaction() const { return *tx_; }

private:
    friend class PrecomputedTransactionData;
    explicit KernelTransaction(std::shared_ptr<const bitcoin::Transaction> tx) : tx_(std::move(tx)) {}
    std::shared_ptr<const bitcoin::Transaction> tx_;
};

// Signature-hash data shared by all inputs of one transaction; it keeps the transaction alive.
class PrecomputedTransactionData {
public:
    // spent_outputs must hold one output per input (or be empty, which rules out TAPROOT).
    static Result<PrecomputedTransactionData, VerifyError> create(const KernelTransaction& tx,
                                                                  std::span<const TransactionOutput> spent_outputs);
    ~PrecomputedTransactionData();
    PrecomputedTransactionData(PrecomputedTransactionData&&) noexcept;
    PrecomputedTransactionData& operator=(PrecomputedTransactionData&&) noexcept;

private:
    friend Result<void, VerifyError> verify_script(const ScriptPubkey&, std::int64_t, const KernelTransaction&,
                                                   const PrecomputedTransactionData*, std::size_t, std::uint32_t);
    PrecomputedTransactionData(std::shared_ptr<const bitcoin::Transaction> tx, std::unique_ptr<PrecomputedData> data);
    std::shared_ptr<const bitcoin::Transaction> tx_;
    std::unique_ptr<PrecomputedData> data_;
};

// Verifies input `input_index` of `tx` spending an output with `script_pubkey` and
// `amount`. `precomputed` may be null unless TAPROOT is set.
Result<void, VerifyError> verify_script(const ScriptPubkey& script_pubkey, std::int64_t amount,
                                        const KernelTransaction& tx, const PrecomputedTransactionData* precomputed,
                                        std::size_t input_index, std::uint32_t flags);

// Verifies every input of an already decoded transaction against the outputs it spends (one
// per input, in input order), precomputing its signature-hash data once: the checks and
// errors of the calls above, met in the order a caller of them meets them (InvalidFlags,
// SpentOutputsMismatch, InvalidFlagsCombination, then each input's Script), without encoding
// and decoding the transaction again.
Result<void, VerifyError> verify_transaction(const bitcoin::Transaction& tx, std::vector<bitcoin::TxOut> spent_outputs,
                                             std::uint32_t flags);

}  // namespace tarvenix::script
