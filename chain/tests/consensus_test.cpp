/*
 * Runs the transaction and block rules directly, without a chain: small unsigned transactions, a
 * hand-made map of spent outputs and a BlockContext go into Consensus, and the tests compare the
 * kind of error that comes back. The helpers at the top build inputs that are valid by default, so
 * a test changes the one value it is about. Script checks are off in the default context and
 * turned on by the tests that need them. The last two tests check blocks with a script runner of
 * several widths and require the outcome not to depend on the number of threads.
 */
#include "chain/pruned_utreexo/consensus.hpp"

#include <gtest/gtest.h>

#include "bitcoin/merkle.hpp"
#include "chain/pruned_utreexo/merkle.hpp"
#include "chain/pruned_utreexo/sigops.hpp"
#include "chain_builder/chain_builder.hpp"
#include "rt/runtime.hpp"

namespace tarvenix::chain {
namespace {

using BK = BlockValidationErrors::Kind;
using bitcoin::Amount;
using bitcoin::OutPoint;
using bitcoin::Script;
using bitcoin::Transaction;
using bitcoin::TxIn;
using bitcoin::TxOut;
using testing::ChainBuilder;

const Script kAnyone{bitcoin::OP_1};

OutPoint outpoint(std::uint8_t tag, std::uint32_t vout = 0) {
    OutPoint o;
    o.txid.bytes[0] = tag;
    o.vout = vout;
    return o;
}

Transaction coinbase(std::uint32_t height, Amount value) {
    Transaction tx;
    TxIn in;
    in.prevout = OutPoint{{}, OutPoint::kNullIndex};
    // The two extra bytes keep the script above the two-byte minimum for low heights, where
    // push_int gives a single opcode such as OP_10 for 10.
    in.script_sig.push_int(height).push(Bytes{1, 2});
    tx.inputs.push_back(in);
    tx.outputs.push_back(TxOut{value, kAnyone});
    return tx;
}

// The defaults make a spend that no time rule holds back: version 2 lets relative locks apply, but
// a sequence of 0xffffffff has the disable bit set and also switches the lock time off.
Transaction spend(const OutPoint& from, Amount value, std::int32_t version = 2, std::uint32_t sequence = 0xffffffff) {
    Transaction tx;
    tx.version = version;
    tx.inputs.push_back(TxIn{from, {}, sequence, {}});
    tx.outputs.push_back(TxOut{value, kAnyone});
    return tx;
}

BlockContext context(std::uint32_t height, Amount subsidy = 50 * bitcoin::kCoin) {
    BlockContext ctx;
    ctx.height = height;
    ctx.csv_active = true;
    ctx.cutoff_time = 1'000'000;
    ctx.subsidy = subsidy;
    ctx.verify_scripts = false;
    ctx.flags = script_flags::P2SH | script_flags::WITNESS;
    return ctx;
}

// Takes the height before the coinbase flag, the reverse of the order in UtxoData, so that an
// ordinary coin needs just two arguments.
common::UtxoData coin(Amount value, std::uint32_t height, bool is_coinbase = false, std::uint32_t time = 0) {
    return common::UtxoData{TxOut{value, kAnyone}, is_coinbase, height, time};
}

// The kind a failed check carries, from either BlockValidation or TransactionError.
std::optional<BK> kind_of(const Result<void, BlockchainError>& r) {
    if (r) return std::nullopt;
    if (r.error().kind() == BlockchainError::Kind::TransactionError) return r.error().transaction().error.kind();
    return r.error().validation().kind();
}

// Takes the spent outputs by value, so a test can pass the same map again however the check treats
// its copy.
std::optional<BK> run(const BlockContext& ctx, common::SpentUtxos spent, std::vector<Transaction> txs) {
    return kind_of(Consensus::verify_block_transactions(ctx, spent, txs));
}

TEST(ConsensusTest, CoinbaseMaturityFinalityAndSupplyBoundaries) {
    const OutPoint cb = outpoint(1);
    struct Case {
        const char* name;
        std::uint32_t height;
        common::SpentUtxos spent;
        Transaction tx;
        std::optional<BK> want;
    };
    // Sequence 0 makes the lock time count, and as a relative lock of zero blocks it adds no wait
    // of its own.
    Transaction locked = spend(cb, 10, 2, 0);
    // Below 500,000,000, so it is a height. The lock must be less than the block's height: 500,000
    // fails at height 500,000 and passes at 500,001.
    locked.lock_time = 500'000;
    std::vector<Case> cases = {
        {"coinbase spent at creation + 100", 200, {{cb, coin(100, 100, true)}}, spend(cb, 10), std::nullopt},
        {"coinbase spent at creation + 99", 199, {{cb, coin(100, 100, true)}}, spend(cb, 10), BK::CoinbaseNotMatured},
        {"height lock time equal to the height", 500'000, {{cb, coin(100, 1)}}, locked, BK::NonFinalTransaction},
        {"height lock time below the height", 500'001, {{cb, coin(100, 1)}}, locked, std::nullopt},
        {"inputs of exactly the supply", 10, {{cb, coin(bitcoin::kMaxMoney, 1)}}, spend(cb, bitcoin::kMaxMoney),
         std::nullopt},
        {"outputs above the inputs", 10, {{cb, coin(100, 1)}}, spend(cb, 101), BK::NotEnoughMoney},
        {"unknown spent output", 10, {}, spend(cb, 1), BK::UtxoNotFound},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A coinbase of value 0 cannot overclaim, which leaves the spend as the one thing that can
        // fail.
        EXPECT_EQ(run(context(c.height), c.spent, {coinbase(c.height, 0), c.tx}), c.want);
    }
    Transaction over = spend(cb, 1);
    over.outputs = {TxOut{bitcoin::kMaxMoney, kAnyone}, TxOut{1, kAnyone}};
    EXPECT_EQ(Consensus::total_out_value(over).error(), BlockchainError(BlockValidationErrors(BK::TooManyCoins)));
    // The sum is 1 and looks harmless, so the negative value has to be refused output by output.
    over.outputs = {TxOut{-1, kAnyone}, TxOut{2, kAnyone}};
    EXPECT_FALSE(Consensus::total_out_value(over));
}

TEST(ConsensusTest, CoinbaseClaimsAtMostSubsidyPlusFees) {
    const OutPoint a = outpoint(2);
    const common::SpentUtxos spent{{a, coin(1000, 1)}};
    // The spend takes 1000 and pays 700, so the fee is 300 and the coinbase may claim 5300; 5301
    // fails.
    EXPECT_EQ(run(context(10, 5000), spent, {coinbase(10, 5000 + 300), spend(a, 700)}), std::nullopt);
    EXPECT_EQ(run(context(10, 5000), spent, {coinbase(10, 5000 + 301), spend(a, 700)}), BK::BadCoinbaseOutValue);
    // Only the coinbase: exactly the subsidy, and no spent outputs needed.
    EXPECT_EQ(run(context(10, 5000), {}, {coinbase(10, 5000)}), std::nullopt);
    EXPECT_EQ(run(context(10), {}, {}), BK::EmptyBlock);
}

TEST(ConsensusTest, OutputsOfTheBlockAreSpendableOnceLaterInIt) {
    const OutPoint a = outpoint(3);
    const Transaction first = spend(a, 900);
    const OutPoint made{first.txid(), 0};
    // Order matters: the first spend comes before the one that uses its output, so the walk
    // already knows that output and the spent map needs no entry for it.
    EXPECT_EQ(run(context(10), {{a, coin(1000, 1)}}, {coinbase(10, 0), first, spend(made, 800)}), std::nullopt);
    Transaction again = spend(made, 700);
    again.lock_time = 1;  // a different transaction spending the same output
    EXPECT_EQ(run(context(10), {{a, coin(1000, 1)}}, {coinbase(10, 0), first, spend(made, 800), again}),
              BK::UtxoNotFound);
}

TEST(ConsensusTest, RelativeLockTimes) {
    const OutPoint a = outpoint(4);
    const std::uint32_t by_height = 10;                           // ten blocks
    const std::uint32_t by_time = (1u << 22) | 3;                 // three units of 512 seconds
    struct Case {
        const char* name;
        std::int32_t version;
        std::uint32_t sequence;
        std::uint32_t created;
        std::optional<BK> want;
    };
    // The block is at 100 in each case. A coin from 90 is ready at 90 + 10 = 100, one from 91 at
    // 101. The rows with 99 would fail if the lock applied, and version -1 does fail, because read
    // as unsigned it is above 2.
    const Case cases[] = {
        {"ten blocks old", 2, by_height, 90, std::nullopt},
        {"nine blocks old", 2, by_height, 91, BK::BadRelativeLockTime},
        {"disabled by bit 31", 2, by_height | (1u << 31), 99, std::nullopt},
        {"version 1 ignores it", 1, by_height, 99, std::nullopt},
        {"negative version is large when unsigned", -1, by_height, 99, BK::BadRelativeLockTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(context(100), {{a, coin(1000, c.created)}}, {coinbase(100, 0), spend(a, 1, c.version, c.sequence)}),
                  c.want);
    }
    // Time locks count from the median time past before the coin's block.
    BlockContext ctx = context(100);
    // The callback holds a reference to the context that owns it, so ctx must stay in place while
    // it is in use.
    ctx.mtp_at = [&ctx](std::uint32_t h) -> Result<std::uint32_t, BlockchainError> {
        EXPECT_EQ(h, 49u);
        // cutoff_time is 1,000,000, so the coin's time is 998,464 and 1536 seconds have passed
        // exactly. One second later in the next case leaves 1535, which is too few.
        return ctx.cutoff_time - 3 * 512;
    };
    EXPECT_EQ(run(ctx, {{a, coin(1000, 50)}}, {coinbase(100, 0), spend(a, 1, 2, by_time)}), std::nullopt);
    ctx.mtp_at = [&ctx](std::uint32_t) -> Result<std::uint32_t, BlockchainError> { return ctx.cutoff_time - 3 * 512 + 1; };
    EXPECT_EQ(run(ctx, {{a, coin(1000, 50)}}, {coinbase(100, 0), spend(a, 1, 2, by_time)}), BK::BadRelativeLockTime);
}

TEST(ConsensusTest, ContextFreeTransactionRules) {
    Transaction dup = spend(outpoint(5), 1);
    dup.inputs.push_back(dup.inputs[0]);
    Transaction no_outputs = spend(outpoint(5), 1);
    no_outputs.outputs.clear();
    Transaction no_inputs = spend(outpoint(5), 1);
    no_inputs.inputs.clear();
    Transaction op_return_sig = spend(outpoint(5), 1);
    op_return_sig.inputs[0].script_sig = Script{bitcoin::OP_RETURN};
    const std::pair<Transaction, BK> cases[] = {
        {dup, BK::DuplicateInput}, {no_outputs, BK::EmptyOutputs}, {no_inputs, BK::EmptyInputs},
        {op_return_sig, BK::ScriptError}, {spend(OutPoint{{}, OutPoint::kNullIndex}, 1), BK::NullPrevOut}};
    for (const auto& [tx, want] : cases) {
        const auto r = Consensus::check_transaction_context_free(tx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), BlockchainError(TransactionError{tx.txid(), want}));
    }
    Transaction cb = coinbase(1, 0);
    cb.inputs[0].script_sig = Script{bitcoin::OP_1};
    EXPECT_EQ(Consensus::verify_coinbase(cb).error().to_string(),
              "The block contains invalid transaction(s): Transaction " + cb.txid().to_hex() +
                  " is invalid: Invalid coinbase: \"Invalid ScriptSig size\"");
}

TEST(ConsensusTest, Bip34HeightPush) {
    bitcoin::Block block;
    block.txdata.push_back(coinbase(0, 0));
    // The activation height is 227,931 here and the block's 300, so the rule is off; the lambda
    // below uses activation 1 and has it on. Both replace the coinbase script in the same block.
    const auto with_sig = [&block](Script s) {
        block.txdata[0].inputs[0].script_sig = std::move(s);
        return Consensus::check_bip34(block, 300, 227'931).has_value();
    };
    const auto at = [&block](Script s, std::uint32_t height) {
        block.txdata[0].inputs[0].script_sig = std::move(s);
        return Consensus::check_bip34(block, height, 1).has_value();
    };
    EXPECT_TRUE(with_sig(Script{}));  // below the activation height nothing is checked
    // 300 is 0x012c, pushed as 02 2c 01. The height must come first, but more data may follow it.
    EXPECT_TRUE(at(Script().push_int(300).push(Bytes{7}), 300));
    EXPECT_FALSE(at(Script().push_int(301), 300));
    // The trailing zero byte encodes the same number with one byte more than needed.
    EXPECT_FALSE(at(Script{0x03, 0x2c, 0x01, 0x00}, 300));  // not minimal
    EXPECT_TRUE(at(Script{bitcoin::OP_16, 0x01, 0x05}, 16));
    // As a number the push equals 16, but 1 to 16 have opcodes of their own and that shorter form
    // is required.
    EXPECT_FALSE(at(Script{0x01, 0x10}, 16));  // 16 must be OP_16
    EXPECT_FALSE(at(Script{}, 300));
}

TEST(ConsensusTest, SubsidyHalvings) {
    EXPECT_EQ(Consensus::block_subsidy(0, false), 50 * bitcoin::kCoin);
    EXPECT_EQ(Consensus::block_subsidy(209'999, false), 50 * bitcoin::kCoin);
    EXPECT_EQ(Consensus::block_subsidy(210'000, false), 25 * bitcoin::kCoin);
    EXPECT_EQ(Consensus::block_subsidy(150, true), 25 * bitcoin::kCoin);
    // After 64 halvings a plain shift of a 64-bit amount by 64 would be undefined in C++, so the
    // zero needs its own case.
    EXPECT_EQ(Consensus::block_subsidy(64 * 210'000, false), 0);
}

TEST(ConsensusTest, SignatureOperationCounts) {
    const Script multisig_2{bitcoin::OP_2, bitcoin::OP_CHECKMULTISIG};
    const Script multisig_bare{bitcoin::OP_CHECKMULTISIG};
    // The accurate count reads the key number before OP_CHECKMULTISIG and gets 2; the other mode
    // charges the maximum of 20. The bare opcode has no number before it and costs 20 even when
    // counted accurately.
    EXPECT_EQ(count_sigops(multisig_2, true), 2u);
    EXPECT_EQ(count_sigops(multisig_2, false), 20u);
    EXPECT_EQ(count_sigops(multisig_bare, true), 20u);
    // 0x05 announces five bytes that do not follow. Counting stops there, and the two operations
    // before it still count.
    EXPECT_EQ(count_sigops(Script{bitcoin::OP_CHECKSIG, bitcoin::OP_CHECKSIGVERIFY, 0x05}, true), 2u);

    // P2SH redeem script and a P2WSH witness script, each two checksigs.
    const Script redeem{bitcoin::OP_CHECKSIG, bitcoin::OP_CHECKSIG};
    Script p2sh;
    p2sh.op(bitcoin::OP_HASH160).push(bitcoin::hash160(redeem.bytes())).op(bitcoin::OP_EQUAL);
    Script p2wsh;
    p2wsh.op(bitcoin::OP_0).push(bitcoin::sha256(redeem.bytes()));
    Transaction tx = spend(outpoint(6), 1);
    tx.inputs.push_back(TxIn{outpoint(7), {}, 0xffffffff, {redeem.bytes()}});
    tx.inputs[0].script_sig.push(redeem.bytes());
    const common::SpentUtxos spent{{outpoint(6), {TxOut{1, p2sh}, false, 1, 0}},
                                   {outpoint(7), {TxOut{1, p2wsh}, false, 1, 0}}};
    // Legacy: the push of the redeem script is data, so 0; P2SH adds 4 × 2; P2WSH adds 2.
    EXPECT_EQ(transaction_sigop_cost(tx, spent, true, true), 8u + 2u);
    EXPECT_EQ(transaction_sigop_cost(tx, spent, false, false), 0u);
}

TEST(ConsensusTest, BlockStructure) {
    ChainBuilder b;
    for (int i = 0; i < 101; ++i) b.mine();
    const auto coins = b.take_coins(2);
    bitcoin::Block block = b.assemble({b.spend({coins[0]}, 1, 500, testing::KeyKind::P2WPKH),
                                       b.spend({coins[1]}, 1, 500, testing::KeyKind::P2WPKH)});
    const auto ids = BlockExt::check_block_structure(block);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, bitcoin::block_txids(block));

    bitcoin::Block heavy = block;
    // Bytes outside the witness weigh 4 each, so this script alone reaches 4,000,000 and the rest
    // of the block takes it over the limit.
    heavy.txdata[0].outputs.push_back(TxOut{0, Script(Bytes(1'000'000, bitcoin::OP_NOP))});
    ChainBuilder::finish(heavy);
    EXPECT_EQ(BlockExt::check_block_structure(heavy).error(), BlockExtError::Weight);
    EXPECT_TRUE(BlockExt::check_commitments(heavy));

    // A block without witness data of exactly the maximum weight passes; one byte more fails.
    bitcoin::Block exact = b.assemble({});
    exact.txdata[0].outputs.push_back(TxOut{0, Script{}});
    // Adding diff / 4 bytes lands near the target, not on it, as the script's length prefix grows
    // from one byte to five. The first round therefore ends 16 weight units over, and the next
    // takes 4 bytes off, which is why the difference is signed.
    for (int round = 0; round < 4 && exact.weight() != kMaxBlockWeight; ++round) {
        auto& pad = exact.txdata[0].outputs.back().script_pubkey.bytes();
        const auto diff = static_cast<std::int64_t>(kMaxBlockWeight) - static_cast<std::int64_t>(exact.weight());
        pad.resize(static_cast<std::size_t>(static_cast<std::int64_t>(pad.size()) + diff / 4), bitcoin::OP_NOP);
    }
    ChainBuilder::finish(exact);
    ASSERT_EQ(exact.weight(), kMaxBlockWeight);
    EXPECT_TRUE(BlockExt::check_block_structure(exact));
    exact.txdata[0].outputs.back().script_pubkey.bytes().push_back(bitcoin::OP_NOP);
    ChainBuilder::finish(exact);
    EXPECT_EQ(BlockExt::check_block_structure(exact).error(), BlockExtError::Weight);

    const auto spent_out = block.txdata[1].inputs[0].prevout;
    // An output that one transaction spends gives false. Spent by two transactions, as in twice,
    // it gives true, and so does one that the block creates itself, which the last call uses.
    EXPECT_FALSE(BlockExt::is_invalid_missing_input(block.txdata, spent_out));
    bitcoin::Block twice = block;
    twice.txdata[2].inputs.push_back(twice.txdata[1].inputs[0]);
    EXPECT_TRUE(BlockExt::is_invalid_missing_input(twice.txdata, spent_out));
    EXPECT_TRUE(BlockExt::is_invalid_missing_input(block.txdata, OutPoint{block.txdata[1].txid(), 0}));

    const ConsensusMerkle merkle;
    // Index 2 is the last of three transactions, so its sibling on the lowest level is itself.
    // Index 3 lies past the end and gives no branch.
    const auto branch = merkle.calculate_branch(*ids, 2);
    ASSERT_TRUE(branch);
    EXPECT_EQ(bitcoin::merkle_root_from_branch((*ids)[2], *branch, 2), block.header.merkle_root);
    EXPECT_FALSE(merkle.calculate_branch(*ids, 3));
}

TEST(ConsensusTest, ScriptVerificationThroughTheKernel) {
    ChainBuilder b;
    for (int i = 0; i < 101; ++i) b.mine();
    const auto coins = b.take_coins(3);
    Transaction tx = b.spend(coins, 1, 500, testing::KeyKind::P2TR);
    std::vector<TxOut> outs;
    for (const auto& c : coins) outs.push_back(c.txout);
    const std::uint32_t flags = script_flags::P2SH | script_flags::WITNESS | script_flags::TAPROOT;
    EXPECT_TRUE(Consensus::verify_input_scripts(tx, outs, flags));
    // One bit outside the supported set turns the call into an error, although the transaction is
    // valid under the flags without it.
    EXPECT_EQ(Consensus::verify_input_scripts(tx, outs, flags | 2).error(), "Invalid verification flags");
    outs[0].value += 1;  // every signature here commits to the amount
    EXPECT_EQ(Consensus::verify_input_scripts(tx, outs, flags).error(),
              "Script verification error: Script verification failed");
}

// How a spend in a block of the parallel-check table behaves.
enum class Spend {
    Ok,
    BadScript,       // its spent output's script leaves false
    Overspends,      // NotEnoughMoney
    Missing,         // UtxoNotFound
    NonFinal,        // NonFinalTransaction, carried without a transaction id
    Immature,        // CoinbaseNotMatured
    RelativeLock,    // BadRelativeLockTime
    PaysBadScript,   // valid, its output's script leaves false
    SpendsPrevious,  // spends the output of the transaction before it
};

struct ParallelRow {
    const char* name;
    std::vector<Spend> spends;  // transactions 1, 2, ...
    bool coinbase_overclaims;
    std::optional<BK> want;
    // Index into the block's transactions with the coinbase at 0, so the first spend is 1. It is 0
    // in rows that expect no TransactionError.
    std::size_t failing_tx;  // of a TransactionError
};

constexpr std::uint32_t kTableHeight = 1000;

// A block of the table's spends with the outputs they spend.
std::pair<std::vector<Transaction>, common::SpentUtxos> table_block(const ParallelRow& row) {
    const Script never{bitcoin::OP_0};
    std::vector<Transaction> txs{coinbase(kTableHeight, 0)};
    common::SpentUtxos spent;
    Amount fees = 0;
    for (std::size_t i = 0; i < row.spends.size(); ++i) {
        const OutPoint from = outpoint(static_cast<std::uint8_t>(i + 1));
        // Each spend starts out taking 1000 and paying 900, a fee of 100, and the switch below
        // then breaks one property.
        common::UtxoData from_coin = coin(1000, 10);
        Transaction tx = spend(from, 900);
        switch (row.spends[i]) {
            case Spend::Ok: break;
            case Spend::BadScript: from_coin.txout.script_pubkey = never; break;
            case Spend::Overspends: tx.outputs[0].value = 1001; break;
            case Spend::Missing: break;
            case Spend::NonFinal:
                tx.lock_time = kTableHeight;
                tx.inputs[0].sequence = 0;
                break;
            case Spend::Immature: from_coin = coin(1000, kTableHeight - 50, true); break;
            case Spend::RelativeLock:
                tx.inputs[0].sequence = 10;
                from_coin.creation_height = kTableHeight - 5;
                break;
            case Spend::PaysBadScript: tx.outputs[0].script_pubkey = never; break;
            case Spend::SpendsPrevious:
                // Needs a spend before it. In first place it would refer to the coinbase, whose id
                // changes when its value is set at the end.
                tx = spend(OutPoint{txs.back().txid(), 0}, 800);
                break;
        }
        if (row.spends[i] != Spend::Missing && row.spends[i] != Spend::SpendsPrevious) spent.emplace(from, from_coin);
        if (row.spends[i] != Spend::Overspends) fees += 100;
        txs.push_back(std::move(tx));
    }
    // Set last, when the fees are known, to the exact maximum. An overspend has added no fee, and
    // one satoshi more makes the overclaim.
    txs[0].outputs[0].value = 50 * bitcoin::kCoin + fees + (row.coinbase_overclaims ? 1 : 0);
    return {std::move(txs), std::move(spent)};
}

// The run without a script runner sets the expected outcome, and each parallel run must give the
// same error. The rows place a script failure before and after other failures: with several
// threads a later one may be found first, but the earliest transaction in block order has to be
// reported. The coinbase claim comes after the spends, so a bad last script wins over it.
TEST(ConsensusTest, ParallelScriptChecksFailAsTheSequentialWalk) {
    using S = Spend;
    const BK script = BK::ScriptValidationError;
    std::vector<ParallelRow> rows = {
        {"every transaction valid", {S::Ok, S::Ok, S::Ok, S::Ok, S::Ok}, false, std::nullopt, 0},
        {"one bad script", {S::Ok, S::Ok, S::BadScript, S::Ok, S::Ok}, false, script, 3},
        {"a bad script before an overspend", {S::Ok, S::Ok, S::BadScript, S::Ok, S::Overspends}, false, script, 3},
        {"an overspend before a bad script", {S::Ok, S::Ok, S::Overspends, S::Ok, S::BadScript}, false,
         BK::NotEnoughMoney, 3},
        {"two bad scripts", {S::Ok, S::BadScript, S::Ok, S::Ok, S::BadScript, S::Ok}, false, script, 2},
        {"a bad script before a non-final transaction", {S::Ok, S::BadScript, S::NonFinal}, false, script, 2},
        {"a non-final transaction before a bad script", {S::Ok, S::NonFinal, S::BadScript}, false,
         BK::NonFinalTransaction, 0},
        {"a bad script before a missing input", {S::BadScript, S::Missing, S::Ok}, false, script, 1},
        {"a bad script before an immature coinbase", {S::Ok, S::Ok, S::Ok, S::BadScript, S::Immature}, false, script,
         4},
        {"a relative lock before a bad script", {S::RelativeLock, S::BadScript, S::Ok}, false,
         BK::BadRelativeLockTime, 1},
        {"the last script bad and the coinbase overclaiming", {S::Ok, S::Ok, S::BadScript}, true, script, 3},
        {"the coinbase overclaiming", {S::Ok, S::Ok, S::Ok}, true, BK::BadCoinbaseOutValue, 0},
        {"a single spend with a bad script", {S::BadScript}, false, script, 1},
        {"a bad script paid within the block", {S::Ok, S::PaysBadScript, S::SpendsPrevious, S::BadScript}, false,
         script, 3},
    };
    ParallelRow many{"every third of thirty bad", std::vector<Spend>(30, S::Ok), false, script, 5};
    // Index 4 is transaction 5, the first bad one; then 8, 11 and so on up to 29, nine in all.
    for (std::size_t i = 4; i < many.spends.size(); i += 3) many.spends[i] = S::BadScript;
    rows.push_back(many);

    rt::Runtime runtime(rt::RuntimeOptions{1, 8, "tvx-scripts"});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto [txs, spent] = table_block(row);
        BlockContext ctx = context(kTableHeight);
        ctx.verify_scripts = true;
        common::SpentUtxos sequential_spent = spent;
        const auto sequential = Consensus::verify_block_transactions(ctx, sequential_spent, txs);
        ASSERT_EQ(kind_of(sequential), row.want);
        if (!sequential && sequential.error().kind() == BlockchainError::Kind::TransactionError) {
            EXPECT_EQ(sequential.error().transaction().txid, txs[row.failing_tx].txid());
        }
        for (const unsigned width : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(width);
            ctx.script_runner = runtime.parallel_for(width);
            common::SpentUtxos parallel_spent = spent;
            const auto parallel = Consensus::verify_block_transactions(ctx, parallel_spent, txs);
            ASSERT_EQ(static_cast<bool>(parallel), static_cast<bool>(sequential));
            if (!parallel) {
                EXPECT_EQ(parallel.error(), sequential.error());
            }
        }
    }
}

TEST(ConsensusTest, ParallelChecksOfSignedSpends) {
    ChainBuilder b;
    // The next block is 126, so 26 coinbases are mature, and nine spends of two coins need 18.
    for (int i = 0; i < 125; ++i) b.mine();
    const std::uint32_t height = b.height() + 1;
    const Amount subsidy = Consensus::block_subsidy(height, b.params().regtest_subsidy);
    std::vector<Transaction> txs{coinbase(height, 0)};
    // The empty entry stands for the coinbase, so spends[t] holds the coins of txs[t]; the
    // tampering below relies on that.
    std::vector<std::vector<testing::Coin>> spends{{}};
    common::SpentUtxos spent;
    for (int i = 0; i < 9; ++i) {
        spends.push_back(b.take_coins(2));
        ASSERT_EQ(spends.back().size(), 2u);
        txs.push_back(b.spend(spends.back(), 2, 300, static_cast<testing::KeyKind>(i % 3)));
        for (const auto& c : spends.back()) spent.emplace(c.outpoint, common::UtxoData{c.txout, c.coinbase, c.height, 0});
    }
    txs[0].outputs[0].value = subsidy + 9 * 300;
    BlockContext ctx = context(height, subsidy);
    ctx.verify_scripts = true;
    ctx.flags = script_flags::P2SH | script_flags::WITNESS | script_flags::TAPROOT;
    // Another key's script for the second input of transactions 4 and 7: their signatures fail.
    common::SpentUtxos tampered = spent;
    for (const std::size_t t : {4u, 7u}) {
        const testing::Coin& c = spends[t][1];
        tampered.at(c.outpoint).txout.script_pubkey = ChainBuilder::script_for(c.kind, c.key_seed + 1000);
    }

    rt::Runtime runtime(rt::RuntimeOptions{1, 8, "tvx-scripts"});
    for (const unsigned width : {2u, 4u, 8u}) {
        SCOPED_TRACE(width);
        ctx.script_runner = runtime.parallel_for(width);
        common::SpentUtxos valid = spent;
        EXPECT_TRUE(Consensus::verify_block_transactions(ctx, valid, txs));
        common::SpentUtxos bad = tampered;
        const auto r = Consensus::verify_block_transactions(ctx, bad, txs);
        ASSERT_FALSE(r);
        // Transactions 4 and 7 both fail; the lower one has to be reported at each width,
        // whichever check finishes first.
        EXPECT_EQ(r.error(), BlockchainError(TransactionError{
                                 txs[4].txid(), BlockValidationErrors::script_validation_error(
                                                    "Script verification error: Script verification failed")}));
    }
}

}  // namespace
}  // namespace tarvenix::chain
