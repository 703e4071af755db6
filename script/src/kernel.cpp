/*
 * Checks transaction inputs against the outputs they spend and reports trouble as a VerifyError.
 * There are two ways in: verify_script takes one input of a parsed KernelTransaction, with
 * precomputed data if the caller has it, while verify_transaction goes through the inputs of a
 * transaction and builds that data itself. Both vet flags and arguments first and then hand over
 * to verify_input, which runs the interpreter. Precomputed data is bound to its transaction by
 * sharing the same object, so it has to be created from the KernelTransaction that is verified
 * later, or from one sharing that object.
 */
#include "script/kernel.hpp"

#include "script/sighash.hpp"

namespace tarvenix::script {

// The published value of the interface's flag set.
static_assert(kernel_flags::kAll == 0x20e15);

// The script_error field plays no part in this text; debug() is the one that shows it.
std::string VerifyError::to_string() const {
    switch (kind) {
        case VerifyErrorKind::TxInputIndex: return "Input index out of range";
        case VerifyErrorKind::InvalidFlags: return "Invalid verification flags";
        case VerifyErrorKind::InvalidFlagsCombination: return "Invalid combination of verification flags";
        case VerifyErrorKind::SpentOutputsRequired: return "Spent outputs required for verification";
        case VerifyErrorKind::SpentOutputsMismatch: return "Spent outputs do not match the transaction inputs";
        case VerifyErrorKind::TransactionDecode: return "Failed to create transaction from bytes";
        case VerifyErrorKind::Script: return "Script verification failed";
    }
    return "Script verification failed";
}

std::string VerifyError::debug() const {
    switch (kind) {
        case VerifyErrorKind::TxInputIndex: return "TxInputIndex";
        case VerifyErrorKind::InvalidFlags: return "InvalidFlags";
        case VerifyErrorKind::InvalidFlagsCombination: return "InvalidFlagsCombination";
        case VerifyErrorKind::SpentOutputsRequired: return "SpentOutputsRequired";
        case VerifyErrorKind::SpentOutputsMismatch: return "SpentOutputsMismatch";
        case VerifyErrorKind::TransactionDecode: return "TransactionDecode";
        case VerifyErrorKind::Script: return "Script(" + std::string(name(script_error)) + ")";
    }
    return "Script";
}

namespace {

// Witness rules need the P2SH flag as well: kWitness alone is bad, kP2sh alone or both together
// pass.
bool bad_combination(std::uint32_t f) { return (f & kernel_flags::kWitness) && !(f & kernel_flags::kP2sh); }

// One input, once the flags and the precomputed data have been checked.
Result<void, VerifyError> verify_input(const bitcoin::Transaction& t, const PrecomputedData& data,
                                       ByteSpan script_pubkey, std::int64_t amount, std::size_t input_index,
                                       std::uint32_t f) {
    const TransactionSignatureChecker checker(t, input_index, amount, data);
    // The index is used unchecked, so callers must have made sure that input_index <
    // t.inputs.size().
    const auto& in = t.inputs[input_index];
    const ScriptError e = script::verify_script(in.script_sig.span(), script_pubkey, in.witness, f, checker);
    // The interpreter's code travels along in script_error, since kind is Script for every failure
    // that comes from here.
    if (e != ScriptError::Ok) return fail(VerifyError{VerifyErrorKind::Script, e});
    return {};
}

}  // namespace

Result<KernelTransaction, VerifyError> KernelTransaction::from_bytes(ByteSpan bytes) {
    auto tx = bitcoin::decode_transaction(bytes);
    if (!tx) return fail(VerifyError{VerifyErrorKind::TransactionDecode});
    // Shared and const, so that precomputed data can hold the very same object and verify_script
    // can compare addresses.
    return KernelTransaction(std::make_shared<const bitcoin::Transaction>(std::move(*tx)));
}

PrecomputedTransactionData::PrecomputedTransactionData(std::shared_ptr<const bitcoin::Transaction> tx,
                                                       std::unique_ptr<PrecomputedData> data)
    : tx_(std::move(tx)), data_(std::move(data)) {}
// Destroying the unique_ptr needs PrecomputedData as a complete type, which this file has through
// sighash.hpp.
PrecomputedTransactionData::~PrecomputedTransactionData() = default;
PrecomputedTransactionData::PrecomputedTransactionData(PrecomputedTransactionData&&) noexcept = default;
PrecomputedTransactionData& PrecomputedTransactionData::operator=(PrecomputedTransactionData&&) noexcept = default;

Result<PrecomputedTransactionData, VerifyError> PrecomputedTransactionData::create(
    const KernelTransaction& tx, std::span<const TransactionOutput> spent_outputs) {
    // An empty list is accepted and stands for unknown outputs; verify_script then refuses the
    // data once kTaproot is set. Otherwise there must be one output per input: 2 outputs for 3
    // inputs fail.
    if (!spent_outputs.empty() && spent_outputs.size() != tx.count_inputs())
        return fail(VerifyError{VerifyErrorKind::SpentOutputsMismatch});
    std::vector<bitcoin::TxOut> outs;
    outs.reserve(spent_outputs.size());
    for (const auto& o : spent_outputs)
        outs.push_back(bitcoin::TxOut{o.amount(), bitcoin::Script(o.script_pubkey().bytes())});
    return PrecomputedTransactionData(tx.tx_, std::make_unique<PrecomputedData>(tx.transaction(), std::move(outs)));
}

Result<void, VerifyError> verify_script(const ScriptPubkey& script_pubkey, std::int64_t amount,
                                        const KernelTransaction& tx, const PrecomputedTransactionData* precomputed,
                                        std::size_t input_index, std::uint32_t f) {
    if ((f & ~kernel_flags::kAll) != 0) return fail(VerifyError{VerifyErrorKind::InvalidFlags});
    if (bad_combination(f)) return fail(VerifyError{VerifyErrorKind::InvalidFlagsCombination});
    const bitcoin::Transaction& t = tx.transaction();
    // Compares addresses, not contents: data made from a second parse of the same bytes is refused
    // too.
    if (precomputed != nullptr && precomputed->tx_.get() != &t)
        return fail(VerifyError{VerifyErrorKind::SpentOutputsMismatch});
    // Taproot hashes commit to the spent amounts and scripts, so data created from an empty list
    // is not enough here.
    if ((f & kernel_flags::kTaproot) && (precomputed == nullptr || !precomputed->data_->spent_outputs_ready))
        return fail(VerifyError{VerifyErrorKind::SpentOutputsRequired});
    if (input_index >= t.inputs.size()) return fail(VerifyError{VerifyErrorKind::TxInputIndex});

    // Without precomputed data the version 0 hashes are computed per signature.
    const PrecomputedData no_data;
    const PrecomputedData& data = precomputed != nullptr ? *precomputed->data_ : no_data;
    return verify_input(t, data, script_pubkey.bytes(), amount, input_index, f);
}

Result<void, VerifyError> verify_transaction(const bitcoin::Transaction& tx, std::vector<bitcoin::TxOut> spent_outputs,
                                             std::uint32_t flags) {
    if ((flags & ~kernel_flags::kAll) != 0) return fail(VerifyError{VerifyErrorKind::InvalidFlags});
    // Stricter than create(): an empty list passes only if the transaction has no inputs.
    if (spent_outputs.size() != tx.inputs.size()) return fail(VerifyError{VerifyErrorKind::SpentOutputsMismatch});
    if (tx.inputs.empty()) return {};
    if (bad_combination(flags)) return fail(VerifyError{VerifyErrorKind::InvalidFlagsCombination});
    // The argument is moved from here on, so the loop reads the outputs back through data. The
    // size check above guarantees an entry for each input.
    const PrecomputedData data(tx, std::move(spent_outputs));
    for (std::size_t i = 0; i < tx.inputs.size(); ++i) {
        const bitcoin::TxOut& spent = data.spent_outputs[i];
        TVX_TRY_VOID(verify_input(tx, data, spent.script_pubkey.span(), spent.value, i, flags));
    }
    return {};
}

}  // namespace tarvenix::script
