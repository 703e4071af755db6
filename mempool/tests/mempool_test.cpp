/*
 * Checks the transaction pool from the outside, through acceptance, lookup, listing, byte
 * accounting, block consumption, ageing and block templates. Small helpers build transactions from
 * made-up outpoints or from the outputs of earlier ones, so a test can lay out independent spends,
 * conflicts or parent-child chains without real coins or signatures. The parameterized fixture
 * gives each test a new pool and the clock that pool was built with, once per bucket hash. Two
 * plain tests follow it: one fixes the colliding hash and follows three transactions through
 * removal, the other compares error texts without a pool.
 */
#include "mempool/mempool.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "bitcoin/merkle.hpp"

namespace tarvenix::mempool {
namespace {

using bitcoin::OutPoint;
using bitcoin::Transaction;
using bitcoin::uint256;
using Kind = domain::MempoolError::Kind;

// Ids for different `n` differ in the first byte, and the fixed last byte keeps the result from
// being all zeros even for 0.
uint256 id(std::uint8_t n) {
    uint256 h;
    h.bytes[0] = n;
    h.bytes[31] = 0x77;
    return h;
}

// A transaction spending `spends` with `outputs` outputs; `tag` makes its id unique.
Transaction spending(std::vector<OutPoint> spends, std::uint32_t outputs = 2, std::uint32_t tag = 0) {
    Transaction tx;
    tx.version = 2;
    // The lock time is part of what the txid hashes, so two transactions with the same spends and
    // outputs still get different ids when their tags differ.
    tx.lock_time = tag;
    for (const auto& prevout : spends) {
        bitcoin::TxIn in;
        in.prevout = prevout;
        // Witness data adds to the total size and weight but not to the txid, so changing it would
        // not make a transaction distinct.
        in.witness = {Bytes(64, 1)};
        tx.inputs.push_back(in);
    }
    // Values count up from 1000 so that outputs of one transaction are not identical.
    for (std::uint32_t i = 0; i < outputs; ++i) tx.outputs.push_back({1'000 + i, bitcoin::Script(Bytes(34, 0x51))});
    return tx;
}

// `vout` is not checked against the outputs of `tx`; the caller keeps it in range.
OutPoint out(const Transaction& tx, std::uint32_t vout) { return {tx.txid(), vout}; }

// Every id in one bucket: the pool must still tell transactions apart by their whole id.
std::size_t one_bucket(const uint256&) { return 7; }

// `name` becomes the test name's suffix, so it must be unique in the table and hold only
// characters that GoogleTest accepts.
struct BucketHashCase {
    const char* name;
    TxidBucketHash hash;
};

// The salted hash gets fixed arguments rather than random ones, so its spread over buckets is the
// same on each run.
const BucketHashCase kBucketHashes[] = {{"Salted", salted_txid_hash({1, 2})}, {"OneBucket", one_bucket}};

// Every behaviour holds whether ids spread over buckets or all share one.
struct PoolTest : ::testing::TestWithParam<BucketHashCase> {
    // Must stay declared before `pool`: members are initialized in declaration order and the
    // pool's constructor takes the clock.
    rt::Clock clock;
    Mempool pool{clock, GetParam().hash};

    // For tests that need another byte limit or an untouched pool; it shares the fixture's clock
    // and bucket hash.
    Mempool another(std::uint64_t max_bytes = kMaxMempoolBytes) const { return Mempool(clock, GetParam().hash, max_bytes); }
    bool pooled(const Transaction& tx) const { return pool.get_from_mempool(tx.txid()) != nullptr; }
};

INSTANTIATE_TEST_SUITE_P(BucketHashes, PoolTest, ::testing::ValuesIn(kBucketHashes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PoolTest, AcceptsOnceServesAndLists) {
    const Transaction a = spending({{id(1), 0}});
    ASSERT_TRUE(pool.accept_to_mempool(a));
    ASSERT_TRUE(pool.accept_to_mempool(a));  // the second time changes nothing
    // Would read twice the size if accepting the same transaction again were counted.
    EXPECT_EQ(pool.bytes_in_use(), a.total_size());
    ASSERT_TRUE(pooled(a));
    EXPECT_EQ(*pool.get_from_mempool(a.txid()), a);
    EXPECT_EQ(pool.list_mempool(), std::vector<uint256>{a.txid()});
    EXPECT_EQ(pool.get_from_mempool(id(9)), nullptr);
}

TEST_P(PoolTest, ByteLimitIsInclusive) {
    const Transaction a = spending({{id(1), 0}});
    const Transaction b = spending({{id(2), 0}});
    // One byte short of holding both: with two transactions of 200 bytes the limit is 399, so `a`
    // fits and `b` is refused, while the 400 used below admits both.
    Mempool tight = another(a.total_size() + b.total_size() - 1);
    ASSERT_TRUE(tight.accept_to_mempool(a));
    auto refused = tight.accept_to_mempool(b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::FullMempool);
    EXPECT_EQ(refused.error().to_string(), "The mempool is full and cannot accept any more transactions");

    Mempool exact = another(a.total_size() + b.total_size());
    ASSERT_TRUE(exact.accept_to_mempool(a));
    EXPECT_TRUE(exact.accept_to_mempool(b));
}

TEST_P(PoolTest, ContextFreeRulesAreConsensusFailures) {
    struct Case {
        Transaction tx;
        chain::BlockValidationErrors::Kind expected;
    };
    // The repeated input is expected as a consensus `DuplicateInput` wrapped in
    // `ConsensusValidation`, not as the pool's own `DuplicatedInputs` kind.
    const Case cases[] = {
        {spending({}), chain::BlockValidationErrors::Kind::EmptyInputs},
        {spending({{id(1), 0}}, 0), chain::BlockValidationErrors::Kind::EmptyOutputs},
        {spending({{id(1), 0}, {id(1), 0}}), chain::BlockValidationErrors::Kind::DuplicateInput},
        {spending({OutPoint{uint256{}, 0xffffffff}}), chain::BlockValidationErrors::Kind::NullPrevOut},
    };
    for (const auto& c : cases) {
        auto refused = pool.accept_to_mempool(c.tx);
        ASSERT_FALSE(refused);
        ASSERT_EQ(refused.error().kind(), Kind::ConsensusValidation);
        const auto& inner = refused.error().inner();
        // Has to stop the test when empty, because the lines below dereference `inner`.
        ASSERT_TRUE(inner.has_value());
        EXPECT_EQ(inner->transaction().error.kind(), c.expected);
        EXPECT_EQ(refused.error().to_string(),
                  "The transaction failed consensus validation: " + inner->to_string());
        EXPECT_EQ(refused.error().debug(), "ConsensusValidation(" + inner->debug() + ")");
    }
    // The loop reuses one pool, so this shows that none of the four refusals left bytes behind.
    EXPECT_EQ(pool.bytes_in_use(), 0u);
}

TEST_P(PoolTest, ConflictsAreSeenOnlyAmongPooledSpends) {
    const Transaction parent = spending({{id(1), 0}});
    const Transaction child = spending({out(parent, 0)}, 1, 1);
    ASSERT_TRUE(pool.accept_to_mempool(parent));
    ASSERT_TRUE(pool.accept_to_mempool(child));

    // Tag 2 gives this spend a different txid from `child`; with the same tag it would be the same
    // transaction and be accepted as a repeat.
    auto conflict = pool.accept_to_mempool(spending({out(parent, 0)}, 1, 2));
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind(), Kind::ConflictingTransaction);

    // Conflicts are judged per output, not per parent: output 1 is still unspent although output 0
    // is taken.
    const Transaction sibling = spending({out(parent, 1)}, 1, 3);
    ASSERT_TRUE(pool.accept_to_mempool(sibling));
    // Without a UTXO set, two spends of an output the pool does not hold both look fine.
    EXPECT_TRUE(pool.accept_to_mempool(spending({{id(5), 0}}, 1, 4)));
    EXPECT_TRUE(pool.accept_to_mempool(spending({{id(5), 0}}, 1, 5)));
}

TEST_P(PoolTest, ConsumedBlockRemovesItsTransactionsAndKeepsTheirChildren) {
    const Transaction parent = spending({{id(1), 0}});
    const Transaction child = spending({out(parent, 0), out(parent, 1)}, 1, 1);
    const Transaction other = spending({{id(2), 0}}, 1, 2);
    ASSERT_TRUE(pool.accept_to_mempool(parent));
    ASSERT_TRUE(pool.accept_to_mempool(child));
    ASSERT_TRUE(pool.accept_to_mempool(other));

    bitcoin::Block unrelated;
    unrelated.txdata = {spending({{id(3), 0}}, 1, 9)};
    // The returned list names the block's transactions whether or not the pool held them; here
    // nothing is removed and three remain.
    EXPECT_EQ(pool.consume_block(unrelated), std::vector<uint256>{unrelated.txdata[0].txid()});
    EXPECT_EQ(pool.list_mempool().size(), 3u);

    bitcoin::Block block;
    block.txdata = {unrelated.txdata[0], parent};
    EXPECT_EQ(pool.consume_block(block), (std::vector<uint256>{unrelated.txdata[0].txid(), parent.txid()}));
    EXPECT_FALSE(pooled(parent));
    ASSERT_TRUE(pooled(child));
    EXPECT_EQ(pool.bytes_in_use(), child.total_size() + other.total_size());
    // The child no longer depends on anything: a template holds it alone.
    const auto tmpl = pool.get_block_template(4, id(7), 5, 0x207fffff, 4'000'000);
    // Two entries, because `other` is still pooled beside the child.
    EXPECT_EQ(tmpl.txdata.size(), 2u);
}

TEST_P(PoolTest, StaleAfterAnHourAndAnyFraction) {
    const Transaction a = spending({{id(1), 0}});
    ASSERT_TRUE(pool.accept_to_mempool(a));
    EXPECT_TRUE(pool.get_stale().empty());
    // Moves the pool's time instead of waiting: the checks fall at 3599 s, not yet stale, and at
    // 3601 s, stale.
    clock.advance(std::chrono::seconds(3599));
    EXPECT_TRUE(pool.get_stale().empty());
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(pool.get_stale(), std::vector<uint256>{a.txid()});
}

TEST_P(PoolTest, TemplatePutsParentsFirstAndStopsAtTheWeightLimit) {
    // A chain of ten: whatever order the map walks them in, each comes after its parent.
    std::vector<Transaction> chain{spending({{id(1), 0}}, 1)};
    // Each link spends the single output of the one before, so only the first has no parent in the
    // pool.
    for (std::uint32_t i = 1; i < 10; ++i) chain.push_back(spending({out(chain.back(), 0)}, 1, i));
    for (const auto& tx : chain) ASSERT_TRUE(pool.accept_to_mempool(tx));

    const auto full = pool.get_block_template(0x20000000, id(7), 1234, 0x1d00ffff, 4'000'000);
    // Together with finding each link below, the equal size proves that a parent pulled in early
    // is not added a second time.
    ASSERT_EQ(full.txdata.size(), chain.size());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        auto at = std::find(full.txdata.begin(), full.txdata.end(), chain[i]);
        ASSERT_NE(at, full.txdata.end());
        if (i > 0) {
            EXPECT_LT(std::find(full.txdata.begin(), full.txdata.end(), chain[i - 1]), at);
        }
    }
    std::vector<uint256> ids;
    for (const auto& tx : full.txdata) ids.push_back(tx.txid());
    // The root covers the txids in template order, so the order chosen for the transactions and
    // the header must agree.
    EXPECT_EQ(full.header.merkle_root, bitcoin::merkle_root(ids));
    EXPECT_EQ(full.header.version, 0x20000000);
    EXPECT_EQ(full.header.prev_blockhash, id(7));
    EXPECT_EQ(full.header.time, 1234u);
    EXPECT_EQ(full.header.bits, 0x1d00ffffu);
    EXPECT_EQ(full.header.nonce, 0u);

    // One weight unit too little for the first link leaves the template empty, since the other
    // nine all descend from it.
    EXPECT_TRUE(pool.get_block_template(1, id(7), 0, 0, chain[0].weight() - 1).txdata.empty());
    const auto empty = another().get_block_template(1, id(7), 0, 0, 4'000'000);
    EXPECT_TRUE(empty.txdata.empty());
    EXPECT_EQ(empty.header.merkle_root, uint256{});
}

TEST(MempoolBuckets, TransactionsSharingABucketAreStoredServedAndDroppedApart) {
    rt::Clock clock;
    Mempool pool(clock, one_bucket);
    const Transaction a = spending({{id(1), 0}});
    const Transaction b = spending({{id(2), 0}});
    ASSERT_NE(a.txid(), b.txid());
    // b's child depends on b alone, though a sits in the same bucket.
    const Transaction child = spending({out(b, 0)}, 1, 1);
    for (const auto* tx : {&a, &b, &child}) ASSERT_TRUE(pool.accept_to_mempool(*tx));
    EXPECT_EQ(pool.bytes_in_use(), a.total_size() + b.total_size() + child.total_size());
    ASSERT_NE(pool.get_from_mempool(a.txid()), nullptr);
    ASSERT_NE(pool.get_from_mempool(b.txid()), nullptr);
    EXPECT_EQ(*pool.get_from_mempool(a.txid()), a);
    EXPECT_EQ(*pool.get_from_mempool(b.txid()), b);
    auto listed = pool.list_mempool();
    // Listing order is not part of what is tested, so both sides are sorted before comparing.
    std::sort(listed.begin(), listed.end());
    std::vector<uint256> expected{a.txid(), b.txid(), child.txid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    bitcoin::Block block_a;
    block_a.txdata = {a};
    // Removing `a` must not take `b` along, even though both hash to bucket 7.
    pool.consume_block(block_a);
    EXPECT_EQ(pool.get_from_mempool(a.txid()), nullptr);
    ASSERT_NE(pool.get_from_mempool(b.txid()), nullptr);
    // The child still needs b: a template pulls b in ahead of it.
    const auto tmpl = pool.get_block_template(4, id(7), 5, 0x207fffff, 4'000'000);
    ASSERT_EQ(tmpl.txdata.size(), 2u);
    EXPECT_EQ(tmpl.txdata[0], b);
    EXPECT_EQ(tmpl.txdata[1], child);

    bitcoin::Block block_b;
    block_b.txdata = {b};
    // With its parent consumed the child stays pooled, and the byte count falls to its size alone.
    pool.consume_block(block_b);
    EXPECT_EQ(pool.get_from_mempool(b.txid()), nullptr);
    EXPECT_EQ(pool.list_mempool(), std::vector<uint256>{child.txid()});
    EXPECT_EQ(pool.bytes_in_use(), child.total_size());
}

TEST(MempoolError, DisplayTexts) {
    using domain::MempoolError;
    // Texts are compared whole, so any rewording fails here; `debug` gives the bare kind name
    // where `to_string` gives a sentence.
    EXPECT_EQ(MempoolError(Kind::ConflictingTransaction).to_string(),
              "The transaction conflicts with another transaction in the mempool");
    EXPECT_EQ(MempoolError(Kind::DuplicatedInputs).to_string(), "The transaction has duplicate inputs");
    EXPECT_EQ(MempoolError(Kind::DuplicatedInputs).debug(), "DuplicatedInputs");
}

}  // namespace
}  // namespace tarvenix::mempool
