// The difficulty rules: the retarget at multiples of 2016, the testnet minimum-difficulty
// exception and its walk-back, BIP94's time-warp rule and retarget base, and the
// reorganisation onto a branch that forks below an assumed-valid block.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>

#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain_builder/chain_builder.hpp"
#include "chain_state_support.hpp"

namespace tarvenix::chain {
namespace {

using bitcoin::BlockHeader;
using bitcoin::Network;
using test::TempDir;
using BK = BlockValidationErrors::Kind;
using State = DiskBlockHeader::State;

struct NextWorkRow {
    const char* name;
    std::uint32_t base_bits;
    std::int64_t first_time;
    std::int64_t last_time;
    std::uint32_t expected;
};

TEST(NextWorkRequiredTest, MainnetRetargets) {
    const ConsensusParams params = ChainParams::from(Network::Bitcoin).params;
    constexpr std::int64_t kTimespan = 1'209'600;
    const NextWorkRow rows[] = {
        // Bitcoin Core's pow tests.
        {"blocks 30240 to 32255", 0x1d00ffff, 1261130161, 1262152739, 0x1d00d86a},
        {"blocks 0 to 2015: capped at the limit", 0x1d00ffff, 1231006505, 1233061996, 0x1d00ffff},
        {"blocks 66528 to 68543: held at a quarter", 0x1c05a3f4, 1279008237, 1279297671, 0x1c0168fd},
        {"up to block 46367: held at four times", 0x1c387f6f, 1263163443, 1269211443, 0x1d00e1fd},
        // The clamp's bounds.
        {"exactly the timespan keeps the bits", 0x1b0404cb, 0, kTimespan, 0x1b0404cb},
        {"four timespans multiply the target by four", 0x1b0404cb, 0, 4 * kTimespan, 0x1b10132c},
        {"ten timespans count as four", 0x1b0404cb, 0, 10 * kTimespan, 0x1b10132c},
        {"a quarter divides by four, the mantissa rounded down", 0x1b0404cb, 0, kTimespan / 4, 0x1b010132},
        {"less than a quarter counts as a quarter", 0x1b0404cb, 0, 1000, 0x1b010132},
        {"a last block older than the first counts as a quarter", 0x1b0404cb, 5000, 1000, 0x1b010132},
        // The limit's cap.
        {"one and a half timespans from half the limit", 0x1d008000, 0, kTimespan * 3 / 2, 0x1d00c000},
        {"twice half the limit is just above it: capped", 0x1d008000, 0, 2 * kTimespan, 0x1d00ffff},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(calculate_next_work_required(params, r.base_bits, r.first_time, r.last_time), r.expected)
            << r.name;
    }
}

TEST(NextWorkRequiredTest, TheLimitTimesFourTimespansFitsOnEveryRetargetingNetwork) {
    // Signet's limit is the tightest: times four timespans it is just below 2^256.
    const std::pair<Network, std::uint32_t> networks[] = {
        {Network::Bitcoin, 0x1d00ffff}, {Network::Testnet, 0x1d00ffff},
        {Network::Testnet4, 0x1d00ffff}, {Network::Signet, 0x1e0377ae}};
    for (const auto& [network, limit_bits] : networks) {
        SCOPED_TRACE(bitcoin::network_name(network));
        const ChainParams p = ChainParams::from(network);
        EXPECT_EQ(p.params.pow_limit.to_compact(), limit_bits);
        EXPECT_EQ(p.genesis.header.bits, limit_bits);
        const auto timespan = static_cast<std::int64_t>(p.params.pow_target_timespan);
        EXPECT_EQ(calculate_next_work_required(p.params, limit_bits, 0, 4 * timespan), limit_bits);
        EXPECT_EQ(calculate_next_work_required(p.params, limit_bits, 0, timespan), limit_bits);
        EXPECT_EQ(calculate_next_work_required(p.params, limit_bits, 0, timespan / 4),
                  (p.params.pow_limit >> 2).to_compact());
    }
}

// Header-level tests run on copies of the networks' parameters whose proof-of-work limit is
// easy enough to mine in a test. Their genesis blocks carry harder bits, so that a header at
// the minimum difficulty and one at the walk-back's difficulty differ.
constexpr std::uint32_t kLimitBits = 0x200fffff;    // about 2^252
constexpr std::uint32_t kGenesisBits = 0x1f7fffff;  // about 2^247
constexpr std::int64_t kNow = 2'000'000'000;

ChainParams easy_params(Network network) {
    ChainParams p = ChainParams::from(network);
    p.params.pow_limit = bitcoin::ArithU256::from_compact(kLimitBits);
    p.genesis.header.bits = kGenesisBits;
    return p;
}

// A child `seconds` after `parent`; `salt` tells apart headers that would otherwise be equal.
BlockHeader child(const BlockHeader& parent, std::int64_t seconds, std::uint32_t bits, std::uint32_t salt = 0) {
    BlockHeader h;
    h.version = 0x20000000;
    h.prev_blockhash = parent.hash();
    h.merkle_root.bytes[0] = static_cast<std::uint8_t>(salt);
    h.merkle_root.bytes[1] = static_cast<std::uint8_t>(salt >> 8);
    h.time = static_cast<std::uint32_t>(parent.time + seconds);
    h.bits = bits;
    return testing::ChainBuilder::mined(h);
}

class HeaderChain {
public:
    explicit HeaderChain(ChainParams params) {
        headers_.push_back(params.genesis.header);
        auto options = test::options(params.network, kNow);
        auto chain = ChainState::create(test::open_store(test::chain_config(dir_.store(), 256)), std::move(options),
                                        std::move(params));
        if (chain) chain_ = std::move(*chain);
        else ADD_FAILURE() << chain.error();
    }

