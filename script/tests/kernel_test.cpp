// The kernel-shaped verification API: whole signed transactions, and every kind of misuse.
#include <gtest/gtest.h>

#include "script/interpreter.hpp"
#include "script/kernel.hpp"
#include "signing.hpp"

namespace tarvenix::script {
namespace {

using namespace testing;

constexpr std::uint32_t kAll = kernel_flags::kAll;

// A serialized transaction with the outputs it spends. The order matters: spent[i] belongs to
// input i.
struct SignedTx {
    Bytes raw;
    std::vector<TransactionOutput> spent;
};

// Serializing here sends the tests through the byte parser, as a caller of the API would go.
SignedTx to_kernel(const SignedSpend& s) { return SignedTx{s.tx.serialize(), kernel_outputs(s.spent)}; }

SignedTx signed_p2wpkh(std::size_t n) { return to_kernel(signed_p2wpkh_spend(n, 1, 100)); }
// A different tx_seed gives another transaction of the same shape, which the mismatch case below
// relies on.
SignedTx signed_taproot(std::size_t n, std::uint32_t tx_seed = 2) {
    return to_kernel(signed_taproot_spend(n, tx_seed, 200));
}

// Verifies the inputs in order and returns the first error, whether it comes from parsing, from
// the spent outputs or from a script. Later inputs are then not looked at.
Result<void, VerifyError> verify_all(const SignedTx& s, std::uint32_t flags, bool with_precomputed = true) {
    auto tx = KernelTransaction::from_bytes(s.raw);
    if (!tx) return fail(tx.error());
    // The data is built even when with_precomputed is false, so a wrong number of spent outputs is
    // reported in both modes. The flag only decides whether verify_script gets it.
    auto pre = PrecomputedTransactionData::create(*tx, s.spent);
    if (!pre) return fail(pre.error());
    for (std::size_t i = 0; i < tx->count_inputs(); ++i)
        TVX_TRY_VOID(verify_script(s.spent[i].script_pubkey(), s.spent[i].amount(), *tx,
                                   with_precomputed ? &*pre : nullptr, i, flags));
    return {};
}

TEST(Kernel, SignedWitnessSpendsVerify) {
    EXPECT_TRUE(verify_all(signed_p2wpkh(4), kAll));
    // A null data pointer is accepted only with TAPROOT off, since that flag demands the spent
    // outputs.
    EXPECT_TRUE(verify_all(signed_p2wpkh(4), kAll & ~kernel_flags::kTaproot, /*with_precomputed=*/false));
    EXPECT_TRUE(verify_all(signed_taproot(4), kAll));
}

TEST(Kernel, WrongAmountOrScriptFailsAsScriptError) {
    SignedTx s = signed_p2wpkh(2);
    // A version 0 witness signature commits to the amount of its own input, so input 0 still
    // verifies and input 1 fails. There the bad signature only leaves false on the stack, which
    // gives EVAL_FALSE.
    s.spent[1] = TransactionOutput(s.spent[1].script_pubkey(), s.spent[1].amount() + 1);
    const auto r = verify_all(s, kAll);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (VerifyError{VerifyErrorKind::Script, ScriptError::EvalFalse}));
    EXPECT_EQ(r.error().to_string(), "Script verification failed");
    EXPECT_EQ(r.error().debug(), "Script(EVAL_FALSE)");

    SignedTx t = signed_taproot(2);
    // A taproot signature that does not verify ends the script at once, so the error is SchnorrSig
    // and not EvalFalse.
    t.spent[0] = TransactionOutput(t.spent[0].script_pubkey(), t.spent[0].amount() - 1);
    const auto rt = verify_all(t, kAll);
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error(), (VerifyError{VerifyErrorKind::Script, ScriptError::SchnorrSig}));
    // Without TAPROOT the v1 output is an anyone-can-spend program.
    EXPECT_TRUE(verify_all(t, kAll & ~kernel_flags::kTaproot));
}

