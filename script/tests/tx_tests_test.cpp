// The reference transaction corpora: tx_valid.json lists the flags each transaction is
// valid without, tx_invalid.json the flags under which it fails (or BADTX when it fails
// the context-free transaction checks). Through the interpreter every row runs, none is
// skipped: it implements the policy-only flags some rows name.
#include <gtest/gtest.h>

#include "asm_parser.hpp"
#include "base/testing/vectors.hpp"
#include "signing.hpp"
#include "test_util.hpp"

namespace tarvenix::script::testing {
namespace {

using bitcoin::Transaction;
using nlohmann::json;

constexpr std::uint32_t kFlagBits[] = {
    flags::kP2sh, flags::kStrictEnc, flags::kDerSig, flags::kLowS, flags::kNullDummy, flags::kSigPushOnly,
    flags::kMinimalData, flags::kDiscourageUpgradableNops, flags::kCleanStack, flags::kCheckLockTimeVerify,
    flags::kCheckSequenceVerify, flags::kWitness, flags::kDiscourageUpgradableWitnessProgram, flags::kMinimalIf,
    flags::kNullFail, flags::kWitnessPubkeyType, flags::kConstScriptCode, flags::kTaproot,
    flags::kDiscourageUpgradableTaprootVersion, flags::kDiscourageOpSuccess, flags::kDiscourageUpgradablePubkeyType,
};

// The interpreter requires CLEANSTACK => WITNESS => P2SH; these widen or narrow a set to it.
std::uint32_t fill_flags(std::uint32_t f) {
    if (f & flags::kCleanStack) f |= flags::kWitness;
    if (f & flags::kWitness) f |= flags::kP2sh;
    return f;
}
std::uint32_t trim_flags(std::uint32_t f) {
    if (!(f & flags::kP2sh)) f &= ~flags::kWitness;
    if (!(f & flags::kWitness)) f &= ~flags::kCleanStack;
    return f;
}

std::set<std::uint32_t> exclude_individual_flags(std::uint32_t f) {
    std::set<std::uint32_t> out;
    for (std::uint32_t bit : kFlagBits) {
        const std::uint32_t without = trim_flags(f & ~bit);
        if (without != f) out.insert(without);
    }
    return out;
}

// The context-free transaction checks that the corpus's BADTX rows exercise.
bool check_transaction(const Transaction& tx) {
    if (tx.inputs.empty() || tx.outputs.empty()) return false;
    if (tx.serialize(false).size() * bitcoin::kWitnessScaleFactor > 4'000'000) return false;
    bitcoin::Amount total = 0;
    for (const auto& o : tx.outputs) {
        if (o.value < 0 || o.value > bitcoin::kMaxMoney) return false;
        total += o.value;
        if (total > bitcoin::kMaxMoney) return false;
    }
    std::set<bitcoin::OutPoint> seen;
    for (const auto& in : tx.inputs)
        if (!seen.insert(in.prevout).second) return false;
    if (tx.is_coinbase()) {
        const std::size_t n = tx.inputs[0].script_sig.size();
        return n >= 2 && n <= 100;
    }
    for (const auto& in : tx.inputs)
        if (in.prevout.is_null()) return false;
    return true;
}

struct Case {
    std::string text;
    Transaction tx;
    std::map<bitcoin::OutPoint, bitcoin::TxOut> prevouts;
    std::string flags;
};

std::vector<Case> load_cases(const std::string& file_text) {
    std::vector<Case> cases;
    for (const auto& row : json::parse(file_text)) {
        if (!row[0].is_array()) continue;  // comments
        Case c;
        c.text = row.dump();
        EXPECT_EQ(row.size(), 3u) << c.text;
        for (const auto& in : row[0]) {
            EXPECT_TRUE(in.size() == 3 || in.size() == 4) << c.text;
            auto txid = bitcoin::uint256::from_hex(in[0].get<std::string>());
            auto spk = parse_asm(in[2].get<std::string>());
            EXPECT_TRUE(txid && spk) << c.text;
            if (!txid || !spk) continue;
            const bitcoin::OutPoint op{*txid, static_cast<std::uint32_t>(in[1].get<std::int64_t>())};
            const bitcoin::Amount amount = in.size() == 4 ? in[3].get<std::int64_t>() : 0;
            c.prevouts[op] = bitcoin::TxOut{amount, bitcoin::Script(*spk)};
        }
        auto tx = bitcoin::decode_transaction(hex_or_die(row[1].get<std::string>()));
        EXPECT_TRUE(tx.has_value()) << c.text;
        if (!tx) continue;
        c.tx = std::move(*tx);
        c.flags = row[2].get<std::string>();
        cases.push_back(std::move(c));
    }
    return cases;
}

// The outputs the inputs spend, in input order; a missing prevout fails the case.
std::optional<std::vector<bitcoin::TxOut>> spent_outputs(const Case& c) {
    std::vector<bitcoin::TxOut> spent;
    for (const auto& in : c.tx.inputs) {
        auto it = c.prevouts.find(in.prevout);
        if (it == c.prevouts.end()) {
            ADD_FAILURE() << "missing prevout in " << c.text;
            return std::nullopt;
        }
        spent.push_back(it->second);
    }
    return spent;
}

// Verifies every input; true when all pass.
bool scripts_valid(const Case& c, std::uint32_t f) {
    const auto spent = spent_outputs(c);
    if (!spent) return false;
    const PrecomputedData data(c.tx, *spent);
    for (std::size_t i = 0; i < c.tx.inputs.size(); ++i) {
        const auto& in = c.tx.inputs[i];
        const CachingChecker checker(c.tx, i, (*spent)[i].value, data);
        if (verify_script(in.script_sig.span(), (*spent)[i].script_pubkey.span(), in.witness, f, checker) !=
            ScriptError::Ok)
            return false;
    }
    return true;
}

// The same through the kernel-shaped API, as the chain state calls it.
bool kernel_valid(const Case& c, std::uint32_t f) {
    const auto spent = spent_outputs(c);
    if (!spent) return false;
    auto tx = KernelTransaction::from_bytes(c.tx.serialize());
    if (!tx) return false;
    const auto outputs = kernel_outputs(*spent);
    auto pre = PrecomputedTransactionData::create(*tx, outputs);
    if (!pre) return false;
    for (std::size_t i = 0; i < tx->count_inputs(); ++i) {
        const auto r = verify_script(outputs[i].script_pubkey(), outputs[i].amount(), *tx, &*pre, i, f);
        if (!r) {
            EXPECT_EQ(r.error().kind, VerifyErrorKind::Script) << c.text;
            return false;
        }
    }
    return true;
}

TEST(TxTests, ValidTransactionsPassWithoutTheirExcludedFlagsOnly) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "tx_valid.json");
    const auto cases = load_cases(text);
    EXPECT_EQ(cases.size(), 121u);
    for (const auto& c : cases) {
        EXPECT_TRUE(check_transaction(c.tx)) << c.text;
        const auto excluded = parse_flags(c.flags);
        ASSERT_TRUE(excluded) << c.text;
        EXPECT_EQ(~*excluded, fill_flags(~*excluded)) << "bad flags in " << c.text;
        EXPECT_TRUE(scripts_valid(c, ~*excluded)) << c.text;
        // Removing any one more flag keeps it valid.
        for (std::uint32_t bit : kFlagBits)
            EXPECT_TRUE(scripts_valid(c, trim_flags(~(*excluded | bit)))) << "without flag " << bit << ": " << c.text;
        // Every excluded flag is needed: applying any one of them makes it fail.
        for (std::uint32_t fewer : exclude_individual_flags(*excluded))
            EXPECT_FALSE(scripts_valid(c, ~fewer)) << "too many flags excluded: " << c.text;
    }
}

