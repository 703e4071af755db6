/*
 * Feeds headers to a chain state and checks which chain it then calls best, what it keeps as side
 * branches and which headers it refuses. The first tests replay recorded testnet and mainnet data,
 * one of them connecting full blocks as well. The fixture tests mine regtest headers against a
 * fixed clock, so that time limits can be hit to the second. Rejections are compared with the
 * exact error, and the chain must be unchanged after them.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/testing/vectors.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain_builder/chain_builder.hpp"
#include "chain_state_support.hpp"
#include "vector_blocks.hpp"

namespace tarvenix::chain {
namespace {

using testing::ChainBuilder;
using test::TempDir;
using BK = BlockValidationErrors::Kind;
using State = DiskBlockHeader::State;
using bitcoin::BlockHeader;

BlockchainError rule(BK kind) { return BlockValidationErrors(kind); }

// The hex must hold a valid header, since both results are dereferenced directly.
BlockHeader decode_hex_header(const std::string& hex) {
    auto bytes = from_hex(hex);
    auto h = bitcoin::decode_header(*bytes);
    return *h;
}

TEST(AcceptHeaderTest, Testnet3HeadersWithTheirForkOnTheSide) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "blockheader_testnet3.hex");
    std::vector<BlockHeader> main, fork;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        // A match at position 0 marks a side-branch line; substr(5) drops the "fork:" prefix.
        if (line.rfind("fork:", 0) == 0) fork.push_back(decode_hex_header(line.substr(5)));
        else main.push_back(decode_hex_header(line));
    }
    ASSERT_EQ(main.size(), 546u);
    ASSERT_EQ(fork.size(), 2u);

    TempDir dir;
    auto chain = test::new_chain(test::chain_config(dir.store()), bitcoin::Network::Testnet);
    // In file order: the fork comes first and is the best chain until the real one outgrows it.
    for (const auto& h : fork) ASSERT_TRUE(chain->accept_header(h));
    // Two fork headers on top of genesis put the best tip at height 2.
    EXPECT_EQ(chain->get_best_block(), std::make_pair(2u, fork[1].hash()));
    for (const auto& h : main) {
        const auto r = chain->accept_header(h);
        ASSERT_TRUE(r) << r.error().to_string();
    }
    EXPECT_EQ(chain->get_best_block(), std::make_pair(546u, main.back().hash()));
    for (const auto& h : fork) EXPECT_EQ(chain->get_disk_block_header(h.hash())->state(), State::InFork);
    // Only the end of the branch is a tip; its first header is not listed separately.
    EXPECT_EQ(chain->best_chain().alternative_tips, std::vector<bitcoin::uint256>{fork[1].hash()});
    // Height 1 first belonged to fork[0], so this shows that the reorg rewrote the height index.
    EXPECT_EQ(*chain->get_block_hash(1), main[0].hash());
    // Exact work: every header has the minimum difficulty's work here.
    EXPECT_EQ(*chain->get_work(main.back().hash()), main[0].work() * 547);
    EXPECT_EQ(*chain->get_work(fork[1].hash()), main[0].work() * 3);
    // Accepting again changes nothing.
    EXPECT_TRUE(chain->accept_header(main[100]));
    EXPECT_EQ(chain->get_height(), 546u);
}

// btcd's made-up chain on the main network: blocks 1 to 4, then the branch 3A, 4A, 5A from block 2.
TEST(AcceptHeaderTest, BtcdBranchReorgsOnHeaders) {
    std::vector<std::vector<BlockHeader>> files;
    for (const char* name : {"btcd/blk_0_to_4.dat.bz2", "btcd/blk_3A.dat.bz2", "btcd/blk_4A.dat.bz2",
                             "btcd/blk_5A.dat.bz2"}) {
        TVX_LOAD_VECTOR_OR_SKIP(present, name);
        std::string why;
        const auto raw = bitcoin::testing::bunzip_vector(name, why);
        if (!raw) TVX_SKIP_OR_FAIL(why);
        const auto records = bitcoin::testing::split_block_records(*raw, bitcoin::testing::kMainnetMagic);
        ASSERT_TRUE(records) << name;
        std::vector<BlockHeader> headers;
        for (const auto& rec : *records) headers.push_back(bitcoin::decode_block(rec)->header);
        files.push_back(std::move(headers));
    }
    ASSERT_EQ(files[0].size(), 5u);
    TempDir dir;
    auto chain = test::new_chain(test::chain_config(dir.store()), bitcoin::Network::Bitcoin);
    // The first record is genesis, which a new chain already holds, so the loop below starts at 1.
    EXPECT_EQ(files[0][0].hash(), chain->get_block_hash(0).value());
    for (std::size_t i = 1; i < 5; ++i) {
        const auto r = chain->accept_header(files[0][i]);
        ASSERT_TRUE(r) << i << ": " << r.error().to_string();
    }
    const BlockHeader a3 = files[1][0], a4 = files[2][0], a5 = files[3][0];
    ASSERT_TRUE(chain->accept_header(a3));
    ASSERT_TRUE(chain->accept_header(a4));
    // 4A only ties with block 4 in work, and a tie keeps the chain that was there first.
    EXPECT_EQ(chain->get_best_block(), std::make_pair(4u, files[0][4].hash()));
    EXPECT_EQ(chain->best_chain().alternative_tips, std::vector<bitcoin::uint256>{a4.hash()});
    ASSERT_TRUE(chain->accept_header(a5));
    EXPECT_EQ(chain->get_best_block(), std::make_pair(5u, a5.hash()));
    // With 5A the branch has more work, so heights from 3 up now name its blocks, and the old tip
    // takes the place of 4A among the alternative tips.
    EXPECT_EQ(*chain->get_block_hash(3), a3.hash());
    EXPECT_EQ(chain->get_disk_block_header(files[0][3].hash())->state(), State::InFork);
    EXPECT_EQ(chain->get_disk_block_header(files[0][4].hash())->state(), State::InFork);
    EXPECT_EQ(chain->best_chain().alternative_tips, std::vector<bitcoin::uint256>{files[0][4].hash()});
    // Block 2 is the last one the two branches share, so the fork point of old block 4 is there.
    EXPECT_EQ(*chain->find_fork_point(files[0][4]).value().height(), 2u);
}

TEST(AcceptHeaderTest, MainnetBlocksConnectWithScripts) {
    TVX_LOAD_MAINNET_BLOCKS_OR_SKIP(raw);
    TempDir dir;
    auto chain = test::new_chain(test::chain_config(dir.store()), bitcoin::Network::Bitcoin);
    // Raw blocks carry no accumulator proof, so the tracker keeps a full forest and derives the
    // proof and the spent outputs for each block. It has to see the blocks in chain order.
    testing::UtreexoTracker tracker;
    std::uint32_t height = 0;
    std::size_t spends = 0;
    for (const auto& bytes : raw) {
        const auto block = bitcoin::decode_block(bytes);
        ASSERT_TRUE(block);
        ++height;
        // The header goes in first: connect_block refuses a block whose header is not stored.
        ASSERT_TRUE(chain->accept_header(block->header)) << height;
        const auto built = tracker.apply(*block, height);
        spends += built.spent.size();
        const auto r = chain->connect_block(built.block, built.proof, built.spent);
        ASSERT_TRUE(r) << height << ": " << r.error().to_string();
    }
    EXPECT_EQ(height, 255u);
    // Guards against a run of coinbase-only blocks, which would pass without checking a single
    // script.
    EXPECT_GT(spends, 0u);
    // The chain keeps only roots and a leaf count, so they are compared with those of the
    // tracker's full forest.
    EXPECT_EQ(chain->acc(), (accumulator::Stump{tracker.forest().roots(), tracker.forest().leaves()}));
    EXPECT_EQ(*chain->get_validation_index(), 255u);
}

class RegtestHeaderTest : public ::testing::Test {
protected:
    // The chain's clock stands still here, which makes the two-hour limit exact.
    static constexpr std::int64_t kNow = 1'700'000'000;
    void SetUp() override {
        chain_ = test::new_chain(test::chain_config(dir_.store()), bitcoin::Network::Regtest, kNow);
        // Only headers are accepted, so the fixture starts at height 12 with no block connected.
        for (int i = 0; i < 12; ++i) ASSERT_TRUE(chain_->accept_header(b_.mine().block.header));
    }
    // A candidate for the height after the builder's tip. The builder does not advance, so
    // repeated calls give siblings on the same parent.
    BlockHeader next() const { return b_.assemble({}).header; }

    TempDir dir_;
    std::shared_ptr<ChainState> chain_;
    ChainBuilder b_;
};

TEST_F(RegtestHeaderTest, RuleFailuresLeaveTheChainAsItWas) {
    const BestChain before = chain_->best_chain();
    const std::uint32_t mtp = *chain_->get_mtp_by_height(12);

    // Changing the nonce until the check fails leaves proof of work as the only broken rule.
    BlockHeader weak = next();
    while (weak.check_proof_of_work()) ++weak.nonce;
    BlockHeader orphan = next();
    orphan.prev_blockhash.bytes[0] ^= 1;
    // Any edit changes the hash, so this and the following cases are mined again; otherwise they
    // could fail on proof of work before reaching the rule they aim at.
    orphan = ChainBuilder::mined(orphan);
    BlockHeader old = next();
    // The time must be strictly greater than the median, so equality is the closest failing value.
    old.time = mtp;
    old = ChainBuilder::mined(old);
    BlockHeader future = next();
    // The limit is 7200 seconds ahead of the clock; 7201 is the first value beyond it.
    future.time = static_cast<std::uint32_t>(kNow + 7201);
    future = ChainBuilder::mined(future);
    BlockHeader bits = next();
    // One less than the expected 0x207fffff: a valid target that the header meets, yet not the one
    // required at this height.
    bits.bits = 0x207ffffe;
    bits = ChainBuilder::mined(bits);

    struct Case {
        const char* name;
        BlockHeader header;
        BlockchainError error;
    };
    const Case cases[] = {
        {"hash above its own target", weak, rule(BK::NotEnoughPow)},
        {"unknown parent", orphan, BlockchainError(BlockchainError::Kind::BlockNotPresent)},
        {"time at the median time past", old, rule(BK::BlockTimeTooOld)},
        {"more than two hours ahead", future, rule(BK::BlockTimeTooNew)},
        {"bits other than the expected", bits, rule(BK::BadDiffBits)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = chain_->accept_header(c.header);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // A refused header must neither move the chain nor be stored.
        EXPECT_EQ(chain_->best_chain(), before);
        EXPECT_EQ(chain_->get_disk_block_header(c.header.hash()).error().kind(),
                  BlockchainError::Kind::BlockNotPresent);
    }
    // One second later than each bound is fine.
    BlockHeader ok_time = next();
    ok_time.time = mtp + 1;
    EXPECT_TRUE(chain_->accept_header(ChainBuilder::mined(ok_time)));
    EXPECT_EQ(chain_->get_height(), 13u);
}

TEST_F(RegtestHeaderTest, AHeaderAtTheClockLimitIsTaken) {
    BlockHeader h = next();
    // Exactly 7200 seconds ahead is still allowed, one second less than the failing case above.
    h.time = static_cast<std::uint32_t>(kNow + 7200);
    EXPECT_TRUE(chain_->accept_header(ChainBuilder::mined(h)));
}

TEST_F(RegtestHeaderTest, VersionMinimumFollowsTheSoftForkHeights) {
    // Regtest enforces BIP66 (version 3) from height 1251; version 1 is fine below it.
    BlockHeader tip = b_.tip();
    // Captures the tip by reference, so each call extends the newest one. The copied merkle root
    // matches no block, which does not matter while only headers are accepted.
    const auto child = [&tip](std::int32_t version) {
        BlockHeader h = tip;
        h.prev_blockhash = tip.hash();
        h.time = tip.time + 600;
        h.version = version;
        return ChainBuilder::mined(h);
    };
    while (chain_->get_height() < 1250) {
        tip = child(1);
        ASSERT_TRUE(chain_->accept_header(tip));
    }
    // The chain stands at 1250, so this child would be block 1251, the first to need version 3.
    const auto r = chain_->accept_header(child(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), rule(BK::BadVersion));
    // The refused header changed nothing, so the same parent can be extended again at the same
    // height.
    EXPECT_TRUE(chain_->accept_header(child(3)));
}

TEST_F(RegtestHeaderTest, LocatorMedianTimeAndHexForms) {
    while (b_.height() < 20) ASSERT_TRUE(chain_->accept_header(b_.mine().block.header));
    std::vector<bitcoin::uint256> expected;
    // Single steps from 20 down to 10, then steps of 2 and 4; the next step of 8 would pass below
    // 0, so the list ends at genesis.
    for (std::uint32_t h : {20u, 19u, 18u, 17u, 16u, 15u, 14u, 13u, 12u, 11u, 10u, 8u, 4u, 0u})
        expected.push_back(*chain_->get_block_hash(h));
    EXPECT_EQ(chain_->get_block_locator(), expected);
    EXPECT_EQ(chain_->get_block_hash(21).error().kind(), BlockchainError::Kind::BlockNotPresent);

    // Blocks are 600 seconds apart: the median of 11 is the sixth from the top.
    const auto tip = *chain_->get_block_header(*chain_->get_block_hash(20));
    // The window is heights 10 to 20, its median is height 15, and 5 * 600 = 3000 seconds lie
    // between that and the tip.
    EXPECT_EQ(*chain_->get_mtp_by_height(20), tip.time - 5 * 600);
    EXPECT_EQ(*HeaderExt::calculate_median_time_past(tip, *chain_), tip.time - 5 * 600);
    EXPECT_EQ(*HeaderExt::get_height(tip, *chain_), 20u);
    EXPECT_EQ(HeaderExt::get_bits_hex(tip), "207fffff");
    // Exponent 0x20 means a 32-byte target: 3 mantissa bytes, then 29 zero bytes, or 58 hex zeros.
    EXPECT_EQ(HeaderExt::get_target_hex(tip), "7fffff" + std::string(58, '0'));
    // Heights 0 to 20 are 21 headers of equal work.
    EXPECT_EQ(WorkExt::to_string_hex(*HeaderExt::calculate_chain_work(tip, *chain_)),
              WorkExt::to_string_hex(tip.work() * 21));
}

}  // namespace
}  // namespace tarvenix::chain
