/*
 * Renders block-validation, transaction, leaf, storage and chain errors as text, and guards the
 * pairing of an error's kind with its payload. to_string() builds a sentence for messages, while
 * debug() builds the variant name with its payload in brackets or braces. An outer error calls the
 * same form on the error it wraps, so a chain error's text grows inward through the transaction to
 * the validation rule that failed. Constructing a payload-carrying kind without its payload, or
 * asking for a payload that isn't held, ends the process.
 */
#include "chain/pruned_utreexo/error.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/debug_format.hpp"

namespace tarvenix::chain {

namespace {

// Being noreturn, it lets the accessors go straight on to std::get after their check. It aborts
// instead of throwing, so callers cannot catch a misuse and carry on.
[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "chain error misuse: %s\n", what);
    std::abort();
}

using BK = BlockValidationErrors::Kind;

// debug() reads name and to_string() reads display. Both point at string literals, so they stay
// valid for the whole run.
struct ValidationText {
    const char* name;
    const char* display;
};

// Indexed by the numeric value of Kind, so rows must follow the enumerators' order: the row at
// index 2 has to be UtxoNotFound's. A new kind needs its row at the same position and a larger
// array size. With too few rows the last ones would hold null pointers and still compile. A
// display ending in a space is a prefix that to_string() completes.
constexpr std::array<ValidationText, 31> kValidation = {{
    {"BlockDoesntExtendTip", "This block doesn't build directly on the tip"},
    {"InvalidCoinbase", "Invalid coinbase: "},
    {"UtxoNotFound", "Utxo referenced by "},
    {"ScriptValidationError", ""},
    {"NullPrevOut", "This transaction has a null PrevOut but it's not coinbase"},
    {"EmptyInputs", "This transaction has no inputs"},
    {"EmptyOutputs", "This transaction has no outputs"},
    {"ScriptError", "Script does not follow size requirements of 2>= and <=520"},
    {"BlockTooBig", "Block too big"},
    {"TooManySigops", "Block has too many signature operations"},
    {"TooManyCoins", "Moving more coins that exists"},
    {"NotEnoughPow", "This block doesn't have enough proof-of-work"},
    {"BadDiffBits", "The header's nBits differ from the required difficulty"},
    {"BadVersion", "The header's version is too old for its height"},
    {"BadMerkleRoot", "Wrong merkle root"},
    {"BadWitnessCommitment", "Wrong witness commitment"},
    {"NotEnoughMoney", "A transaction spends more than it should"},
    {"FirstTxIsNotCoinbase", "The first transaction in a block isn't a coinbase"},
    {"BadCoinbaseOutValue", "Coinbase claims more bitcoins than it should"},
    {"EmptyBlock", "This block is empty (doesn't have a coinbase tx)"},
    {"BlockExtendsAnOrphanChain", "This block extends a chain we don't have the ancestors"},
    {"BadBip34", "BIP34 commitment mismatch"},
    {"InvalidUtreexoProof", "Invalid proof"},
    {"CoinbaseNotMatured", "Coinbase not matured yet"},
    {"NonFinalTransaction", "Block contains a non-final transaction"},
    {"UnspendableUTXO", "Attempts to spend unspendable UTXO that was overwritten by the historical BIP30 violation"},
    {"BIP94TimeWarp", "BIP94 time warp detected"},
    {"DuplicateInput", "This transaction has duplicate inputs"},
    {"BadRelativeLockTime", "Input's relative lock-time (BIP68) has not matured yet"},
    {"BlockTimeTooOld", "The block's timestamp is not after the median time past of its predecessors"},
    {"BlockTimeTooNew", "The block's timestamp is too far in the future"},
}};

// UtxoNotFound also has a payload, but an OutPoint and not text, so callers test for it
// separately.
bool carries_text(BK k) { return k == BK::InvalidCoinbase || k == BK::ScriptValidationError; }

}  // namespace

// Accepts just the kinds that stand alone. The factories below pass kind and payload together and
// so don't come through this check.
BlockValidationErrors::BlockValidationErrors(Kind kind) : kind_(kind) {
    if (carries_text(kind) || kind == Kind::UtxoNotFound) misuse("validation error kind needs its payload");
}

BlockValidationErrors BlockValidationErrors::invalid_coinbase(std::string text) {
    return {Kind::InvalidCoinbase, Payload(std::move(text))};
}
BlockValidationErrors BlockValidationErrors::utxo_not_found(const bitcoin::OutPoint& outpoint) {
    return {Kind::UtxoNotFound, Payload(outpoint)};
}
BlockValidationErrors BlockValidationErrors::script_validation_error(std::string text) {
    return {Kind::ScriptValidationError, Payload(std::move(text))};
}