    // Extends the main chain; false (with a test failure) when the header is refused.
    bool extend(std::int64_t seconds, std::uint32_t bits) {
        const BlockHeader h = child(headers_.back(), seconds, bits);
        const auto r = chain_->accept_header(h);
        EXPECT_TRUE(r) << "height " << headers_.size() << ": " << r.error().to_string();
        if (r) headers_.push_back(h);
        return bool(r);
    }

    ChainState& chain() { return *chain_; }
    const BlockHeader& at(std::size_t height) const { return headers_.at(height); }
    std::size_t height() const { return headers_.size() - 1; }

private:
    TempDir dir_;
    std::shared_ptr<ChainState> chain_;
    std::vector<BlockHeader> headers_;
};

struct HeaderRow {
    const char* name;
    HeaderChain* chain;
    std::size_t parent;
    std::int64_t seconds;  // after the parent
    std::uint32_t bits;
    std::optional<BK> error;
};

void check_rows(std::span<const HeaderRow> rows) {
    std::uint32_t salt = 1;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const BlockHeader h = child(r.chain->at(r.parent), r.seconds, r.bits, salt++);
        const BestChain before = r.chain->chain().best_chain();
        const auto result = r.chain->chain().accept_header(h);
        if (r.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), BlockchainError(BlockValidationErrors(*r.error)));
            EXPECT_EQ(r.chain->chain().best_chain(), before);
            EXPECT_EQ(r.chain->chain().get_disk_block_header(h.hash()).error().kind(),
                      BlockchainError::Kind::BlockNotPresent);
        } else {
            EXPECT_TRUE(result) << result.error().to_string();
        }
    }
}

TEST(MinimumDifficultyTest, TwentyMinutesAfterTheParentAllowTheLimit) {
    // Testnet: genesis, a block at the genesis bits, then two at the minimum difficulty.
    HeaderChain testnet(easy_params(Network::Testnet));
    ASSERT_TRUE(testnet.extend(600, kGenesisBits));
    ASSERT_TRUE(testnet.extend(1201, kLimitBits));
    ASSERT_TRUE(testnet.extend(1500, kLimitBits));
    HeaderChain mainnet(easy_params(Network::Bitcoin));
    ASSERT_TRUE(mainnet.extend(600, kGenesisBits));

    // The first rows walk the run before any walk from inside it was remembered.
    const HeaderRow rows[] = {
        {"1200 s after a run at the limit: the last normal bits", &testnet, 3, 1200, kGenesisBits, {}},
        {"1200 s after a run at the limit: the parent's bits are refused", &testnet, 3, 1200, kLimitBits,
         BK::BadDiffBits},
        {"1201 s after a normal block: the limit", &testnet, 1, 1201, kLimitBits, {}},
        {"1201 s after a normal block: its bits are refused", &testnet, 1, 1201, kGenesisBits, BK::BadDiffBits},
        {"1200 s after a normal block: its bits", &testnet, 1, 1200, kGenesisBits, {}},
        {"1200 s after a normal block: the limit is refused", &testnet, 1, 1200, kLimitBits, BK::BadDiffBits},
        {"earlier than the parent: the last normal bits", &testnet, 3, -1, kGenesisBits, {}},
        {"1201 s after a run at the limit: the limit", &testnet, 3, 1201, kLimitBits, {}},
        {"mainnet has no exception: the limit is refused", &mainnet, 1, 1201, kLimitBits, BK::BadDiffBits},
        {"mainnet: the parent's bits", &mainnet, 1, 1201, kGenesisBits, {}},
    };
    check_rows(rows);
}