TEST(Kernel, MisuseIsReportedBeforeVerification) {
    const SignedTx s = signed_taproot(2);
    auto tx = KernelTransaction::from_bytes(s.raw);
    ASSERT_TRUE(tx);
    auto pre = PrecomputedTransactionData::create(*tx, s.spent);
    ASSERT_TRUE(pre);
    // An empty list is accepted at this point. The error comes later, when a call with TAPROOT
    // needs the outputs.
    auto no_outputs = PrecomputedTransactionData::create(*tx, {});
    ASSERT_TRUE(no_outputs);
    // This transaction also has two inputs, so the mismatch cannot be noticed from the input count
    // alone.
    auto other_tx = KernelTransaction::from_bytes(signed_taproot(2, 3).raw);
    ASSERT_TRUE(other_tx);
    const auto& spk = s.spent[0].script_pubkey();
    const auto amount = s.spent[0].amount();

    // The pointers refer to the objects created above and own nothing. A null pre means that no
    // data is passed.
    struct Case {
        const char* what;
        const KernelTransaction* tx;
        const PrecomputedTransactionData* pre;
        std::size_t index;
        std::uint32_t flags;
        VerifyErrorKind expected;
        const char* text;
    };
    // Each row departs from a valid call in one way. WITNESS is a known flag, so alone it passes
    // the check for unknown bits and fails on the combination. Index 2 is the first one past the
    // two inputs.
    const Case cases[] = {
        {"policy flag STRICTENC", &*tx, &*pre, 0, kAll | flags::kStrictEnc, VerifyErrorKind::InvalidFlags,
         "Invalid verification flags"},
        {"unknown flag bit", &*tx, &*pre, 0, 1u << 25, VerifyErrorKind::InvalidFlags, "Invalid verification flags"},
        {"WITNESS without P2SH", &*tx, &*pre, 0, kernel_flags::kWitness, VerifyErrorKind::InvalidFlagsCombination,
         "Invalid combination of verification flags"},
        {"TAPROOT without data", &*tx, nullptr, 0, kAll, VerifyErrorKind::SpentOutputsRequired,
         "Spent outputs required for verification"},
        {"TAPROOT without spent outputs", &*tx, &*no_outputs, 0, kAll, VerifyErrorKind::SpentOutputsRequired,
         "Spent outputs required for verification"},
        {"data of another transaction", &*other_tx, &*pre, 0, kAll, VerifyErrorKind::SpentOutputsMismatch,
         "Spent outputs do not match the transaction inputs"},
        {"input index past the inputs", &*tx, &*pre, 2, kAll, VerifyErrorKind::TxInputIndex,
         "Input index out of range"},
    };
    for (const auto& c : cases) {
        const auto r = verify_script(spk, amount, *c.tx, c.pre, c.index, c.flags);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.expected) << c.what;
        EXPECT_EQ(r.error().to_string(), c.text) << c.what;
    }
    // The unaltered call succeeds, so the failures above come from what each row changed.
    EXPECT_TRUE(verify_script(spk, amount, *tx, &*pre, 0, kAll));

    // One spent output per input, or none.
    const auto too_few = PrecomputedTransactionData::create(*tx, std::span(s.spent).first(1));
    ASSERT_FALSE(too_few);
    EXPECT_EQ(too_few.error().kind, VerifyErrorKind::SpentOutputsMismatch);
}

// The decoded-transaction entry gives what the kernel-shaped calls give on the transaction's
// bytes, success and every error alike.
TEST(Kernel, DecodedTransactionVerifiesAsItsBytesDo) {
    struct Case {
        const char* what;
        SignedSpend spend;
        std::uint32_t flags;
    };
    // Successful and failing spends are mixed on purpose: the two entry points must agree on the
    // error as well as on the outcome.
    std::vector<Case> cases = {
        {"p2wpkh", signed_p2wpkh_spend(3, 1, 100), kAll},
        {"taproot", signed_taproot_spend(3, 2, 200), kAll},
        {"taproot as anyone-can-spend", signed_taproot_spend(2, 2, 200), kAll & ~kernel_flags::kTaproot},
        {"unknown flag", signed_p2wpkh_spend(1, 1, 100), kAll | flags::kStrictEnc},
        {"WITNESS without P2SH", signed_p2wpkh_spend(1, 1, 100), kernel_flags::kWitness},
    };
    // The amounts in this case and the next are changed after signing, so the signatures no longer
    // match them.
    Case wrong_amount{"wrong amount", signed_p2wpkh_spend(2, 1, 100), kAll};
    wrong_amount.spend.spent[1].value += 1;
    Case wrong_script{"wrong taproot amount", signed_taproot_spend(2, 2, 200), kAll};
    wrong_script.spend.spent[0].value -= 1;
    // This case has two faults, a missing output and WITNESS without P2SH. On the byte path the
    // data is created first and reports the missing output, so the decoded path must also check
    // the count before the flags.
    Case too_few{"one spent output short", signed_p2wpkh_spend(2, 1, 100), kernel_flags::kWitness};
    too_few.spend.spent.pop_back();
    cases.insert(cases.end(), {wrong_amount, wrong_script, too_few});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto through_bytes = verify_all(to_kernel(c.spend), c.flags);
        const auto decoded = verify_transaction(c.spend.tx, c.spend.spent, c.flags);
        // The outcomes must agree before the errors are compared, because a successful result has
        // no error to read.
        ASSERT_EQ(bool(decoded), bool(through_bytes));
        if (!decoded) {
            EXPECT_EQ(decoded.error(), through_bytes.error()) << decoded.error().debug();
        }
    }
}

TEST(Kernel, MalformedTransactionsAreRejected) {
    const Bytes good = signed_p2wpkh(1).raw;
    // A valid transaction followed by one spare byte is still malformed: the parser must use up
    // the whole input.
    Bytes trailing = good;
    trailing.push_back(0);
    // After the version, 0xfe announces a four-byte count, here 0x7fffffff or 2,147,483,647
    // inputs, with no data behind it. The parser must fail on the absent bytes.
    Bytes huge_count = {0x02, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0x7f};
    const std::vector<Bytes> bad = {
        {},
        Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
        Bytes(good.begin(), good.end() - 1),
        trailing,
        huge_count,
        {0x01, 0, 0, 0, 0x00, 0x02},  // witness marker with an unknown flag
    };
    for (const auto& b : bad) {
        const auto r = KernelTransaction::from_bytes(b);
        ASSERT_FALSE(r) << to_hex(b);
        EXPECT_EQ(r.error().to_string(), "Failed to create transaction from bytes");
    }
}

}  // namespace
}  // namespace tarvenix::script
