/*
 * Pins the exact texts of three error families: block validation, the chain store, and the
 * blockchain error that wraps both along with transaction, accumulator, leaf and overflow errors.
 * Each test builds errors from a bare kind, a factory or a lower-level error, then compares
 * to_string(), the readable sentence, or debug(), a constructor-like form such as FullIndex or
 * Other("x"). Wrapping errors put their own prefix before the inner text, so rewording a
 * lower-level error also changes the expectations for the wrapper. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include "chain/pruned_utreexo/error.hpp"

namespace tarvenix::chain {
namespace {

using BK = BlockValidationErrors::Kind;
using CK = BlockchainError::Kind;
using SK = ChainstoreError::Kind;

TEST(BlockValidationErrors, EveryDisplayAndDebugText) {
    // Only kinds that a bare enumerator describes fully belong here; errors carrying a message or
    // an outpoint are built through factories further down. The string_views point at literals, so
    // nothing in the table can dangle.
    const std::pair<BK, std::string_view> plain[] = {
        {BK::BlockDoesntExtendTip, "This block doesn't build directly on the tip"},
        {BK::NullPrevOut, "This transaction has a null PrevOut but it's not coinbase"},
        {BK::EmptyInputs, "This transaction has no inputs"},
        {BK::EmptyOutputs, "This transaction has no outputs"},
        {BK::ScriptError, "Script does not follow size requirements of 2>= and <=520"},
        {BK::BlockTooBig, "Block too big"},
        {BK::TooManySigops, "Block has too many signature operations"},
        {BK::TooManyCoins, "Moving more coins that exists"},
        {BK::NotEnoughPow, "This block doesn't have enough proof-of-work"},
        {BK::BadDiffBits, "The header's nBits differ from the required difficulty"},
        {BK::BadVersion, "The header's version is too old for its height"},
        {BK::BadMerkleRoot, "Wrong merkle root"},
        {BK::BadWitnessCommitment, "Wrong witness commitment"},
        {BK::NotEnoughMoney, "A transaction spends more than it should"},
        {BK::FirstTxIsNotCoinbase, "The first transaction in a block isn't a coinbase"},
        {BK::BadCoinbaseOutValue, "Coinbase claims more bitcoins than it should"},
        {BK::EmptyBlock, "This block is empty (doesn't have a coinbase tx)"},
        {BK::BlockExtendsAnOrphanChain, "This block extends a chain we don't have the ancestors"},
        {BK::BadBip34, "BIP34 commitment mismatch"},
        {BK::InvalidUtreexoProof, "Invalid proof"},
        {BK::CoinbaseNotMatured, "Coinbase not matured yet"},
        {BK::NonFinalTransaction, "Block contains a non-final transaction"},
        {BK::UnspendableUTXO,
         "Attempts to spend unspendable UTXO that was overwritten by the historical BIP30 violation"},
        {BK::BIP94TimeWarp, "BIP94 time warp detected"},
        {BK::DuplicateInput, "This transaction has duplicate inputs"},
        {BK::BadRelativeLockTime, "Input's relative lock-time (BIP68) has not matured yet"},
    };
    for (const auto& [kind, text] : plain) EXPECT_EQ(BlockValidationErrors(kind).to_string(), text);
    // Fixes the numeric value as well as the name: a kind inserted ahead of this one under
    // implicit numbering would shift it and fail here.
    EXPECT_EQ(static_cast<int>(BK::BadRelativeLockTime), 28);
    EXPECT_EQ(BlockValidationErrors(BK::BIP94TimeWarp).debug(), "BIP94TimeWarp");

    // The message is quoted in both forms, but the lead-in differs: a sentence prefix for display,
    // the kind's name with parentheses for debug.
    const auto coinbase = BlockValidationErrors::invalid_coinbase("Coinbase must have 1 input");
    EXPECT_EQ(coinbase.to_string(), "Invalid coinbase: \"Coinbase must have 1 input\"");
    EXPECT_EQ(coinbase.debug(), "InvalidCoinbase(\"Coinbase must have 1 input\")");

    // Unlike the coinbase case, the display text is the message alone, with neither prefix nor
    // quotes.
    const auto script = BlockValidationErrors::script_validation_error("Script failed an OP_EQUALVERIFY operation");
    EXPECT_EQ(script.to_string(), "Script failed an OP_EQUALVERIFY operation");

    // 62 zeros plus "ab" give the 64 hex digits of a 32-byte id. Because the value is not
    // symmetric, printing the bytes in the opposite order would move "ab" to the front and fail
    // the comparisons.
    bitcoin::OutPoint op{*bitcoin::uint256::from_hex(std::string(62, '0') + "ab"), 3};
    const auto missing = BlockValidationErrors::utxo_not_found(op);
    EXPECT_EQ(missing.to_string(), "Utxo referenced by OutPoint { txid: " + std::string(62, '0') + "ab, vout: 3 } not found");
    EXPECT_EQ(missing.debug(), "UtxoNotFound(OutPoint { txid: " + std::string(62, '0') + "ab, vout: 3 })");
    const BlockValidationErrors copy = missing;
    EXPECT_EQ(copy, missing);
}

TEST(ChainstoreError, DisplayAndDebug) {
    // The bare kinds rely on an implicit conversion to ChainstoreError; making that constructor
    // explicit would stop this table from compiling.
    const std::pair<ChainstoreError, std::string_view> cases[] = {
        {SK::HeaderNotFound, "the requested block header was not found"},
        {SK::OversizedAccumulator, "accumulator exceeds the maximum size of 2056 bytes"},
        {SK::CorruptedDatabase, "the database is corrupted"},
        {SK::InvalidValidationIndex, "validation index has no known height; can be remedied by a full reindex"},
        {SK::FullIndex, "the chainstore is full; no new entries can be saved"},
        {ChainstoreError::other("disk on fire"), "other error: disk on fire"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
    EXPECT_EQ(ChainstoreError(SK::FullIndex).debug(), "FullIndex");
    EXPECT_EQ(ChainstoreError::other("x").debug(), "Other(\"x\")");
    // An I/O failure has no kind of its own: it becomes Other, with the text built as context,
    // colon, system message. The full-disk tests of the flat store recognise ENOSPC by this same
    // kind and message.
    const auto io = ChainstoreError::io(std::make_error_code(std::errc::no_space_on_device), "write headers.bin");
    EXPECT_EQ(io.kind(), SK::Other);
    // The expected message comes from the same error code, since its wording belongs to the
    // platform's C++ library.
    EXPECT_EQ(io.text(), "write headers.bin: " + std::make_error_code(std::errc::no_space_on_device).message());
}

TEST(BlockchainError, DisplayTexts) {
    const bitcoin::uint256 txid = *bitcoin::uint256::from_hex(std::string(63, '0') + "1");
    // The expected texts are std::string, not string_view, because one is concatenated at run time
    // and a view of that temporary would dangle. CK::InvalidUtreexoProof is distinct from the BK
    // kind of the same name and has a different text. The accumulator entry embeds its inner error
    // in debug style, while the validation, transaction and store entries embed the readable
    // sentence.
    const std::pair<BlockchainError, std::string> cases[] = {
        {CK::BlockNotPresent, "The block is not present in the ChainState"},
        {CK::OrphanOrInvalidBlock, "The block was orphaned or is invalid"},
        {BlockValidationErrors(BK::BadBip34), "Failed to validate the block: BIP34 commitment mismatch"},
        {TransactionError{txid, BK::EmptyInputs},
         "The block contains invalid transaction(s): Transaction " + txid.to_hex() +
             " is invalid: This transaction has no inputs"},
        {CK::InvalidUtreexoProof, "The Utreexo proof for this block is invalid"},
        {accumulator::StumpError::invalid_proof(accumulator::ProofError::missing_sibling(5)),
         "Error whilst interacting with the accumulator: InvalidProof(MissingSibling(5))"},
        {ChainstoreError(SK::FullIndex),
         "Error whilst interacting with the the ChainState: the chainstore is full; no new entries can be saved"},
        {CK::ChainNotInitialized, "The ChainState is not initialized"},
        {BlockchainError::invalid_tip("Couldn't find a fork point"),
         "The ChainState's tip is invalid: Couldn't find a fork point"},
        {CK::BadValidationIndex, "The ChainState's validation index is invalid"},
        {BlockchainOverflow::ChainWorkOverflow, "A ChainState operation overflowed"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

TEST(BlockchainError, LeafErrorTextAndDebugForms) {
    const bitcoin::uint256 txid = *bitcoin::uint256::from_hex(std::string(63, '0') + "2");
    // The cause comes first, then the txid, the leaf data (header code 10, amount 5000, script
    // type) and the input index 1, which the text prints after the txid as ":1".
    const UtreexoLeafError leaf{{LeafErrorKind::Kind::NotPushBytes},
                                txid,
                                {10, 5000, SpkType::of(SpkType::Kind::PubKeyHash)},
                                1};
    const BlockchainError e(leaf);
    // The display text mixes styles: readable prefixes around the leaf data and the cause, both
    // printed in debug form.
    EXPECT_EQ(e.to_string(),
              "Failed to reconstruct a scriptpubkey from Compact Leaf Data: failed to reconstruct leaf "
              "CompactLeafData { header_code: 10, amount: 5000, spk_ty: PubKeyHash } for TxIn " +
                  txid.to_hex() + ":1: NotPushBytes");
    // No detail is given here, so the EarlyEndOfScript in the output is the default one.
    EXPECT_EQ(LeafErrorKind{LeafErrorKind::Kind::InvalidInstruction}.debug(), "InvalidInstruction(EarlyEndOfScript)");
    // A script type of Other carries the script itself, printed as bare hex: bytes 0x6a, 0x01
    // become 6a01. PubKeyHash above prints only its name.
    EXPECT_EQ(CompactLeafData({2, 1, SpkType::other(bitcoin::Script{0x6a, 0x01})}).debug(),
              "CompactLeafData { header_code: 2, amount: 1, spk_ty: Other(6a01) }");

    // The outer debug name is the wrapper's kind, not the wrapped type's name: a ChainstoreError
    // shows as Database, a BlockchainOverflow as OperationOverflow.
    EXPECT_EQ(BlockchainError(BlockValidationErrors(BK::BadBip34)).debug(), "BlockValidation(BadBip34)");
    EXPECT_EQ(BlockchainError(ChainstoreError(SK::FullIndex)).debug(), "Database(FullIndex)");
    EXPECT_EQ(BlockchainError(accumulator::StumpError::roots_mismatch()).debug(), "AccumulatorError(RootsMismatch)");
    EXPECT_EQ(BlockchainError::invalid_tip("t").debug(), "InvalidTip(\"t\")");
    EXPECT_EQ(BlockchainError(BlockchainOverflow::ChainWorkOverflow).debug(), "OperationOverflow(ChainWorkOverflow)");
    EXPECT_EQ(BlockchainError(CK::ChainNotInitialized).debug(), "ChainNotInitialized");
    // TransactionError appears twice, once as the wrapper's kind and once as the wrapped struct,
    // whose inner error is given by name rather than by its sentence.
    EXPECT_EQ(BlockchainError(TransactionError{txid, BK::EmptyInputs}).debug(),
              "TransactionError(TransactionError { txid: " + txid.to_hex() + ", error: EmptyInputs })");
}

}  // namespace
}  // namespace tarvenix::chain