// The period from the genesis block to height 2015 at the minimum difficulty, each block
// half an hour after its parent. The timespan is cut to 4 seconds: a base target times the
// clamped timespan must fit in 256 bits, which near this limit needs a timespan of a few
// seconds; and every period then lasts more than four timespans, so a retarget gives four
// times its base target, capped at the limit.
constexpr std::int64_t kGap = 1800;
constexpr std::uint32_t kFourTimesGenesis = 0x2001ffff;

ChainParams retarget_params(Network network) {
    ChainParams p = easy_params(network);
    p.params.pow_target_timespan = 4;
    return p;
}

void fill_first_period(HeaderChain& c, std::uint32_t bits = kLimitBits) {
    while (c.height() < 2015)
        if (!c.extend(kGap, bits)) return;
}

TEST(RetargetTest, FirstBlockOfThePeriodByNetwork) {
    HeaderChain testnet4(retarget_params(Network::Testnet4));
    HeaderChain testnet(retarget_params(Network::Testnet));
    HeaderChain regtest(ChainParams::from(Network::Regtest));
    fill_first_period(testnet4);
    fill_first_period(testnet);
    fill_first_period(regtest, 0x207fffff);
    ASSERT_FALSE(::testing::Test::HasFailure());

    const HeaderRow rows[] = {
        // BIP94: the base is the first block's (the genesis block's) bits, never the limit the
        // minimum-difficulty blocks carry, and the time may go back by 600 s at most.
        {"testnet4: four times the first block's target", &testnet4, 2015, kGap, kFourTimesGenesis, {}},
        {"testnet4: the parent's bits are refused", &testnet4, 2015, kGap, kLimitBits, BK::BadDiffBits},
        {"testnet4: 600 s before the parent", &testnet4, 2015, -600, kFourTimesGenesis, {}},
        {"testnet4: 601 s before the parent", &testnet4, 2015, -601, kFourTimesGenesis, BK::BIP94TimeWarp},
        // Testnet: four times the parent's target, capped; no time-warp rule.
        {"testnet: the parent's target, capped", &testnet, 2015, kGap, kLimitBits, {}},
        {"testnet: BIP94's base is refused", &testnet, 2015, kGap, kFourTimesGenesis, BK::BadDiffBits},
        {"testnet: 601 s before the parent", &testnet, 2015, -601, kLimitBits, {}},
        // Regtest does not retarget.
        {"regtest: the parent's bits", &regtest, 2015, 600, 0x207fffff, {}},
    };
    check_rows(rows);
}

TEST(RetargetTest, SideChainFindsItsFirstBlockByWalking) {
    HeaderChain c(retarget_params(Network::Testnet4));
    fill_first_period(c);
    ASSERT_FALSE(::testing::Test::HasFailure());
    // A branch from height 2000 to 2015, off the main chain.
    std::vector<BlockHeader> side{c.at(2000)};
    while (side.size() < 16) {
        side.push_back(child(side.back(), kGap + 1, kLimitBits));
        ASSERT_TRUE(c.chain().accept_header(side.back()));
    }
    ASSERT_EQ(c.chain().get_disk_block_header(side.back().hash())->state(), State::InFork);
    for (const auto& [bits, error] : {std::pair<std::uint32_t, std::optional<BK>>{kLimitBits, BK::BadDiffBits},
                                      {kFourTimesGenesis, std::nullopt}}) {
        SCOPED_TRACE(bits);
        const auto r = c.chain().accept_header(child(side.back(), kGap, bits));
        if (error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), BlockchainError(BlockValidationErrors(*error)));
        } else {
            EXPECT_TRUE(r) << r.error().to_string();
        }
    }
    // One more block of work than the main chain: the branch is the best chain now.
    EXPECT_EQ(c.chain().get_height(), 2016u);
}