// Tests which alternative is held, not the kind, so it serves both text kinds. The reference
// points into this error and must not outlive it.
const std::string& BlockValidationErrors::text() const {
    if (!std::holds_alternative<std::string>(payload_)) misuse("validation error has no text");
    return std::get<std::string>(payload_);
}
const bitcoin::OutPoint& BlockValidationErrors::outpoint() const {
    if (!std::holds_alternative<bitcoin::OutPoint>(payload_)) misuse("validation error has no outpoint");
    return std::get<bitcoin::OutPoint>(payload_);
}

// The text accessors are called only under the kinds that own them, because a mismatch aborts. For
// vout 0, UtxoNotFound gives "Utxo referenced by OutPoint { txid: ..., vout: 0 } not found".
std::string BlockValidationErrors::to_string() const {
    const auto& entry = kValidation[static_cast<std::size_t>(kind_)];
    switch (kind_) {
        case Kind::InvalidCoinbase: return entry.display + common::debug_quoted(text());
        // The chain:: qualifier is needed: inside the class a plain debug would find the member,
        // which takes no arguments.
        case Kind::UtxoNotFound: return entry.display + chain::debug(outpoint()) + " not found";
        // The payload is the entire message here, which is why this kind's display is empty in the
        // table.
        case Kind::ScriptValidationError: return text();
        default: return entry.display;
    }
}

std::string BlockValidationErrors::debug() const {
    std::string name = kValidation[static_cast<std::size_t>(kind_)].name;
    if (carries_text(kind_)) return name + "(" + common::debug_quoted(text()) + ")";
    if (kind_ == Kind::UtxoNotFound) return name + "(" + chain::debug(outpoint()) + ")";
    return name;
}

std::string debug(const bitcoin::OutPoint& outpoint) {
    return "OutPoint { txid: " + outpoint.txid.to_hex() + ", vout: " + std::to_string(outpoint.vout) + " }";
}

std::string TransactionError::to_string() const {
    return "Transaction " + txid.to_hex() + " is invalid: " + error.to_string();
}
std::string TransactionError::debug() const {
    return "TransactionError { txid: " + txid.to_hex() + ", error: " + error.debug() + " }";
}

std::string LeafErrorKind::debug() const {
    switch (kind) {
        case Kind::EmptyStack: return "EmptyStack";
        // The inner reason is fixed text, since the kind is the only thing this switch looks at.
        case Kind::InvalidInstruction: return "InvalidInstruction(EarlyEndOfScript)";
        case Kind::NotPushBytes: return "NotPushBytes";
        case Kind::GenesisCreationHeight: return "GenesisCreationHeight";
    }
    // Reached only if kind holds a value that is no enumerator. Leaving out a default label lets
    // compilers warn when a new enumerator has no case.
    return "";
}

// The number after the txid is the input's index, not an output's: vin 2 with an empty stack ends
// in ":2: EmptyStack".
std::string UtreexoLeafError::to_string() const {
    return "failed to reconstruct leaf " + leaf.debug() + " for TxIn " + txid.to_hex() + ":" + std::to_string(vin) +
           ": " + kind.debug();
}
std::string UtreexoLeafError::debug() const {
    return "UtreexoLeafError { kind: " + kind.debug() + ", txid: " + txid.to_hex() + ", leaf: " + leaf.debug() +
           ", vin: " + std::to_string(vin) + " }";
}

// Keeps the code's message but not its number, so a caller cannot branch on the system error
// afterwards. What was attempted comes first, as in "open x: No such file or directory".
ChainstoreError ChainstoreError::io(const std::error_code& ec, std::string_view what) {
    return other(std::string(what) + ": " + ec.message());
}

std::string ChainstoreError::to_string() const {
    switch (kind_) {
        case Kind::HeaderNotFound: return "the requested block header was not found";
        case Kind::OversizedAccumulator:
            // Built from the same constant that save_roots_for_block checks against, so the
            // message follows a change of the limit.
            return "accumulator exceeds the maximum size of " + std::to_string(kMaxAccumulatorSize) + " bytes";
        case Kind::CorruptedDatabase: return "the database is corrupted";
        case Kind::InvalidValidationIndex:
            return "validation index has no known height; can be remedied by a full reindex";
        case Kind::FullIndex: return "the chainstore is full; no new entries can be saved";
        case Kind::Other: return "other error: " + text_;
    }
    return "";
}

std::string ChainstoreError::debug() const {
    // Also indexed by the kind's value, so the order must match the enumerators, with "Other" at
    // index 5.
    static constexpr std::array<const char*, 6> kNames = {
        "HeaderNotFound", "OversizedAccumulator", "CorruptedDatabase", "InvalidValidationIndex", "FullIndex", "Other"};
    std::string name = kNames[static_cast<std::size_t>(kind_)];
    if (kind_ == Kind::Other) return name + "(" + common::debug_quoted(text_) + ")";
    return name;
}

