// The reference interpreter corpus: every row with its flags and expected error.
#include <gtest/gtest.h>
#include <secp256k1_extrakeys.h>

#include "asm_parser.hpp"
#include "base/testing/vectors.hpp"
#include "bitcoin/hash.hpp"
#include "bitcoin/secp256k1_context.hpp"
#include "script/kernel.hpp"
#include "test_util.hpp"

namespace tarvenix::script::testing {
namespace {

using bitcoin::Transaction;
using nlohmann::json;

// The x-only point with unknown discrete logarithm that BIP341 suggests for script-only outputs.
constexpr const char* kNumsH = "50929b74c1a04954b78b4b6035e97a5e078a5a0f28ec96d547bfee9ace803ac0";

// The signatures in the corpus were made for exactly this transaction shape. Its txid goes into
// the spending transaction, so changing any field, even the two zeros in script_sig, would break
// the rows with real signatures.
Transaction crediting_tx(const Bytes& script_pubkey, bitcoin::Amount value) {
    Transaction tx;
    tx.version = 1;
    tx.inputs.resize(1);
    tx.inputs[0].prevout.vout = bitcoin::OutPoint::kNullIndex;
    tx.inputs[0].script_sig = bitcoin::Script{bitcoin::OP_0, bitcoin::OP_0};
    tx.outputs.push_back(bitcoin::TxOut{value, bitcoin::Script(script_pubkey)});
    return tx;
}

// Spends output 0 of credit and passes its full value to an empty script. The signatures commit to
// this layout too, so it is as fixed as the crediting transaction.
Transaction spending_tx(const Bytes& script_sig, const bitcoin::Witness& witness, const Transaction& credit) {
    Transaction tx;
    tx.version = 1;
    tx.inputs.resize(1);
    tx.inputs[0].prevout = bitcoin::OutPoint{credit.txid(), 0};
    tx.inputs[0].script_sig = bitcoin::Script(script_sig);
    tx.inputs[0].witness = witness;
    tx.outputs.push_back(bitcoin::TxOut{credit.outputs[0].value, bitcoin::Script()});
    return tx;
}

// One-leaf taproot tree under NUMS_H: the control block and the output key.
struct SingleLeafTree {
    Bytes control;
    Bytes output_key;
};

// The leaf hash covers the leaf version, the script length and the script. With only one leaf it
// is also the Merkle root, so it goes straight into the tweak together with the internal key. The
// control block is then 33 bytes, one version byte and the internal key, with no Merkle path.
SingleLeafTree build_single_leaf(const Bytes& leaf_script) {
    const Bytes internal = hex_or_die(kNumsH);
    bitcoin::Sha256 leaf = bitcoin::tagged_hasher("TapLeaf");
    // 0xc0 is the tapscript leaf version. Its lowest bit is zero, which leaves room for the parity
    // bit added below.
    const std::uint8_t version = 0xc0;
    leaf.write(ByteSpan(&version, 1));
    bitcoin::ByteWriter len;
    // The length is written in compact form: a script of 300 bytes is preceded by fd 2c 01.
    len.compact_size(leaf_script.size());
    leaf.write(len.data());
    leaf.write(leaf_script);
    const auto leaf_hash = leaf.finalize();
    bitcoin::Sha256 tweak = bitcoin::tagged_hasher("TapTweak");
    tweak.write(internal);
    tweak.write(leaf_hash);
    const auto t = tweak.finalize();

    const secp256k1_context* ctx = bitcoin::secp_context();
    secp256k1_xonly_pubkey xonly;
    EXPECT_TRUE(secp256k1_xonly_pubkey_parse(ctx, &xonly, internal.data()));
    secp256k1_pubkey tweaked;
    // Adds t times the generator to the internal key. The result is a full point, which is reduced
    // to its x coordinate next.
    EXPECT_TRUE(secp256k1_xonly_pubkey_tweak_add(ctx, &tweaked, &xonly, t.data()));
    secp256k1_xonly_pubkey out;
    int parity = 0;
    // The x-only key loses the sign of Y, so the parity has to be kept for the control block,
    // where the verifier needs it to check the tweak.
    EXPECT_TRUE(secp256k1_xonly_pubkey_from_pubkey(ctx, &out, &parity, &tweaked));
    SingleLeafTree tree;
    tree.output_key.resize(32);
    secp256k1_xonly_pubkey_serialize(ctx, tree.output_key.data(), &out);
    // An odd Y turns 0xc0 into 0xc1.
    tree.control.push_back(static_cast<std::uint8_t>(version | parity));
    tree.control.insert(tree.control.end(), internal.begin(), internal.end());
    return tree;
}

// No row is skipped, policy rows included: the interpreter implements the corpus's
// policy-only flags internally, so every row runs with exactly its own flags.
TEST(ScriptTests, EveryCorpusRowGivesItsExpectedResult) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "script_tests.json");
    const json rows = json::parse(text);
    int checked = 0, through_kernel = 0;
    // A row is an optional witness array followed by script_sig, script_pubkey, flags and the
    // expected error. Any fields after these are ignored.
    for (const auto& row : rows) {
        if (row.size() == 1) continue;  // comments
        const std::string row_text = row.dump();
        // Index of script_sig in the row. It becomes 1 when a witness array comes first.
        std::size_t pos = 0;
        bitcoin::Witness witness;
        bitcoin::Amount value = 0;
        std::optional<SingleLeafTree> tree;
        if (row[0].is_array()) {
            const auto& w = row[0];
            // The last element of the array is the amount and not a witness item, so the loop
            // stops one short of it.
            for (std::size_t i = 0; i + 1 < w.size(); ++i) {
                const std::string item = w[i].get<std::string>();
                // The text after the eight characters of the marker is a script in the notation of
                // parse_asm. Items without a marker are plain hex.
                if (item.starts_with("#SCRIPT#")) {
                    auto s = parse_asm(item.substr(8));
                    ASSERT_TRUE(s) << row_text;
                    witness.push_back(*s);
                } else if (item == "#CONTROLBLOCK#") {
                    // The control block commits to the script directly before it, so that item
                    // must already be in the witness. The tree is kept because the output key is
                    // needed for script_pubkey.
                    ASSERT_FALSE(witness.empty()) << row_text;
                    tree = build_single_leaf(witness.back());
                    witness.push_back(tree->control);
                } else {
                    auto b = from_hex(item);
                    ASSERT_TRUE(b) << row_text;
                    witness.push_back(*b);
                }
            }
            value = amount_from_json(w.back());
            pos = 1;
        }
        ASSERT_GE(row.size(), pos + 4) << row_text;
        const auto script_sig = parse_asm(row[pos].get<std::string>());
        const std::string spk_text = row[pos + 1].get<std::string>();
        std::optional<Bytes> script_pubkey;
        // The output key is known only after the witness has been read, so this script is put
        // together by hand: OP_1, a push of 32 bytes and the key, 34 bytes in all.
        if (spk_text == "0x51 0x20 #TAPROOTOUTPUT#") {
            ASSERT_TRUE(tree) << row_text;
            script_pubkey = Bytes{bitcoin::OP_1, 0x20};
            script_pubkey->insert(script_pubkey->end(), tree->output_key.begin(), tree->output_key.end());
        } else {
            script_pubkey = parse_asm(spk_text);
        }
        auto f = parse_flags(row[pos + 2].get<std::string>());
        const auto expected = error_from_name(row[pos + 3].get<std::string>());
        // An unknown opcode, flag or error name stops the test here. All four values are
        // dereferenced from now on.
        ASSERT_TRUE(script_sig && script_pubkey && f && expected) << row_text;
        // CLEANSTACK is only defined together with P2SH and WITNESS.
        if (*f & flags::kCleanStack) *f |= flags::kP2sh | flags::kWitness;

        // The crediting transaction has to be complete first, since the spending one refers to its
        // txid.
        const Transaction credit = crediting_tx(*script_pubkey, value);
        const Transaction spend = spending_tx(*script_sig, witness, credit);
        const PrecomputedData data(spend, {credit.outputs[0]});
        const TransactionSignatureChecker checker(spend, 0, value, data);
        const ScriptError got = verify_script(*script_sig, *script_pubkey, witness, *f, checker);
        EXPECT_EQ(name(got), name(*expected)) << row_text;
        ++checked;

        // Rows with consensus flags only run through the kernel-shaped API as well; the API
        // rejects policy-only flags, so the other rows cannot.
        if ((*f & ~kernel_flags::kAll) == 0) {
            auto ktx = KernelTransaction::from_bytes(spend.serialize());
            ASSERT_TRUE(ktx) << row_text;
            const TransactionOutput spent(ScriptPubkey::from_bytes(*script_pubkey), value);
            auto pre = PrecomputedTransactionData::create(*ktx, std::span(&spent, 1));
            ASSERT_TRUE(pre) << row_text;
            const auto r = script::verify_script(spent.script_pubkey(), value, *ktx, &*pre, 0, *f);
            // A success carries no error to name, so it is written as "OK", the name of
            // ScriptError::Ok.
            EXPECT_EQ(r ? "OK" : name(r.error().script_error), name(*expected)) << row_text;
            ++through_kernel;
        }

        // Soft-fork safety: dropping a flag from a passing case keeps it passing, adding one
        // to a failing case keeps it failing.
        const bool expect_ok = *expected == ScriptError::Ok;
        // Tries one flag bit at a time, from the lowest up to the highest defined one. With flags
        // 0b101 on a passing row, bit 0b100 gives 0b001. Where the bit is already clear, or
        // already set on a failing row, the same flags simply run again.
        for (std::uint32_t bit = 1; bit <= flags::kDiscourageUpgradablePubkeyType; bit <<= 1) {
            const std::uint32_t g = expect_ok ? (*f & ~bit) : (*f | bit);
            // The second half is non-zero when P2SH or WITNESS is absent. Such sets, and WITNESS
            // without P2SH on the next line, are not valid combinations and say nothing about soft
            // forks.
            if ((g & flags::kCleanStack) && (~g & (flags::kP2sh | flags::kWitness))) continue;
            if ((g & flags::kWitness) && !(g & flags::kP2sh)) continue;
            // Only success or failure is compared, because another flag may make the script fail
            // earlier with a different error.
            EXPECT_EQ(verify_script(*script_sig, *script_pubkey, witness, g, checker) == ScriptError::Ok, expect_ok)
                << "flags " << g << ": " << row_text;
        }
    }
    // Both totals are exact, so a row that silently drops out of either path fails the test. They
    // have to be updated together with the corpus.
    EXPECT_EQ(checked, 1212);
    EXPECT_EQ(through_kernel, 234);
}

}  // namespace
}  // namespace tarvenix::script::testing
