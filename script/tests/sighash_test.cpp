// Signature hashes against the published vectors: the legacy hash (sighash.json) and the
// BIP341 key-path hashes of the wallet vectors, whose signatures must then verify.
#include <gtest/gtest.h>

#include "base/testing/vectors.hpp"
#include "test_util.hpp"

namespace tarvenix::script::testing {
namespace {

using nlohmann::json;

// A row holds the transaction, the script, the input index, the hash type and the expected hash.
TEST(Sighash, LegacyHashesMatchTheCorpus) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "sighash.json");
    int checked = 0;
    for (const auto& row : json::parse(text)) {
        if (row.size() == 1) continue;  // header
        const std::string row_text = row.dump();
        auto tx = bitcoin::decode_transaction(hex_or_die(row[0].get<std::string>()));
        ASSERT_TRUE(tx.has_value()) << row_text;
        const Bytes script = hex_or_die(row[1].get<std::string>());
        const auto input = row[2].get<std::size_t>();
        // The corpus writes hash types as signed 32-bit numbers. The legacy hash takes in all four
        // bytes and not just the low one, so the value must not be cut down to a byte.
        const auto hash_type = static_cast<std::int32_t>(row[3].get<std::int64_t>());
        const auto hash = legacy_signature_hash(script, *tx, input, hash_type);
        EXPECT_EQ(hash.to_hex(), row[4].get<std::string>()) << row_text;
        ++checked;
    }
    EXPECT_EQ(checked, 500);
}

TEST(Sighash, TaprootKeyPathHashesAndSignaturesMatchBip341) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "bip341_wallet_vectors.json");
    const json doc = json::parse(text);
    int checked = 0;
    for (const auto& group : doc["keyPathSpending"]) {
        auto tx = bitcoin::decode_transaction(hex_or_die(group["given"]["rawUnsignedTx"].get<std::string>()));
        ASSERT_TRUE(tx.has_value());
        std::vector<bitcoin::TxOut> spent;
        for (const auto& u : group["given"]["utxosSpent"])
            spent.push_back(bitcoin::TxOut{u["amountSats"].get<bitcoin::Amount>(),
                                           bitcoin::Script(hex_or_die(u["scriptPubKey"].get<std::string>()))});
        // The transaction is still unsigned and has no witness that would show a taproot spend, so
        // the hashes are forced. The signed copy below does without that.
        const PrecomputedData data(*tx, spent, /*force=*/true);
        ASSERT_TRUE(data.bip341_ready);
        const auto& mid = group["intermediary"];
        // These five hashes go into the signature hashes. Checking them first shows which part is
        // wrong when a final hash differs.
        EXPECT_EQ(to_hex(data.amounts_single), mid["hashAmounts"].get<std::string>());
        EXPECT_EQ(to_hex(data.outputs_single), mid["hashOutputs"].get<std::string>());
        EXPECT_EQ(to_hex(data.prevouts_single), mid["hashPrevouts"].get<std::string>());
        EXPECT_EQ(to_hex(data.scripts_single), mid["hashScriptPubkeys"].get<std::string>());
        EXPECT_EQ(to_hex(data.sequences_single), mid["hashSequences"].get<std::string>());

        for (const auto& spend : group["inputSpending"]) {
            const auto index = spend["given"]["txinIndex"].get<std::size_t>();
            const auto hash_type = spend["given"]["hashType"].get<std::uint8_t>();
            ExecutionData exec;
            const auto hash = taproot_signature_hash(exec, *tx, index, hash_type, SigVersion::Taproot, data);
            ASSERT_TRUE(hash.has_value());
            EXPECT_EQ(to_hex(hash->bytes), spend["intermediary"]["sigHash"].get<std::string>());

            // The expected witness is a valid key-path spend of that output.
            bitcoin::Transaction signed_tx = *tx;
            for (const auto& item : spend["expected"]["witness"])
                signed_tx.inputs[index].witness.push_back(hex_or_die(item.get<std::string>()));
            // Built again from the signed copy, so that the checker and its data describe the same
            // transaction.
            const PrecomputedData signed_data(signed_tx, spent);
            const TransactionSignatureChecker checker(signed_tx, index, spent[index].value, signed_data);
            const std::uint32_t f = flags::kP2sh | flags::kWitness | flags::kTaproot;
            // The script_sig argument is empty because a native witness program allows nothing
            // there.
            EXPECT_EQ(name(verify_script({}, spent[index].script_pubkey.span(), signed_tx.inputs[index].witness, f,
                                         checker)),
                      "OK");
            // The same signature for another input does not verify.
            const TransactionSignatureChecker other(signed_tx, index == 0 ? 1 : 0, spent[index].value, signed_data);
            EXPECT_NE(verify_script({}, spent[index].script_pubkey.span(), signed_tx.inputs[index].witness, f, other),
                      ScriptError::Ok);
            ++checked;
        }
    }
    // Counts the signed inputs over all groups, so an empty or renamed list cannot pass unnoticed.
    EXPECT_EQ(checked, 7);
}

TEST(Sighash, TaprootRejectsUndefinedHashTypesAndSingleWithoutOutput) {
    bitcoin::Transaction tx;
    tx.inputs.resize(2);
    // Makes the two inputs spend different outputs, as both would otherwise have the same prevout.
    tx.inputs[1].prevout.vout = 1;
    tx.inputs[0].witness = {Bytes(64)};
    tx.outputs.push_back(bitcoin::TxOut{1, bitcoin::Script{bitcoin::OP_1}});
    // 34 bytes that start with 0x51, which is OP_1. The second byte is not the 0x20 of a real key
    // push, yet the data must become ready for this output without being forced.
    const bitcoin::TxOut taproot_out{5, bitcoin::Script(Bytes(34, 0x51))};
    const PrecomputedData data(tx, {taproot_out, taproot_out});
    ASSERT_TRUE(data.bip341_ready);
    ExecutionData exec;
    // BIP341 defines 0x00 to 0x03 and 0x81 to 0x83. Here 0x80 is ANYONECANPAY without a base type,
    // and 0x84 has the undefined base type 4.
    for (int t : {0x04, 0x80, 0x84, 0xff}) {
        EXPECT_FALSE(taproot_signature_hash(exec, tx, 0, static_cast<std::uint8_t>(t), SigVersion::Taproot, data))
            << t;
    }
    // SINGLE pairs an input with the output of the same index. With one output, input 0 can be
    // hashed and input 1 cannot. The legacy hash would return the number one in that case, but
    // taproot has to fail.
    EXPECT_TRUE(taproot_signature_hash(exec, tx, 0, kSighashSingle, SigVersion::Taproot, data));
    EXPECT_FALSE(taproot_signature_hash(exec, tx, 1, kSighashSingle, SigVersion::Taproot, data));
    // Without spent outputs nothing can be hashed.
    const PrecomputedData no_outputs(tx, {});
    // The default hash type is valid, so this refusal can only come from the absent outputs.
    EXPECT_FALSE(taproot_signature_hash(exec, tx, 0, kSighashDefault, SigVersion::Taproot, no_outputs));
}

}  // namespace
}  // namespace tarvenix::script::testing