namespace {

using CK = BlockchainError::Kind;

// Same rule as the validation table: position equals the enumerator's value. debug() appends the
// payload to these names.
constexpr std::array<const char*, 12> kChainNames = {
    "BlockNotPresent", "OrphanOrInvalidBlock", "BlockValidation", "TransactionError", "InvalidUtreexoProof",
    "AccumulatorError", "UtreexoLeaf", "Database", "ChainNotInitialized", "InvalidTip", "BadValidationIndex",
    "OperationOverflow",
};

// A new kind falls into the default and counts as having no payload. If it does carry one, list it
// here, or the one-argument constructor will accept it bare and the abort comes later, when its
// accessor runs.
bool needs_payload(CK k) {
    switch (k) {
        case CK::BlockValidation:
        case CK::TransactionError:
        case CK::AccumulatorError:
        case CK::UtreexoLeaf:
        case CK::Database:
        case CK::InvalidTip:
        case CK::OperationOverflow: return true;
        default: return false;
    }
}

}  // namespace

BlockchainError::BlockchainError(Kind kind) : kind_(kind) {
    if (needs_payload(kind)) misuse("chain error kind needs its payload");
}

// Shared check behind the typed accessors below. T must occur exactly once among the variant's
// alternatives, or this doesn't compile.
template <class T>
const T& BlockchainError::get() const {
    if (!std::holds_alternative<T>(payload_)) misuse("chain error has no such payload");
    return std::get<T>(payload_);
}

const BlockValidationErrors& BlockchainError::validation() const { return get<BlockValidationErrors>(); }
const TransactionError& BlockchainError::transaction() const { return get<TransactionError>(); }
const accumulator::StumpError& BlockchainError::stump() const { return get<accumulator::StumpError>(); }
const UtreexoLeafError& BlockchainError::leaf() const { return get<UtreexoLeafError>(); }
const ChainstoreError& BlockchainError::database() const { return get<ChainstoreError>(); }
const std::string& BlockchainError::tip_text() const { return get<std::string>(); }

// Each payload case adds a prefix and hands over to the wrapped error. A transaction without
// inputs reads "The block contains invalid transaction(s): Transaction <txid> is invalid: This
// transaction has no inputs".
std::string BlockchainError::to_string() const {
    switch (kind_) {
        case Kind::BlockNotPresent: return "The block is not present in the ChainState";
        case Kind::OrphanOrInvalidBlock: return "The block was orphaned or is invalid";
        case Kind::BlockValidation: return "Failed to validate the block: " + validation().to_string();
        case Kind::TransactionError: return "The block contains invalid transaction(s): " + transaction().to_string();
        case Kind::InvalidUtreexoProof: return "The Utreexo proof for this block is invalid";
        case Kind::AccumulatorError:
            // The accumulator's error appears in its debug form even in this message.
            return "Error whilst interacting with the accumulator: " + accumulator::debug(stump());
        case Kind::UtreexoLeaf:
            return "Failed to reconstruct a scriptpubkey from Compact Leaf Data: " + leaf().to_string();
        case Kind::Database: return "Error whilst interacting with the the ChainState: " + database().to_string();
        case Kind::ChainNotInitialized: return "The ChainState is not initialized";
        case Kind::InvalidTip: return "The ChainState's tip is invalid: " + tip_text();
        case Kind::BadValidationIndex: return "The ChainState's validation index is invalid";
        case Kind::OperationOverflow: return "A ChainState operation overflowed";
    }
    return "";
}

std::string BlockchainError::debug() const {
    std::string name = kChainNames[static_cast<std::size_t>(kind_)];
    switch (kind_) {
        case Kind::BlockValidation: return name + "(" + validation().debug() + ")";
        case Kind::TransactionError: return name + "(" + transaction().debug() + ")";
        case Kind::AccumulatorError: return name + "(" + accumulator::debug(stump()) + ")";
        case Kind::UtreexoLeaf: return name + "(" + leaf().debug() + ")";
        case Kind::Database: return name + "(" + database().debug() + ")";
        case Kind::InvalidTip: return name + "(" + common::debug_quoted(tip_text()) + ")";
        // The inner name is a literal and the payload isn't read, so telling several overflow
        // causes apart would need a change here.
        case Kind::OperationOverflow: return name + "(ChainWorkOverflow)";
        // Kinds without a payload print their bare name. A new kind with one would also land here
        // and silently lose its details.
        default: return name;
    }
}

}  // namespace tarvenix::chain