TEST(RetargetTest, WalkBackStopsAtTheFirstBlockOfThePeriod) {
    // On testnet the retarget at 2016 gives the limit here: the walk back from a block above it
    // stops at 2016 with the limit, and does not go on to the genesis block's bits.
    HeaderChain c(retarget_params(Network::Testnet));
    fill_first_period(c);
    ASSERT_TRUE(c.extend(kGap, kLimitBits));  // 2016
    ASSERT_TRUE(c.extend(kGap, kLimitBits));  // 2017
    const HeaderRow rows[] = {
        {"the first block's bits", &c, 2017, 600, kLimitBits, {}},
        {"bits from before the period are refused", &c, 2017, 600, kGenesisBits, BK::BadDiffBits},
    };
    check_rows(rows);
}

// ---- exact branch work ----

// Testnet inside its first period: the main chain runs on from the genesis block at the
// minimum difficulty, a branch forks from it with blocks at the genesis block's harder bits.
// One hard block has the work of exactly 32 easy ones, so a short hard branch wins or ties by
// the exact sums, while an estimate of the period's first work times its length would always
// keep the long easy chain.
TEST(BranchWorkTest, AShorterHarderBranchWinsOrLosesByItsExactWork) {
    constexpr std::size_t kMainLength = 64;
    struct Row {
        std::size_t easy_after_fork;  // main-chain blocks above the fork point
        std::size_t hard_branch;      // branch blocks
        bool reorganises;
    };
    // Equal work never reorganises.
    const Row rows[] = {{31, 1, true}, {32, 1, false}, {33, 1, false}, {63, 2, true}, {64, 2, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.hard_branch << " hard against " << row.easy_after_fork << " easy");
        HeaderChain c(easy_params(Network::Testnet));
        for (std::size_t i = 0; i < kMainLength; ++i) ASSERT_TRUE(c.extend(1201, kLimitBits));
        const auto easy = c.at(1).work(), hard = c.at(0).work();
        ASSERT_EQ(easy * 32, hard);

        const std::size_t fork = kMainLength - row.easy_after_fork;
        std::vector<BlockHeader> branch{c.at(fork)};
        for (std::size_t i = 0; i < row.hard_branch; ++i) {
            branch.push_back(child(branch.back(), 600, kGenesisBits, 1));
            const auto r = c.chain().accept_header(branch.back());
            ASSERT_TRUE(r) << r.error().to_string();
        }
        const auto main_work = hard + easy * static_cast<std::uint32_t>(kMainLength);
        const auto branch_work =
            hard + easy * static_cast<std::uint32_t>(fork) + hard * static_cast<std::uint32_t>(row.hard_branch);
        EXPECT_EQ(*c.chain().get_work(c.at(kMainLength).hash()), main_work);
        EXPECT_EQ(*c.chain().get_work(branch.back().hash()), branch_work);
        if (row.reorganises) {
            EXPECT_EQ(c.chain().get_best_block(), std::make_pair(static_cast<std::uint32_t>(fork + row.hard_branch),
                                                                 branch.back().hash()));
            EXPECT_EQ(c.chain().get_disk_block_header(c.at(kMainLength).hash())->state(), State::InFork);
        } else {
            EXPECT_EQ(c.chain().get_best_block(),
                      std::make_pair(static_cast<std::uint32_t>(kMainLength), c.at(kMainLength).hash()));
            EXPECT_EQ(c.chain().best_chain().alternative_tips, std::vector<bitcoin::uint256>{branch.back().hash()});
        }
    }
}

// ---- reorganisation onto a branch forking below an assumed-valid block ----

void accept_and_connect(ChainState& chain, const testing::BuiltBlock& built) {
    ASSERT_TRUE(chain.accept_header(built.block.header)) << built.height;
    const auto r = chain.connect_block(built.block, built.proof, built.spent);
    ASSERT_TRUE(r) << built.height << ": " << r.error().to_string();
}

accumulator::Stump forest_stump(const testing::ChainBuilder& b) {
    return accumulator::Stump{b.tracker().forest().roots(), b.tracker().forest().leaves()};
}

