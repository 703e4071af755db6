// Errors of the chain state and its store. Each has a fixed display text (`to_string`) and a
// debugging form (`debug`): the member name, then a payload in parentheses or named fields in
// braces. The store's error lives here too, so that the store and the chain state can both
// name it without including each other.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "accumulator/stump.hpp"
#include "bitcoin/transaction.hpp"
#include "bitcoin/uint256.hpp"
#include "chain/pruned_utreexo/udata.hpp"

namespace tarvenix::chain {

// Why a block's rules failed.
class BlockValidationErrors {
public:
    enum class Kind : std::uint8_t {
        BlockDoesntExtendTip, InvalidCoinbase, UtxoNotFound, ScriptValidationError, NullPrevOut,
        EmptyInputs, EmptyOutputs, ScriptError, BlockTooBig, TooManySigops, TooManyCoins, NotEnoughPow,
        BadDiffBits, BadVersion, BadMerkleRoot, BadWitnessCommitment, NotEnoughMoney, FirstTxIsNotCoinbase,
        BadCoinbaseOutValue, EmptyBlock, BlockExtendsAnOrphanChain, BadBip34, InvalidUtreexoProof,
        CoinbaseNotMatured, NonFinalTransaction, UnspendableUTXO, BIP94TimeWarp, DuplicateInput,
        BadRelativeLockTime,
        // The header's time is not after the median time past of its 11 predecessors.
        BlockTimeTooOld,
        // The header's time is more than two hours ahead of the local clock. Refused for now,
        // not invalid: the sender is not at fault, and the header may be taken later.
        BlockTimeTooNew,
    };

    // A kind without payload; aborts for InvalidCoinbase, UtxoNotFound and ScriptValidationError.
    BlockValidationErrors(Kind kind);
    static BlockValidationErrors invalid_coinbase(std::string text);
    static BlockValidationErrors utxo_not_found(const bitcoin::OutPoint& outpoint);
    static BlockValidationErrors script_validation_error(std::string text);

    Kind kind() const { return kind_; }
    const std::string& text() const;              // InvalidCoinbase, ScriptValidationError
    const bitcoin::OutPoint& outpoint() const;    // UtxoNotFound

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const BlockValidationErrors&, const BlockValidationErrors&) = default;

private:
    using Payload = std::variant<std::monostate, std::string, bitcoin::OutPoint>;
    BlockValidationErrors(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

// "OutPoint { txid: <hex>, vout: 1 }"
std::string debug(const bitcoin::OutPoint& outpoint);

struct TransactionError {
    bitcoin::uint256 txid;
    BlockValidationErrors error;

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const TransactionError&, const TransactionError&) = default;
};

// The signature script of an input could not be split into instructions.
enum class ScriptParseError : std::uint8_t { EarlyEndOfScript };

// Why a leaf could not be rebuilt from its compact data.
struct LeafErrorKind {
    enum class Kind : std::uint8_t { EmptyStack, InvalidInstruction, NotPushBytes, GenesisCreationHeight };
    Kind kind = Kind::EmptyStack;
    ScriptParseError parse_error = ScriptParseError::EarlyEndOfScript;  // InvalidInstruction only

    std::string debug() const;
    friend bool operator==(const LeafErrorKind&, const LeafErrorKind&) = default;
};

struct UtreexoLeafError {
    LeafErrorKind kind;
    bitcoin::uint256 txid;
    CompactLeafData leaf;
    std::size_t vin = 0;

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const UtreexoLeafError&, const UtreexoLeafError&) = default;
};

// The flat chain store's error.
class ChainstoreError {
public:
    enum class Kind : std::uint8_t {
        HeaderNotFound, OversizedAccumulator, CorruptedDatabase, InvalidValidationIndex, FullIndex, Other,
    };

    ChainstoreError(Kind kind) : kind_(kind) {}
    static ChainstoreError other(std::string text) { return ChainstoreError(Kind::Other, std::move(text)); }
    // An input/output failure, as Other with the failure's text.
    static ChainstoreError io(const std::error_code& ec, std::string_view what);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }  // Other

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const ChainstoreError&, const ChainstoreError&) = default;

private:
    ChainstoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// The largest serialized accumulator the store keeps.
inline constexpr std::size_t kMaxAccumulatorSize = 2056;

enum class BlockchainOverflow : std::uint8_t { ChainWorkOverflow };

class BlockchainError {
public:
    enum class Kind : std::uint8_t {
        BlockNotPresent, OrphanOrInvalidBlock, BlockValidation, TransactionError, InvalidUtreexoProof,
        AccumulatorError, UtreexoLeaf, Database, ChainNotInitialized, InvalidTip, BadValidationIndex,
        OperationOverflow,
    };

    // A kind without payload; aborts for the kinds that carry one.
    BlockchainError(Kind kind);
    BlockchainError(BlockValidationErrors e) : kind_(Kind::BlockValidation), payload_(std::move(e)) {}
    BlockchainError(TransactionError e) : kind_(Kind::TransactionError), payload_(std::move(e)) {}
    BlockchainError(accumulator::StumpError e) : kind_(Kind::AccumulatorError), payload_(std::move(e)) {}
    BlockchainError(UtreexoLeafError e) : kind_(Kind::UtreexoLeaf), payload_(std::move(e)) {}
    // The only conversion of a store error: it reaches callers as Database.
    BlockchainError(ChainstoreError e) : kind_(Kind::Database), payload_(std::move(e)) {}
    BlockchainError(BlockchainOverflow o) : kind_(Kind::OperationOverflow), payload_(o) {}
    static BlockchainError invalid_tip(std::string text) {
        return BlockchainError(Kind::InvalidTip, Payload(std::move(text)));
    }

    Kind kind() const { return kind_; }
    const BlockValidationErrors& validation() const;
    const TransactionError& transaction() const;
    const accumulator::StumpError& stump() const;
    const UtreexoLeafError& leaf() const;
    const ChainstoreError& database() const;
    const std::string& tip_text() const;

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const BlockchainError&, const BlockchainError&) = default;

private:
    using Payload = std::variant<std::monostate, BlockValidationErrors, TransactionError, accumulator::StumpError,
                                 UtreexoLeafError, ChainstoreError, std::string, BlockchainOverflow>;
    BlockchainError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    template <class T>
    const T& get() const;

    Kind kind_;
    Payload payload_;
};

}  // namespace tarvenix::chain