TEST(TxTests, InvalidTransactionsFailUnderTheirFlags) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "tx_invalid.json");
    const auto cases = load_cases(text);
    EXPECT_EQ(cases.size(), 93u);
    for (const auto& c : cases) {
        if (c.flags == "BADTX") {
            EXPECT_FALSE(check_transaction(c.tx)) << c.text;
            continue;
        }
        EXPECT_TRUE(check_transaction(c.tx)) << c.text;
        const auto f = parse_flags(c.flags);
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(*f, fill_flags(*f)) << "bad flags in " << c.text;
        EXPECT_FALSE(scripts_valid(c, *f)) << c.text;
        // Adding any flag keeps it invalid.
        for (std::uint32_t bit : kFlagBits)
            EXPECT_FALSE(scripts_valid(c, fill_flags(*f | bit))) << "with flag " << bit << ": " << c.text;
        // Every listed flag is needed: dropping any one makes it pass.
        for (std::uint32_t fewer : exclude_individual_flags(*f))
            EXPECT_TRUE(scripts_valid(c, fewer)) << "too many flags set: " << c.text;
    }
}

// The consensus rows through the kernel API. A valid row stays valid under the consensus
// part of its flags (removing flags never invalidates). An invalid row is checked only when
// all its flags are consensus flags: one that names a policy-only flag (STRICTENC, LOW_S,
// NULLFAIL, ...) is valid at consensus, since dropping any of its flags makes it pass, and
// the API rejects those flags. BADTX rows fail the transaction checks, not the scripts.
TEST(TxTests, ConsensusRowsGiveTheSameResultThroughTheKernelApi) {
    TVX_LOAD_VECTOR_OR_SKIP(valid_text, "tx_valid.json");
    TVX_LOAD_VECTOR_OR_SKIP(invalid_text, "tx_invalid.json");
    for (const auto& c : load_cases(valid_text)) {
        const auto excluded = parse_flags(c.flags);
        ASSERT_TRUE(excluded) << c.text;
        EXPECT_TRUE(kernel_valid(c, trim_flags(~*excluded & kernel_flags::kAll))) << c.text;
    }
    int checked = 0, policy_rows = 0, badtx_rows = 0;
    for (const auto& c : load_cases(invalid_text)) {
        if (c.flags == "BADTX") {
            ++badtx_rows;
            continue;
        }
        const auto f = parse_flags(c.flags);
        ASSERT_TRUE(f) << c.text;
        if ((*f & ~kernel_flags::kAll) != 0) {
            ++policy_rows;
            continue;
        }
        EXPECT_FALSE(kernel_valid(c, *f)) << c.text;
        ++checked;
    }
    EXPECT_EQ(checked, 70);
    EXPECT_EQ(policy_rows, 14);
    EXPECT_EQ(badtx_rows, 9);
}

}  // namespace
}  // namespace tarvenix::script::testing
