/*
 * Tests the watch-only wallet against a real key-value store in a temporary directory: descriptor
 * ranges, blocks, broadcasts, failed writes and reloads. The fixture wraps the store so that
 * writes can be counted or made to fail, and keeps a raw pointer to it beside the wallet that owns
 * it. Tests mine blocks on their own copy of a shared chain with pay() or the builder, then feed
 * them to the wallet with process(). Calling open_wallet() again reopens the same directory, which
 * stands for a restart, and snapshots taken before and after show whether anything changed.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "bitcoin/descriptor_checksum.hpp"
#include "bitcoin/merkle.hpp"
#include "chain_builder/chain_builder.hpp"
#include "common/common.hpp"
#include "raw_store.hpp"
#include "wallet_store/instrumented_store.hpp"
#include "watch_only/descriptor/derivation.hpp"
#include "watch_only/descriptor/output_descriptor.hpp"
#include "watch_only/kv_database.hpp"
#include "watch_only/lib.hpp"

namespace tarvenix::watch_only {
namespace {

using bitcoin::Amount;
using bitcoin::Script;
using tarvenix::testing::ChainBuilder;
using tarvenix::testing::InstrumentedStore;

const std::string kXpub =
    "xpub6BosfCnifzxcFwrSzQiqu2DBVTshkCXacvNsWGYJVVhhawA7d4R5WSWGFNbi8Aw6ZRc1brxMyWMzG3DSSSSoekkudhUd9yLb6qx39T9nMdj";
// The two descriptors share one key and differ only in the step before the wildcard, so the same
// index gives different scripts.
const std::string kReceive = "wpkh(" + kXpub + "/0/*)";
const std::string kChange = "wpkh(" + kXpub + "/1/*)";

// Derives the script straight from the descriptor, so expected values do not depend on what the
// wallet has cached.
Script receive_script(std::uint32_t index) {
    return descriptor::derive_addresses_from_descriptor(kReceive, index, 1).value().at(0);
}
ScriptHash hash_of(const Script& s) { return common::get_spk_hash(s); }

// A chain with mature coins, built once.
const ChainBuilder& base_chain() {
    static const ChainBuilder chain = [] {
        ChainBuilder b;
        // A coinbase can be spent only after 100 confirmations, so 101 blocks leave the earliest
        // coins spendable, and each block a test mines later matures another.
        for (int i = 0; i < 101; ++i) b.mine();
        return b;
    }();
    return chain;
}

// Everything a caller can see of a wallet, for comparisons.
struct Snapshot {
    // A script the wallet does not know shows as nullopt, distinct from a balance of zero. Entries
    // keep the order of the scripts passed in, so compare only snapshots taken with the same list.
    std::vector<std::pair<Script, std::optional<std::uint64_t>>> balances;
    std::vector<std::vector<CachedTransaction>> histories;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

class AddressCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A copy, so a test can mine and take coins without touching the chain other tests start
        // from.
        chain_ = base_chain();
        open_wallet();
    }

    void open_wallet(std::size_t map_size = KvDatabase::kDefaultMapSize) {
        // The old wallet owns the open database and must go first: LMDB does not allow one
        // environment to be open twice in a process. From here until the new store is assigned,
        // db_ must not be used.
        wallet_.reset();
        auto db = KvDatabase::open(dir_.path(), map_size);
        ASSERT_TRUE(db) << db.error().to_string();
        auto flaky = std::make_unique<InstrumentedStore>(std::move(*db));
        // Taken before ownership moves into the wallet; moving the unique_ptr leaves the store
        // itself in place, so the pointer holds as long as this wallet does.
        db_ = flaky.get();
        auto wallet = AddressCache::open(std::move(flaky), std::make_unique<chain::ConsensusMerkle>());
        ASSERT_TRUE(wallet) << wallet.error().to_string();
        wallet_ = std::move(*wallet);
    }

    // Read from the store and not from the wallet, so checks on it show what was really written.
    std::uint32_t derivation_index() const { return db_->store().get_stats().value().derivation_index; }

    // A block paying each (script, value) from one mature coin of the builder.
    testing::BuiltBlock pay(const std::vector<std::pair<Script, Amount>>& outputs) {
        std::vector<bitcoin::TxOut> outs;
        for (const auto& [s, v] : outputs) outs.push_back({v, s});
        // The payment comes after the coinbase, which is why tests find it at txdata[1] and expect
        // position 1.
        return chain_.mine({ChainBuilder::signed_spend(chain_.take_coins(1), outs)});
    }

    // A failure is reported but does not end the test; the caller then sees an empty result. Tests
    // that expect a failure, or pass another height, call block_process directly.
    ProcessedBlock process(const testing::BuiltBlock& b) {
        auto r = wallet_->block_process(b.block, b.height);
        EXPECT_TRUE(r) << r.error().to_string();
        return r ? *r : ProcessedBlock{};
    }

    // An unknown script gives the largest 64-bit value, so it cannot pass for a balance of zero.
    std::uint64_t balance(const Script& s) const { return wallet_->get_address_balance(hash_of(s)).value_or(~0ull); }
    // The script's history, each entry with its full record.
    std::vector<CachedTransaction> history(const Script& s) const {
        std::vector<CachedTransaction> out;
        // An unknown script gives an empty list here, the same as a known one without
        // transactions.
        for (const auto& entry : wallet_->get_address_history(hash_of(s)).value_or(std::vector<HistoryEntry>{}))
            out.push_back(wallet_->get_transaction(entry.hash).value().value());
        return out;
    }

    // Every watched script's history as the store alone gives it (each of its txids' records
    // read, the confirmed ones sorted into history order, the unconfirmed ones after them as
    // recorded) against the wallet's.
    void expect_histories_match_store() const {
        const auto& store = db_->store();
        const auto addresses = store.load().value();
        // With equal counts, the loop below, which goes over the store's addresses only, cannot
        // overlook extra ones in memory.
        EXPECT_EQ(addresses.size(), wallet_->get_cached_addresses().size());
        for (const CachedAddress& address : addresses) {
            // Height 0 marks an unconfirmed record. These are kept apart from the sort because
            // they must come last, in the order they were recorded, despite their low height.
            std::vector<HistoryEntry> confirmed, unconfirmed;
            for (const auto& txid : address.transactions) {
                const CachedTransaction t = store.get_transaction(txid).value();
                (t.height != 0 ? confirmed : unconfirmed).push_back({t.hash, t.height, t.position});
            }
            std::sort(confirmed.begin(), confirmed.end());
            confirmed.insert(confirmed.end(), unconfirmed.begin(), unconfirmed.end());
            EXPECT_EQ(wallet_->get_address_history(address.script_hash), confirmed);
        }
    }

    Snapshot snapshot(const std::vector<Script>& scripts) const {
        Snapshot s;
        for (const auto& script : scripts) {
            s.balances.emplace_back(script, wallet_->get_address_balance(hash_of(script)));
            s.histories.push_back(history(script));
        }
        return s;
    }

    tarvenix::testing::TempDir dir_;
    ChainBuilder chain_;
    // Not owned: points into the store held by wallet_ and is replaced at each open_wallet().
    InstrumentedStore* db_ = nullptr;
    std::unique_ptr<AddressCache> wallet_;
};

TEST_F(AddressCacheTest, DescriptorRanges) {
    auto first = wallet_->push_descriptor(kReceive);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 100u);
    EXPECT_EQ(first->back(), receive_script(99));
    EXPECT_EQ(derivation_index(), 100u);
    EXPECT_EQ(db_->writes, 2);  // the default stats at load, then one for the whole descriptor

    const auto again = wallet_->push_descriptor(kReceive);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "Descriptor is already cached: " + kReceive);
    // Duplicates are told apart by their text: the same descriptor with its checksum appended is
    // accepted as another one, and counts towards the four descriptors at the end.
    const std::string with_checksum = *bitcoin::add_descriptor_checksum(kReceive);
    EXPECT_TRUE(wallet_->push_descriptor(with_checksum));

    // A receive near the end of the range extends it; a later descriptor gets the whole range.
    process(pay({{receive_script(80), 1000}}));
    EXPECT_EQ(derivation_index(), 200u);
    EXPECT_TRUE(wallet_->is_address_cached(hash_of(receive_script(199))));
    const auto change = wallet_->push_descriptor(kChange);
    ASSERT_TRUE(change);
    // The new descriptor is derived up to the wallet's current index of 200, not the initial 100.
    EXPECT_EQ(change->size(), 200u);

    const auto fixed = wallet_->push_descriptor("wpkh(" + kXpub + "/<0;1>/5)");
    ASSERT_TRUE(fixed);
    // Without a wildcard each of the two paths gives exactly one script, whatever the derivation
    // index is.
    EXPECT_EQ(fixed->size(), 2u);

    const auto count = wallet_->get_cached_addresses().size();
    // Hardened children cannot be derived from a public key, and the rejected descriptor must
    // leave no scripts behind.
    const auto hardened = wallet_->push_descriptor("wpkh(" + kXpub + "/2/*h)");
    ASSERT_FALSE(hardened);
    EXPECT_EQ(hardened.error().to_string(),
              "Invalid descriptor: Derive descriptor error: hardened derivation needs the private key");
    EXPECT_EQ(wallet_->get_cached_addresses().size(), count);
    EXPECT_EQ(wallet_->get_descriptors().value().size(), 4u);
}

// A receive at index i extends the range of 100 when i + 20 reaches it.
class GapThreshold : public AddressCacheTest, public ::testing::WithParamInterface<std::pair<std::uint32_t, std::uint32_t>> {};

// 79 + 20 = 99 stays below 100 and changes nothing; 80 + 20 = 100 reaches it and the range grows
// to 200.
TEST_P(GapThreshold, ExtendsTheRange) {
    const auto [index, expected] = GetParam();
    ASSERT_TRUE(wallet_->push_descriptor(kReceive));
    process(pay({{receive_script(index), 1000}}));
    EXPECT_EQ(derivation_index(), expected);
    // Index 150 lies in the second hundred, so it is cached exactly when the range was extended.
    EXPECT_EQ(wallet_->is_address_cached(hash_of(receive_script(150))), expected == 200);
}

// 79 and 80 stand on either side of the threshold; 99 is the last script of the first range.
INSTANTIATE_TEST_SUITE_P(AddressCache, GapThreshold,
                         ::testing::Values(std::pair{79u, 100u}, std::pair{80u, 200u}, std::pair{99u, 200u}));

TEST_F(AddressCacheTest, MultipathScriptsCarryTheirOwnIndex) {
    ASSERT_TRUE(wallet_->push_descriptor("wpkh(" + kXpub + "/<0;1>/*)"));
    EXPECT_EQ(wallet_->get_cached_addresses().size(), 200u);
    // Change scripts stand at positions 100 to 199 of the derived list, with indexes 0 to 99.
    auto change = [](std::uint32_t i) { return descriptor::derive_addresses_from_descriptor(kChange, i, 1).value().at(0); };
    // This script is at position 110 of the list but has index 10. Judged by position, 110 + 20
    // would extend the range; by index, 10 + 20 = 30 must not.
    process(pay({{change(10), 1000}}));
    EXPECT_EQ(derivation_index(), 100u);
    // Index 85 + 20 = 105 passes 100, and both paths grow together: 2 x 200 = 400 scripts.
    process(pay({{change(85), 1000}}));
    EXPECT_EQ(derivation_index(), 200u);
    EXPECT_EQ(wallet_->get_cached_addresses().size(), 400u);
}

TEST_F(AddressCacheTest, BlocksMoveBalancesHistoriesAndProofs) {
    ASSERT_TRUE(wallet_->push_descriptor(kReceive));
    const Script a = receive_script(3), b = receive_script(4);
    const Script other = ChainBuilder::script_for(testing::KeyKind::P2WPKH, 77);

    // Output 1 pays a script that is not watched, so three of the four outputs count as received,
    // and a gets 5000 + 300 = 5300.
    const auto first = pay({{a, 5000}, {other, 1}, {b, 7000}, {a, 300}});
    const auto got = process(first);
    ASSERT_EQ(got.received.size(), 3u);
    EXPECT_EQ(got.received[0].output.script_pubkey, a);
    EXPECT_EQ(got.received[1].output.script_pubkey, b);
    EXPECT_EQ(got.received[2].output.value, 300);
    EXPECT_TRUE(got.spent_from.empty());
    EXPECT_EQ(balance(a), 5300u);
    EXPECT_EQ(balance(b), 7000u);

    const auto& paying = first.block.txdata[1];
    const bitcoin::OutPoint a0{paying.txid(), 0};
    EXPECT_EQ(wallet_->get_utxo(a0).value().value_or(bitcoin::TxOut{}).value, 5000);
    // The output to the unwatched script is not kept as a UTXO.
    EXPECT_FALSE(wallet_->get_utxo(bitcoin::OutPoint{paying.txid(), 1}).value());
    const auto h = history(a);
    // Two outputs of one transaction to the same script make a single history entry.
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].height, first.height);
    EXPECT_EQ(h[0].position, 1u);
    ASSERT_TRUE(h[0].merkle_block);
    // Rebuilding the root from the stored branch checks target, hashes and position together,
    // since a wrong one would lead to another root.
    EXPECT_EQ(bitcoin::merkle_root_from_branch(h[0].merkle_block->target, h[0].merkle_block->hashes,
                                               h[0].merkle_block->pos),
              first.block.header.merkle_root);

    // Spending a's first output, in a block with a second payment to b.
    auto spend = ChainBuilder::spend_anyone({a0}, 4000);
    auto pay_b = ChainBuilder::signed_spend(chain_.take_coins(1), {{900, b}});
    const auto second = chain_.mine({spend, pay_b});
    const auto spent = process(second);
    // Only a is listed: the coin that funds pay_b belongs to the builder and not to a watched
    // script. That leaves a with 5300 - 5000 = 300 and b with 7000 + 900 = 7900.
    ASSERT_EQ(spent.spent_from, std::vector<ScriptHash>{hash_of(a)});
    EXPECT_EQ(balance(a), 300u);
    EXPECT_EQ(balance(b), 7900u);
    EXPECT_FALSE(wallet_->get_utxo(a0).value());
    const auto hb = history(b);
    ASSERT_EQ(hb.size(), 2u);
    EXPECT_EQ(hb[0].height, first.height);
    EXPECT_EQ(hb[1].height, second.height);
    for (const auto& t : hb)
        EXPECT_EQ(bitcoin::merkle_root_from_branch(t.merkle_block->target, t.merkle_block->hashes, t.merkle_block->pos),
                  (t.height == first.height ? first : second).block.header.merkle_root);

    // Feeding either block again, in any order, changes nothing.
    const auto before = snapshot({a, b});
    // The later block goes first, so the earlier one is fed again when its output a0 is already
    // spent. Were a0 credited once more, a would show 5300 in place of 300.
    process(second);
    process(first);
    EXPECT_EQ(snapshot({a, b}), before);
    EXPECT_FALSE(wallet_->get_utxo(a0).value());

    // The wallet has processed a transaction paying this script, yet reports it as unknown and not
    // as empty.
    const ScriptHash unknown = hash_of(other);
    EXPECT_FALSE(wallet_->get_address_history(unknown));
    EXPECT_FALSE(wallet_->get_address_balance(unknown));
}

TEST_F(AddressCacheTest, SpendAndReceiveInOneTransaction) {
    ASSERT_TRUE(wallet_->push_descriptor(kReceive));
    const Script a = receive_script(1);
    const auto first = pay({{a, 5000}});
    process(first);
    auto back = ChainBuilder::spend_anyone({{first.block.txdata[1].txid(), 0}}, 0);
    // The output made by the helper is replaced, so the transaction spends 5000 from a and pays
    // 4500 back to it.
    back.outputs = {{4500, a}};
    const auto second = chain_.mine({back});
    const auto r = process(second);
    EXPECT_EQ(r.spent_from, std::vector<ScriptHash>{hash_of(a)});
    EXPECT_EQ(r.received.size(), 1u);
    EXPECT_EQ(balance(a), 4500u);
    EXPECT_EQ(history(a).size(), 2u);
    // Feeding the block again must neither take off the 5000 nor add the 4500 a second time.
    process(second);
    EXPECT_EQ(balance(a), 4500u);
}

TEST_F(AddressCacheTest, TransactionSeenAtAnotherHeightCountsOnce) {
    ASSERT_TRUE(wallet_->push_descriptor(kReceive));
    const Script a = receive_script(6);
    const auto block = pay({{a, 500}});
    process(block);
    // The same block given one height higher: the existing record moves to the new height, and the
    // 500 is not credited twice.
    ASSERT_TRUE(wallet_->block_process(block.block, block.height + 1));
    EXPECT_EQ(balance(a), 500u);
    const auto address_history = history(a);
    ASSERT_EQ(address_history.size(), 1u);
    EXPECT_EQ(address_history[0].height, block.height + 1);
}

TEST_F(AddressCacheTest, BroadcastThenConfirmation) {
    ASSERT_TRUE(wallet_->push_descriptor(kReceive));
    const Script a = receive_script(2);
    const auto earlier = pay({{a, 100}});
    process(earlier);
    const auto tx = ChainBuilder::signed_spend(chain_.take_coins(1), {{2000, a}});
    const auto matches = wallet_->cache_mempool_transaction(tx);
    ASSERT_TRUE(matches);
    ASSERT_EQ(matches->size(), 1u);
    EXPECT_EQ(matches->at(0).index, 0u);
    // The unconfirmed 2000 shows in the history but not in the balance, which stays at 100 until a
    // block confirms it.
    EXPECT_EQ(balance(a), 100u);
    auto h = history(a);
    ASSERT_EQ(h.size(), 2u);
    // The broadcast comes after the confirmed entry, with height 0 and an empty proof.
    EXPECT_EQ(h[1].height, 0u);
    EXPECT_EQ(h[1].merkle_block, MerkleProof{});
    EXPECT_EQ(wallet_->find_unconfirmed().value(), std::vector<bitcoin::Transaction>{tx});

    const auto block = chain_.mine({tx});
    process(block);
    // Confirmation adds the 2000 to the earlier 100 and takes the transaction off the unconfirmed
    // list.
    EXPECT_EQ(balance(a), 2100u);
    EXPECT_EQ(wallet_->get_height(tx.txid()).value(), block.height);
    EXPECT_TRUE(wallet_->find_unconfirmed().value().empty());

    // A second broadcast keeps the confirmed record.
    const auto proof = wallet_->get_transaction(tx.txid()).value()->merkle_block;
    // A broadcast has neither height nor proof, so overwriting the record with it would lose both.
    ASSERT_TRUE(wallet_->cache_mempool_transaction(tx));
    EXPECT_EQ(wallet_->get_height(tx.txid()).value(), block.height);
    EXPECT_EQ(wallet_->get_transaction(tx.txid()).value()->merkle_block, proof);
    h = history(a);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].height, earlier.height);
    EXPECT_EQ(h[1].height, block.height);
    EXPECT_EQ(balance(a), 2100u);

    // A broadcast spend lists the spent output first.
    const bitcoin::OutPoint spent{tx.txid(), 0};
    auto spend = ChainBuilder::spend_anyone({spent}, 1);
    // Appended after the output the helper makes, so the payment to a has index 1.
    spend.outputs.push_back({50, a});
    const auto both = wallet_->cache_mempool_transaction(spend);
    ASSERT_TRUE(both);
    ASSERT_EQ(both->size(), 2u);
    EXPECT_EQ(both->at(0).output.value, 2000);
    EXPECT_EQ(both->at(1).index, 1u);
    // An unconfirmed spend does not lower the balance: the 2000 it uses still counts and the new
    // 50 does not.
    EXPECT_EQ(balance(a), 2100u);
}

TEST_F(AddressCacheTest, HistoriesInMemoryMatchTheStore) {
    ASSERT_TRUE(wallet_->push_descriptor(kReceive));
    const Script a = receive_script(5), b = receive_script(6);
    const auto first = pay({{a, 5000}, {b, 700}});
    process(first);
    expect_histories_match_store();

    // Two broadcasts, the second spending the first's output to a; then a block that confirms
    // the first and pays b at a lower position.
    const auto to_b = ChainBuilder::signed_spend(chain_.take_coins(1), {{2000, b}});
    ASSERT_TRUE(wallet_->cache_mempool_transaction(to_b));
    auto back = ChainBuilder::spend_anyone({{to_b.txid(), 0}}, 0);
    back.outputs = {{1500, a}};
    ASSERT_TRUE(wallet_->cache_mempool_transaction(back));
    expect_histories_match_store();
    // After the coinbase at position 0, the payment of 10 takes position 1 and to_b position 2.
    // The wallet saw to_b first, so its history must be put in block order and not in order of
    // arrival.
    const auto second = chain_.mine({ChainBuilder::signed_spend(chain_.take_coins(1), {{10, b}}), to_b});
    process(second);
    expect_histories_match_store();

    // A spend of a's first output, confirmed; the earlier blocks fed again, one of them at
    // another height; re-broadcasts of a confirmed and an unconfirmed transaction.
    const auto third = chain_.mine({ChainBuilder::spend_anyone({{first.block.txdata[1].txid(), 0}}, 100)});
    process(third);
    process(first);
    // The second block comes in above the third, so its transactions have to move within histories
    // that are already built.
    ASSERT_TRUE(wallet_->block_process(second.block, third.height + 1));
    ASSERT_TRUE(wallet_->cache_mempool_transaction(to_b));
    ASSERT_TRUE(wallet_->cache_mempool_transaction(back));
    expect_histories_match_store();
    const std::uint32_t moved = third.height + 1;
    // Both transactions of the second block stand at the moved height, in position order. The
    // transaction back is in b's history because it spends b's output, and comes last because it
    // is unconfirmed.
    EXPECT_EQ(wallet_->get_address_history(hash_of(b)),
              (std::vector<HistoryEntry>{{first.block.txdata[1].txid(), first.height, 1},
                                         {second.block.txdata[1].txid(), moved, 1},
                                         {to_b.txid(), moved, 2},
                                         {back.txid(), 0, 0}}));
    EXPECT_EQ(wallet_->get_address_history(hash_of(a))->back(), (HistoryEntry{back.txid(), 0, 0}));

    // A failed write leaves memory as the store; a receive near the range's end extends it.
    const auto fourth = chain_.mine({back});
    db_->fail_writes = true;
    // Had it succeeded, this block would confirm back; after the failed write it must still be
    // unconfirmed in memory as well.
    EXPECT_FALSE(wallet_->block_process(fourth.block, fourth.height));
    db_->fail_writes = false;
    expect_histories_match_store();
    // 95 + 20 = 115 extends the range, so new scripts join while a, which already has a history,
    // gets another entry.
    process(pay({{receive_script(95), 300}, {a, 40}}));
    expect_histories_match_store();

    const auto scripts = wallet_->get_cached_addresses();
    const auto before = snapshot(scripts);
    // What was built up step by step in memory must equal what a fresh load makes of the store.
    open_wallet();
    expect_histories_match_store();
    EXPECT_EQ(snapshot(scripts), before);
}

TEST_F(AddressCacheTest, ReloadAfterCloseAndAfterKill) {
    const Script a = receive_script(70);
    // Both blocks are mined before the fork, so parent and child hold the same ones.
    const auto first = pay({{a, 1234}});
    const auto second = pay({{receive_script(85), 10}});
    const auto child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The child writes and dies without any clean-up.
        open_wallet();
        const bool ok = wallet_->push_descriptor(kReceive) && wallet_->block_process(first.block, first.height);
        // Code 1 means a write failed, and 2 that the kill did not take effect. The parent accepts
        // only death by SIGKILL, so either one fails the test.
        if (!ok) _exit(1);
        ::kill(::getpid(), SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // SIGKILL ends the process without running destructors, but the kernel keeps running, so this
    // covers a crash of the process and not a loss of power.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The parent's wallet was opened before the child wrote, so it has to load again to see the
    // data.
    open_wallet();
    EXPECT_EQ(balance(a), 1234u);
    // 70 + 20 = 90 stays below 100, so the child's block did not extend the range.
    EXPECT_EQ(derivation_index(), 100u);
    const auto scripts = wallet_->get_cached_addresses();
    EXPECT_EQ(scripts.size(), 100u);
    const auto before = snapshot(scripts);
    open_wallet();
    EXPECT_EQ(snapshot(scripts), before);

    // The derivation indexes come back with the descriptors: the gap still extends.
    process(second);
    EXPECT_EQ(derivation_index(), 200u);
    // Reopened once more, to show that the extension and the new balance were stored and not only
    // held in memory.
    open_wallet();
    EXPECT_EQ(wallet_->get_cached_addresses().size(), 200u);
    EXPECT_EQ(balance(receive_script(85)), 10u);
}

TEST_F(AddressCacheTest, FailedWritesChangeNothing) {
    ASSERT_TRUE(wallet_->push_descriptor(kReceive));
    // Index 90 makes the block do two things, credit a and extend the range (90 + 20 = 110), so a
    // half-applied block would show.
    const Script a = receive_script(90);
    const auto block = pay({{a, 500}});
    const auto scripts = wallet_->get_cached_addresses();
    const auto before = snapshot(scripts);

    db_->fail_writes = true;
    const auto r = wallet_->block_process(block.block, block.height);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Database error: kv error: Input/output error");
    EXPECT_FALSE(wallet_->push_descriptor(kChange));
    EXPECT_FALSE(wallet_->cache_address(Script{0x51}));
    // The script was not watched before, so the failed call must leave it unknown in memory too.
    EXPECT_FALSE(wallet_->is_address_cached(hash_of(Script{0x51})));
    EXPECT_EQ(snapshot(scripts), before);
    EXPECT_EQ(wallet_->get_cached_addresses().size(), scripts.size());
    EXPECT_EQ(derivation_index(), 100u);

    // Once the store works again the block is applied whole, once.
    db_->fail_writes = false;
    const int writes = db_->writes;
    process(block);
    // One write carries the whole block, including the range extension, so the store cannot end up
    // with only part of it.
    EXPECT_EQ(db_->writes, writes + 1);
    EXPECT_EQ(balance(a), 500u);
    EXPECT_EQ(derivation_index(), 200u);
    open_wallet();
    EXPECT_EQ(balance(a), 500u);
}

TEST_F(AddressCacheTest, FullMapIsAnError) {
    // A map this small fills after a number of descriptors, each adding 100 scripts.
    open_wallet(256 * 1024);
    for (int chain = 0; chain < 40; ++chain) {
        const auto addresses = wallet_->get_cached_addresses().size();
        const auto descriptors = wallet_->get_descriptors().value();
        const auto r = wallet_->push_descriptor("wpkh(" + kXpub + "/" + std::to_string(chain) + "/*)");
        // Descriptors that still fit are just steps on the way; the checks below are for the first
        // one that does not.
        if (r) continue;
        // rfind with position 0 returns 0 only when the message starts with this text, so whatever
        // follows it is left open.
        EXPECT_EQ(r.error().to_string().rfind("Database error: kv error: MDB_MAP_FULL", 0), 0u) << r.error().to_string();
        // The refused descriptor must not leave some of its scripts behind, nor its own entry.
        EXPECT_EQ(wallet_->get_cached_addresses().size(), addresses);
        EXPECT_EQ(wallet_->get_descriptors().value(), descriptors);
        return;
    }
    // Reached only if all 40 descriptors fit, in which case the full map was not tested at all.
    FAIL() << "the map never filled";
}

TEST_F(AddressCacheTest, CorruptWalletIsAnErrorAtLoad) {
    // Closed first, because the raw write opens the same directory. SetUp has already stored
    // default stats, which this record replaces.
    wallet_.reset();
    // Well-formed JSON that the loader still rejects, so the error comes from reading the record
    // and not from the store.
    tarvenix::testing::put_raw(dir_.path(), "stats", "stats", R"({"derivation_index":5})");
    auto db = KvDatabase::open(dir_.path());
    ASSERT_TRUE(db);
    // Opened by hand, since open_wallet() asserts success.
    const auto wallet = AddressCache::open(std::move(*db), std::make_unique<chain::ConsensusMerkle>());
    ASSERT_FALSE(wallet);
    EXPECT_EQ(wallet.error().kind(), WatchOnlyError::Kind::DatabaseError);
    EXPECT_EQ(wallet.error().to_string().rfind("Database error: JSON error: ", 0), 0u);
}

TEST_F(AddressCacheTest, CacheHeightThroughTheWallet) {
    // Before a height is set the call returns an error, and not a height of 0.
    EXPECT_FALSE(wallet_->get_cache_height());
    ASSERT_TRUE(wallet_->set_cache_height(812));
    EXPECT_EQ(wallet_->get_cache_height().value(), 812u);
}

}  // namespace
}  // namespace tarvenix::watch_only