TEST(AssumedReorgTest, ForkBelowTheAssumedChainRestartsFromGenesis) {
    // How heights 1 to 4 came to be validated; the branch forks at height 2.
    enum class Setup { Connected, AssumedByUpdate, MarkedAssumedAt3 };
    struct Row {
        const char* name;
        Setup setup;
        std::uint32_t validation_height;
        bool empty_acc;
        IbdState ibd;
        State below_fork;
    };
    const IbdState syncing{IbdState::Tag::SyncingBlocks};
    const Row rows[] = {
        {"fork point fully valid", Setup::Connected, 2, false, IbdState{}, State::FullyValid},
        {"fork point stored as assumed valid", Setup::AssumedByUpdate, 0, true, syncing, State::HeadersOnly},
        {"fork point below a chain marked as assumed", Setup::MarkedAssumedAt3, 0, true, syncing,
         State::HeadersOnly},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto chain = test::new_chain(test::chain_config(dir.store()), Network::Regtest);
        testing::ChainBuilder main;
        std::vector<testing::BuiltBlock> built;
        for (int i = 0; i < 2; ++i) built.push_back(main.mine());
        testing::ChainBuilder side = main;
        built.push_back(main.mine());
        const accumulator::Stump at_3 = forest_stump(main);
        built.push_back(main.mine());
        if (row.setup == Setup::MarkedAssumedAt3) {
            for (const auto& b : built) ASSERT_TRUE(chain->accept_header(b.block.header));
            const auto marked = chain->mark_chain_as_assumed(at_3, built[2].block.hash());
            ASSERT_TRUE(marked && *marked);
            ASSERT_TRUE(chain->connect_block(built[3].block, built[3].proof, built[3].spent));
        } else {
            for (const auto& b : built) accept_and_connect(*chain, b);
        }
        ASSERT_EQ(*chain->get_validation_index(), 4u);
        if (row.setup == Setup::AssumedByUpdate) {
            for (std::uint32_t h = 1; h <= 2; ++h)
                ASSERT_TRUE(chain->update_header(DiskBlockHeader::assumed_valid(built[h - 1].block.header, h)));
        }
        const accumulator::Stump at_fork = forest_stump(side);

        side.set_spacing(601);  // distinct blocks from the main branch
        std::vector<testing::BuiltBlock> branch;
        for (int i = 0; i < 3; ++i) branch.push_back(side.mine());
        for (const auto& b : branch) ASSERT_TRUE(chain->accept_header(b.block.header));

        EXPECT_EQ(chain->get_best_block(), std::make_pair(5u, branch.back().block.hash()));
        EXPECT_EQ(*chain->get_validation_index(), row.validation_height);
        EXPECT_EQ(chain->acc(), row.empty_acc ? accumulator::Stump{} : at_fork);
        EXPECT_EQ(chain->ibd_state(), row.ibd);
        for (std::uint32_t h = 1; h <= 2; ++h) {
            const auto d = chain->get_disk_block_header(built[h - 1].block.hash());
            EXPECT_EQ(d->state(), row.below_fork) << h;
            EXPECT_EQ(d->height(), std::optional<std::uint32_t>(h));
        }
        for (std::size_t i = 2; i < 4; ++i)
            EXPECT_EQ(chain->get_disk_block_header(built[i].block.hash())->state(), State::InFork);
        for (const auto& b : branch) {
            EXPECT_EQ(chain->get_disk_block_header(b.block.hash())->state(), State::HeadersOnly);
            EXPECT_EQ(*chain->get_block_hash(b.height), b.block.hash());
        }

        // Validation goes on from the new validation index and ends at the branch's state.
        for (std::uint32_t h = row.validation_height + 1; h <= 2; ++h) {
            const auto r = chain->connect_block(built[h - 1].block, built[h - 1].proof, built[h - 1].spent);
            ASSERT_TRUE(r) << h << ": " << r.error().to_string();
        }
        for (const auto& b : branch) {
            const auto r = chain->connect_block(b.block, b.proof, b.spent);
            ASSERT_TRUE(r) << b.height << ": " << r.error().to_string();
        }
        EXPECT_EQ(*chain->get_validation_index(), 5u);
        EXPECT_EQ(chain->acc(), forest_stump(side));
    }
}

}  // namespace
}  // namespace tarvenix::chain
