// Blocks that break one rule each: connecting them fails with that rule's kind and leaves
// the chain as it was.
#include <gtest/gtest.h>

#include <functional>

#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain_builder/chain_builder.hpp"
#include "chain_state_support.hpp"

namespace tarvenix::chain {
namespace {

using testing::ChainBuilder;
using testing::Coin;
using testing::KeyKind;
using BK = BlockValidationErrors::Kind;
using bitcoin::Block;
using bitcoin::Script;
using bitcoin::Transaction;
using bitcoin::TxOut;

// Leaves true on the stack, so outputs paid here can be spent without a signature.
const Script kAnyone{bitcoin::OP_1};

struct Row {
    const char* name;
    // Gets a private copy of the builder plus the connected blocks, and returns a block that
    // breaks the row's rule while its header still passes.
    std::function<Block(ChainBuilder&, const std::vector<Block>&)> make;
    BlockchainError::Kind kind;
    BK validation;  // of BlockValidation, or of the TransactionError
};

// Both tests share one chain of 110 valid blocks and its builder. A test must copy the builder
// before changing it and invalidate the block it submitted, or the next one starts from a
// different tip.
class BadBlockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        chain_ = test::new_chain(test::chain_config(dir_->store()), bitcoin::Network::Regtest);
        builder_ = new ChainBuilder;
        for (int i = 0; i < 110; ++i) {
            std::vector<Transaction> txs;
            // A builder with no coin ready returns none, and the block then goes without a spend.
            // Otherwise one coin is split into two outputs, with the key kind cycling by i % 3.
            if (auto coins = builder_->take_coins(1); !coins.empty())
                txs.push_back(builder_->spend(coins, 2, 500, static_cast<KeyKind>(i % 3)));
            const auto built = builder_->mine(std::move(txs));
            // Entry i holds the block of height i + 1; the immature coinbase row relies on this
            // when it takes entry 19 as height 20.
            blocks_.push_back(built.block);
            ASSERT_TRUE(chain_->accept_header(built.block.header));
            ASSERT_TRUE(chain_->connect_block(built.block, built.proof, built.spent));
        }
    }
    static void TearDownTestSuite() {
        // The chain goes first, before the directory that holds its store is deleted.
        chain_.reset();
        delete builder_;
        delete dir_;
        blocks_.clear();
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline std::shared_ptr<ChainState> chain_;
    static inline ChainBuilder* builder_ = nullptr;
    static inline std::vector<Block> blocks_;
};

TEST_F(BadBlockTest, EachRuleFailsWithItsKindAndChangesNothing) {
    const std::vector<Row> rows = {
        {"bad merkle root",
         [](ChainBuilder& b, auto&) {
             Block blk = b.assemble({});
             // Flipping a bit changes the header, so it is mined again; without that the header
             // could fail its proof of work before the root is looked at.
             blk.header.merkle_root.bytes[0] ^= 1;
             blk.header = ChainBuilder::mined(blk.header);
             return blk;
         },
         BlockchainError::Kind::BlockValidation, BK::BadMerkleRoot},
        {"mutated tree (last transaction repeated)",
         [](ChainBuilder& b, auto&) {
             auto coins = b.take_coins(2);
             Block blk = b.assemble({b.spend({coins[0]}, 1, 500, KeyKind::P2PKH),
                                     b.spend({coins[1]}, 1, 500, KeyKind::P2PKH)});
             // A Merkle level of odd length pairs its last hash with itself, so coinbase, a, b and
             // coinbase, a, b, b have the same root. The header stays valid, and the block must be
             // caught by noticing the repetition.
             blk.txdata.push_back(blk.txdata.back());
             return blk;
         },
         BlockchainError::Kind::BlockValidation, BK::BadMerkleRoot},
        {"bad witness commitment",
         [](ChainBuilder& b, auto&) {
             return b.assemble_altered({b.spend(b.take_coins(1), 1, 500, KeyKind::P2WPKH)}, [](Block& blk) {
                 blk.txdata[0].outputs.back().script_pubkey.bytes().back() ^= 1;
             });
         },
         BlockchainError::Kind::BlockValidation, BK::BadWitnessCommitment},
        {"witness without commitment",
         [](ChainBuilder& b, auto&) {
             return b.assemble_altered({b.spend(b.take_coins(1), 1, 500, KeyKind::P2TR)}, [](Block& blk) {
                 blk.txdata[0].outputs.pop_back();
                 // With the coinbase's own witness gone too, what remains is the spend's, and a
                 // block holding witness data must commit to it.
                 blk.txdata[0].inputs[0].witness.clear();
             });
         },
         BlockchainError::Kind::BlockValidation, BK::BadWitnessCommitment},
        {"double spend inside the block",
         [](ChainBuilder& b, auto&) {
             const Transaction fund = b.signed_spend(b.take_coins(1), {TxOut{100'000, kAnyone}});
             const bitcoin::OutPoint op{fund.txid(), 0};
             // Differing amounts give the two spends different ids, so the failure is the second
             // use of the output and not a repeated transaction.
             return b.assemble({fund, b.spend_anyone({op}, 50'000), b.spend_anyone({op}, 40'000)});
         },
         BlockchainError::Kind::TransactionError, BK::UtxoNotFound},
        {"an earlier block's output spent by two transactions",
         [](ChainBuilder& b, auto&) {
             // Reported as an invalid block, not as a proof that does not fit it.
             const auto coins = b.take_coins(1);
             return b.assemble(
                 {b.signed_spend(coins, {TxOut{1'000, kAnyone}}), b.signed_spend(coins, {TxOut{2'000, kAnyone}})});
         },
         BlockchainError::Kind::TransactionError, BK::UtxoNotFound},
        {"duplicate input",
         [](ChainBuilder& b, auto&) {
             const Transaction fund = b.signed_spend(b.take_coins(1), {TxOut{100'000, kAnyone}});
             const bitcoin::OutPoint op{fund.txid(), 0};
             return b.assemble({fund, b.spend_anyone({op, op}, 50'000)});
         },
         BlockchainError::Kind::TransactionError, BK::DuplicateInput},
        {"spend of an unspendable output",
         [](ChainBuilder& b, auto&) {
             const Transaction fund = b.signed_spend(b.take_coins(1), {TxOut{0, Script{bitcoin::OP_RETURN}},
                                                                  TxOut{100'000, kAnyone}});
             // Nothing in and nothing out, so the amounts balance and the OP_RETURN script is the
             // reason left to fail.
             return b.assemble({fund, b.spend_anyone({{fund.txid(), 0}}, 0)});
         },
         BlockchainError::Kind::TransactionError, BK::ScriptError},
        {"coinbase claims one satoshi too many",
         [](ChainBuilder& b, auto&) {
             return b.assemble_altered({b.spend(b.take_coins(1), 1, 700, KeyKind::P2PKH)}, [](Block& blk) {
                 // The coinbase already claims the subsidy plus the 700 fee, so one more satoshi
                 // crosses the limit.
                 blk.txdata[0].outputs[0].value += 1;
             });
         },
         BlockchainError::Kind::BlockValidation, BK::BadCoinbaseOutValue},
        {"signature operations over the limit",
         [](ChainBuilder& b, auto&) {
             return b.assemble_altered({}, [](Block& blk) {
                 // Each OP_CHECKSIG outside witness data costs 4, so 20,001 of them cost 80,004
                 // against a block limit of 80,000. The zero value keeps the coinbase claim
                 // unchanged.
                 blk.txdata[0].outputs.push_back(TxOut{0, Script(Bytes(20'001, bitcoin::OP_CHECKSIG))});
             });
         },
         BlockchainError::Kind::BlockValidation, BK::TooManySigops},
        {"immature coinbase spend",
         [](ChainBuilder& b, const std::vector<Block>& blocks) {
             // The new block has height 111, so this coinbase is 91 blocks old where 100 are
             // needed.
             const Coin young = ChainBuilder::coinbase_coin(blocks[19], 20);
             return b.assemble({b.signed_spend({young}, {TxOut{young.txout.value - 1000, kAnyone}})});
         },
         BlockchainError::Kind::TransactionError, BK::CoinbaseNotMatured},
        {"bad signature",
         [](ChainBuilder& b, auto&) {
             Transaction tx = b.spend(b.take_coins(1), 1, 500, KeyKind::P2PKH);
             auto& in = tx.inputs[0];
             // The coin's key kind decides where the signature is: in the input script for a
             // legacy coin, in the witness for a segwit one. Byte 10 lies inside the signature in
             // both, past any push opcode and DER header.
             if (in.script_sig.empty()) {
                 Bytes sig = in.witness[0];
                 sig[10] ^= 1;
                 in.witness.set(0, sig);
             } else {
                 in.script_sig.bytes()[10] ^= 1;
             }
             return b.assemble({tx});
         },
         BlockchainError::Kind::TransactionError, BK::ScriptValidationError},
        {"spends more than its inputs",
         [](ChainBuilder& b, auto&) {
             const auto coins = b.take_coins(1);
             return b.assemble({b.signed_spend(coins, {TxOut{coins[0].txout.value + 1, kAnyone}})});
         },
         BlockchainError::Kind::TransactionError, BK::NotEnoughMoney},
        {"output above the money supply",
         [](ChainBuilder& b, auto&) {
             // One above the supply is refused on the output alone, before inputs and outputs are
             // compared; otherwise the row would end in NotEnoughMoney.
             return b.assemble({b.signed_spend(b.take_coins(1), {TxOut{bitcoin::kMaxMoney + 1, kAnyone}})});
         },
         BlockchainError::Kind::BlockValidation, BK::TooManyCoins},
        {"non-final transaction",
         [](ChainBuilder& b, auto&) {
             // 500 is the lock time; below 500,000,000 it means a height, and 111 has not passed
             // it.
             return b.assemble({b.signed_spend(b.take_coins(1), {TxOut{1000, kAnyone}}, 500)});
         },
         BlockchainError::Kind::BlockValidation, BK::NonFinalTransaction},
        {"relative lock time not reached",
         [](ChainBuilder& b, auto&) {
             // A sequence of 200 asks for 200 blocks of age, more than this chain of 110 can give
             // a coin.
             return b.assemble({b.signed_spend(b.take_coins(1), {TxOut{1000, kAnyone}}, 0, 200)});
         },
         BlockchainError::Kind::TransactionError, BK::BadRelativeLockTime},
        {"first transaction is not a coinbase",
         [](ChainBuilder& b, auto&) {
             // A legacy spend, so that no witness commitment is needed without the coinbase.
             auto coins = b.take_coins(3);
             std::erase_if(coins, [](const Coin& c) { return c.kind != KeyKind::P2PKH; });
             return b.assemble_altered({b.spend(coins, 1, 500, KeyKind::P2PKH)}, [](Block& blk) {
                 blk.txdata.erase(blk.txdata.begin());
             });
         },
         BlockchainError::Kind::BlockValidation, BK::FirstTxIsNotCoinbase},
        {"coinbase signature script too short",
         [](ChainBuilder& b, auto&) {
             return b.assemble_altered({}, [](Block& blk) {
                 // One byte, where a coinbase script needs 2 to 100.
                 blk.txdata[0].inputs[0].script_sig = Script{bitcoin::OP_1};
             });
         },
         BlockchainError::Kind::TransactionError, BK::InvalidCoinbase},
        {"null previous output outside the coinbase",
         [](ChainBuilder& b, auto&) {
             Transaction tx = b.spend_anyone({bitcoin::OutPoint{{}, bitcoin::OutPoint::kNullIndex}}, 1);
             // Two bytes satisfy the coinbase script length, so the transaction would pass as a
             // coinbase; what is wrong is its place after the real one.
             tx.inputs[0].script_sig = Script{bitcoin::OP_1, bitcoin::OP_1};
             return b.assemble({tx});
         },
         BlockchainError::Kind::TransactionError, BK::NullPrevOut},
        {"no transactions",
         [](ChainBuilder& b, auto&) {
             return b.assemble_altered({}, [](Block& blk) { blk.txdata.clear(); });
         },
         BlockchainError::Kind::BlockValidation, BK::EmptyBlock},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row works on its own copy, so coins taken and blocks assembled by one row do not
        // alter the height or coins of the next.
        ChainBuilder b = *builder_;
        const Block blk = row.make(b, blocks_);
        // Builds the proof and spent outputs that go with the finished block, even though it is
        // invalid, so that connect_block gets as far as the rule under test.
        const auto built = b.prepare(blk);
        const auto acc = chain_->acc();
        const auto validated = *chain_->get_validation_index();
        ASSERT_TRUE(chain_->accept_header(blk.header));
        const auto r = chain_->connect_block(built.block, built.proof, built.spent);
        ASSERT_FALSE(r);
        test::expect_rule(r.error(), row.kind, row.validation);
        // Nothing of the failed block may stick: same accumulator, same validated height, no roots
        // stored for the next height, and the block's header still marked as header-only.
        EXPECT_EQ(chain_->acc(), acc);
        EXPECT_EQ(*chain_->get_validation_index(), validated);
        EXPECT_EQ(chain_->get_disk_block_header(blk.hash())->state(), DiskBlockHeader::State::HeadersOnly);
        EXPECT_FALSE(*chain_->get_roots_for_block(validated + 1));
        // Back to the validated tip for the next row.
        ASSERT_TRUE(chain_->invalidate_block(blk.hash()));
    }
}

TEST_F(BadBlockTest, AWrongProofIsAnAccumulatorError) {
    ChainBuilder b = *builder_;
    auto built = b.mine({b.spend(b.take_coins(2), 1, 500, KeyKind::P2WPKH)});
    ASSERT_FALSE(built.proof.hashes.empty());
    auto bytes = built.proof.hashes[0].bytes();
    bytes[0] ^= 1;
    // The block and its spent outputs stay valid; one flipped bit in the proof is the sole change,
    // so the error must come from the accumulator.
    built.proof.hashes[0] = accumulator::BitcoinNodeHash(bytes);
    ASSERT_TRUE(chain_->accept_header(built.block.header));
    const auto r = chain_->connect_block(built.block, built.proof, built.spent);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), BlockchainError::Kind::AccumulatorError);
    EXPECT_FALSE(*chain_->get_roots_for_block(111));
    ASSERT_TRUE(chain_->invalidate_block(built.block.hash()));
}

// BIP34 put at a low height on otherwise regtest parameters: the same block, whose coinbase
// does not open with its height, at the activation height and one below it.
TEST(Bip34Test, TheActivationHeightIsTheFirstThatNeedsTheHeightInTheCoinbase) {
    constexpr std::uint32_t kHeight = 5;
    struct Case {
        std::uint32_t activation;
        bool accepted;
    };
    for (const Case c : {Case{kHeight, false}, Case{kHeight + 1, true}}) {
        SCOPED_TRACE(c.activation);
        ChainParams params = ChainParams::from(bitcoin::Network::Regtest);
        params.params.bip34_height = c.activation;
        test::TempDir dir;
        auto created = ChainState::create(test::open_store(test::chain_config(dir.store())),
                                          test::options(bitcoin::Network::Regtest), std::move(params));
        ASSERT_TRUE(created) << created.error();
        ChainState& chain = **created;
        ChainBuilder b;
        // Stops at height 4, so the block assembled next is number 5.
        while (b.height() + 1 < kHeight) {
            const auto built = b.mine();
            ASSERT_TRUE(chain.accept_header(built.block.header));
            ASSERT_TRUE(chain.connect_block(built.block, built.proof, built.spent));
        }
        const Block blk = b.assemble_altered({}, [](Block& block) {
            // Four bytes in all, within the 2 to 100 allowed, so the length rule passes; the push
            // is just not the height 5.
            block.txdata[0].inputs[0].script_sig = Script().push(Bytes{'t', 'v', 'x'});
        });
        ASSERT_GE(blk.header.version, 2);  // passes the version rule: only the coinbase can fail
        const auto built = b.prepare(blk);
        ASSERT_TRUE(chain.accept_header(blk.header));
        const auto r = chain.connect_block(built.block, built.proof, built.spent);
        if (c.accepted) {
            EXPECT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*chain.get_validation_index(), kHeight);
        } else {
            ASSERT_FALSE(r);
            test::expect_rule(r.error(), BlockchainError::Kind::BlockValidation, BK::BadBip34);
        }
    }
}

}  // namespace
}  // namespace tarvenix::chain
