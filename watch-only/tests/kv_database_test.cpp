/*
 * Checks the wallet store at three levels: the JSON text of its records, the bytes that reach
 * disk, and its behaviour on damaged data or a full map. JSON tests compare whole strings, so
 * member order and spacing are part of the stored format. Disk tests go through the fixture, which
 * opens a KvDatabase in a temporary directory and can write raw values behind its back. The store
 * must be closed before such a raw write and opened again to see the effect.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "base/testing/skip.hpp"
#include "base/testing/temp_dir.hpp"
#include "common/common.hpp"
#include "watch_only/kv_database.hpp"
#include "raw_store.hpp"

namespace tarvenix::watch_only {
namespace {

using bitcoin::uint256;
using Kind = KvDatabaseError::Kind;

// Sets the two end bytes in internal order. Hex display is reversed, so last is shown first: id(2,
// 0xff) prints with a leading "ff".
uint256 id(std::uint8_t first, std::uint8_t last = 0) {
    uint256 v;
    v.bytes[0] = first;
    v.bytes[31] = last;
    return v;
}

// A segwit spend: one witness input, one legacy input with an empty witness, two outputs.
bitcoin::Transaction segwit_tx() {
    bitcoin::Transaction tx;
    // A negative version and a lock time above the signed 32-bit range show whether the JSON keeps
    // the sign of one and the full unsigned range of the other.
    tx.version = -2;
    tx.lock_time = 0xfffffffe;
    tx.inputs.push_back({{id(0xab, 0x01), 7}, bitcoin::Script{}, 0xfffffffd, {Bytes{0x30, 0x44}, Bytes{0x02, 0x03}}});
    tx.inputs.push_back({{id(0xcd), 0}, bitcoin::Script{0x51}, 0xffffffff, {}});
    tx.outputs.push_back({5000, bitcoin::Script{0x00, 0x14, 0xaa}});
    tx.outputs.push_back({0, bitcoin::Script{0x6a}});
    return tx;
}

// The transaction id serves as both proof target and record hash, and the position is shared as
// well. The branch hashes are made up, since the store keeps a proof without verifying it.
CachedTransaction cached(const bitcoin::Transaction& tx, std::uint32_t height, std::uint32_t position) {
    return {tx, height, MerkleProof{tx.txid(), position, {id(1), id(2, 0xff)}}, tx.txid(), position};
}

// The hash is derived from the script because the store uses it as the record's key; a test that
// changes the script must compute the hash again.
CachedAddress address_of(const bitcoin::Script& script) {
    return {common::get_spk_hash(script), 0, script, {}, {}};
}

class KvDatabaseTest : public ::testing::Test {
protected:
    // The caller owns the handle. Dropping it closes the store, which has to happen before put_raw
    // because LMDB does not allow one environment to be open twice in a process.
    std::unique_ptr<KvDatabase> open() {
        auto db = KvDatabase::open(dir_.path());
        EXPECT_TRUE(db) << db.error().to_string();
        return std::move(*db);
    }
    void put_raw(const char* tree, std::string_view key, std::string_view value) {
        // Inside tarvenix the name testing finds tarvenix::testing, not GoogleTest's namespace,
        // which is why the latter is written with leading colons in this class.
        testing::put_raw(dir_.path(), tree, key, value);
    }
    ::tarvenix::testing::TempDir dir_;
};

TEST_F(KvDatabaseTest, FreshDirectory) {
    auto db = open();
    // A store without descriptors answers with an empty list, while missing stats and a missing
    // height are errors that callers have to tell apart.
    EXPECT_EQ(db->get_descriptors().value(), std::vector<std::string>{});
    EXPECT_EQ(db->get_stats().error().kind(), Kind::TransactionNotFound);
    EXPECT_EQ(db->get_cache_height().error().to_string(), "The wallet is not initialized");
    EXPECT_TRUE(db->load()->empty());
    EXPECT_TRUE(db->list_transactions()->empty());
    EXPECT_EQ(db->get_transaction(id(1)).error().to_string(),
              "The requested transaction was not found in the database");
}

TEST_F(KvDatabaseTest, KnownSegwitTransactionJson) {
    const auto tx = segwit_tx();
    const std::string txid = tx.txid().to_hex();
    const std::string expected =
        R"({"tx":{"version":-2,"lock_time":4294967294,"input":[{"previous_output":")" + id(0xab, 0x01).to_hex() +
        R"(:7","script_sig":"","sequence":4294967293,"witness":["3044","0203"]},{"previous_output":")" +
        id(0xcd).to_hex() +
        R"(:0","script_sig":"51","sequence":4294967295,"witness":[]}],"output":[{"value":5000,"script_pubkey":"0014aa"},{"value":0,"script_pubkey":"6a"}]},"height":812,"merkle_block":{"target":")" +
        txid + R"(","pos":3,"hashes":[")" + id(1).to_hex() + R"(",")" + id(2, 0xff).to_hex() +
        R"("]},"hash":")" + txid + R"(","position":3})";
    const auto record = cached(tx, 812, 3);
    // Written and read forms are both checked against the literal text, so a matching mistake in
    // writer and reader cannot cancel out.
    EXPECT_EQ(to_json(record), expected);
    EXPECT_EQ(cached_transaction_from_json(expected).value(), record);
    // The merkle hashes are shown reversed, like txids.
    EXPECT_EQ(id(2, 0xff).to_hex().substr(0, 2), "ff");

    CachedTransaction unproven = record;
    // A transaction without a proof keeps the member with the value null instead of leaving it
    // out, and must read back as having no proof.
    unproven.merkle_block.reset();
    const std::string text = to_json(unproven);
    EXPECT_NE(text.find(R"("merkle_block":null)"), std::string::npos);
    EXPECT_EQ(cached_transaction_from_json(text).value(), unproven);
}

TEST_F(KvDatabaseTest, RecordsOtherForms) {
    const bitcoin::Script script{0x00, 0x14, 0x01};
    CachedAddress a = address_of(script);
    a.balance = 42;
    a.transactions = {id(3)};
    a.utxos = {{id(3), 1}};
    const std::string hash = to_hex(a.script_hash);
    EXPECT_EQ(to_json(a), R"({"script_hash":")" + hash + R"(","balance":42,"script":"001401","transactions":[")" +
                              id(3).to_hex() + R"("],"utxos":[")" + id(3).to_hex() + R"(:1"]})");
    // Seven different values make two swapped members visible.
    const Stats s{1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(to_json(s),
              R"({"address_count":1,"transaction_count":2,"utxo_count":3,"cache_height":4,"txo_count":5,"balance":6,"derivation_index":7})");
    EXPECT_EQ(to_json(std::vector<std::string>{"raw(51)", "a\"b"}), R"j(["raw(51)","a\"b"])j");
    // Any member order, whitespace and unknown members are accepted.
    EXPECT_EQ(stats_from_json(R"( {"derivation_index":7, "balance":6,"txo_count":5,"cache_height":4,
        "utxo_count":3,"transaction_count":2,"address_count":1,"extra":[1]} )")
                  .value(),
              s);
}

TEST_F(KvDatabaseTest, MalformedRecordsAreRefused) {
    const std::string good = to_json(Stats{});
    // Covers a repeated member, a missing one, a number given as text, a negative height, a height
    // of 2^32 (one above the 32-bit maximum), the wrong JSON type, empty input and a lost closing
    // brace.
    const std::string cases[] = {
        R"({"address_count":0,"address_count":0,"transaction_count":0,"utxo_count":0,"cache_height":0,"txo_count":0,"balance":0,"derivation_index":0})",
        R"({"transaction_count":0,"utxo_count":0,"cache_height":0,"txo_count":0,"balance":0,"derivation_index":0})",
        R"({"address_count":"0","transaction_count":0,"utxo_count":0,"cache_height":0,"txo_count":0,"balance":0,"derivation_index":0})",
        R"({"address_count":0,"transaction_count":0,"utxo_count":0,"cache_height":-1,"txo_count":0,"balance":0,"derivation_index":0})",
        R"({"address_count":0,"transaction_count":0,"utxo_count":0,"cache_height":4294967296,"txo_count":0,"balance":0,"derivation_index":0})",
        "[]", "", good.substr(0, good.size() - 1),
    };
    for (const auto& c : cases) {
        const auto r = stats_from_json(c);
        ASSERT_FALSE(r) << c;
        EXPECT_EQ(r.error().kind(), Kind::JsonSerialization) << c;
        EXPECT_EQ(r.error().to_string().rfind("JSON error: ", 0), 0u);
    }
    // A repeat inside a nested object counts as well.
    std::string tx = to_json(cached(segwit_tx(), 1, 0));
    // The seven characters of the proof's position member are replaced by two copies with
    // different values. Position 0 was chosen above so that this text is present.
    tx.replace(tx.find(R"("pos":0)"), 7, R"("pos":0,"pos":1)");
    EXPECT_FALSE(cached_transaction_from_json(tx));
    // All members are there, but the script hash is a single byte, so the refusal rests on its
    // length.
    EXPECT_FALSE(cached_address_from_json(R"({"script_hash":"00","balance":0,"script":"","transactions":[],"utxos":[]})"));
    EXPECT_FALSE(descriptors_from_json(R"(["a",1])"));
    EXPECT_FALSE(descriptors_from_json(R"({"a":"b"})"));
}

TEST_F(KvDatabaseTest, HistoryOrderUsesInternalTxidBytes) {
    HistoryEntry a, b;
    a.hash = id(0x01, 0xff);  // displayed "ff...01"
    b.hash = id(0x02, 0x00);  // displayed "00...02"
    // By displayed hex b would come first; by internal bytes 0x01 sorts before 0x02, so a does.
    EXPECT_LT(a, b);
    b.position = 0;
    a.height = 2;
    b.height = 1;
    // Height outranks the hash: b at height 1 now precedes a at height 2, the reverse of the order
    // above.
    EXPECT_LT(b, a);
}

TEST_F(KvDatabaseTest, StoredBytesAsMdbDumpShowsThem) {
    const bitcoin::Script script{0x51};
    const auto record = cached(segwit_tx(), 9, 1);
    {
        // The scope releases the handle, so the dump below reads what was committed to disk rather
        // than the state of an open store.
        auto db = open();
        ASSERT_TRUE(db->save(address_of(script)));
        ASSERT_TRUE(db->save_transaction(record));
        ASSERT_TRUE(db->save_descriptor("raw(51)"));
        ASSERT_TRUE(db->save_descriptor("raw(52)"));
        ASSERT_TRUE(db->set_cache_height(0x01020304));
        ASSERT_TRUE(db->save_stats(Stats{}));
    }
    // Collects one tree into a map by parsing mdb_dump's text: a header, then lines that start
    // with a space and hold the key and value in turn as hex.
    auto dump = [&](const char* tree) {
        std::map<std::string, std::string> out;
        const std::string command = "mdb_dump -s " + std::string(tree) + " '" + dir_.path().string() + "' 2>/dev/null";
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return out;
        std::vector<std::string> lines;
        // A dump line has to fit in this buffer to be read as one piece. Hex doubles the size, so
        // that allows records of about 32 KB.
        char buf[65536];
        while (fgets(buf, sizeof buf, pipe) != nullptr) lines.emplace_back(buf);
        pclose(pipe);
        bool data = false;
        std::string key;
        for (auto line : lines) {
            if (!line.empty() && line.back() == '\n') line.pop_back();
            if (line == "HEADER=END") data = true;
            else if (line == "DATA=END") break;
            else if (data && line.size() > 0 && line[0] == ' ') {
                auto bytes = from_hex(line.substr(1)).value_or(Bytes{});
                const std::string s(bytes.begin(), bytes.end());
                // An empty key string means that a key is expected next. A stored key of zero
                // length is therefore replaced by one NUL byte, which keeps keys and values in
                // step.
                if (key.empty()) key = s.empty() ? std::string(1, '\0') : s;
                else {
                    out[key] = s;
                    key.clear();
                }
            }
        }
        return out;
    };
    const auto addresses = dump("addresses");
    // A missing tool produces no output and so an empty map, which is how its absence is noticed.
    if (addresses.empty()) TVX_SKIP_OR_FAIL("mdb_dump (lmdb-utils) is not installed");
    const std::string hash_text = to_hex(common::get_spk_hash(script));
    // Descriptors and height share this tree with the address records: one address, "desc" and
    // "height" make three.
    ASSERT_EQ(addresses.size(), 3u);
    EXPECT_EQ(addresses.at(hash_text), to_json(address_of(script)));
    EXPECT_EQ(addresses.at("desc"), R"j(["raw(51)","raw(52)"])j");
    // The height is four bytes in little-endian order, so 0x01020304 is stored as 04 03 02 01.
    EXPECT_EQ(addresses.at("height"), std::string("\x04\x03\x02\x01", 4));
    const auto transactions = dump("transactions");
    // Transactions are keyed by the raw id bytes in internal order, unlike addresses, whose key is
    // the script hash as hex text.
    const std::string txid_bytes(record.hash.bytes.begin(), record.hash.bytes.end());
    ASSERT_EQ(transactions.size(), 1u);
    EXPECT_EQ(transactions.at(txid_bytes), to_json(record));
    EXPECT_EQ(dump("stats").at("stats"), to_json(Stats{}));
}

TEST_F(KvDatabaseTest, LoadSkipsHeightAndDescriptors) {
    auto db = open();
    const auto a = address_of(bitcoin::Script{0x51});
    const auto b = address_of(bitcoin::Script{0x52});
    ASSERT_TRUE(db->save(a));
    ASSERT_TRUE(db->save(b));
    ASSERT_TRUE(db->set_cache_height(5));
    ASSERT_TRUE(db->save_descriptor("raw(51)"));
    const auto loaded = db->load();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    // Records come back in the order of their hash keys, not in the order saved, so either
    // position is accepted.
    EXPECT_TRUE((*loaded)[0] == a || (*loaded)[1] == a);
    EXPECT_TRUE((*loaded)[0] == b || (*loaded)[1] == b);
    EXPECT_EQ(db->get_cache_height().value(), 5u);
}

TEST_F(KvDatabaseTest, CacheHeightOfWrongLength) {
    // Creates the store; the returned handle is a temporary and is gone at the end of the
    // statement, leaving the directory free for put_raw.
    open();
    // One byte less and one byte more than the four of a valid height, so neither padding nor
    // truncation is accepted.
    for (const std::string_view value : {std::string_view("\x01\x02\x03", 3), std::string_view("\x01\x02\x03\x04\x05", 5)}) {
        put_raw("addresses", "height", value);
        const auto h = open()->get_cache_height();
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().kind(), Kind::DeserializeError);
        EXPECT_EQ(h.error().to_string().rfind("Error whilst deserilializing: ", 0), 0u);
    }
}

TEST_F(KvDatabaseTest, CorruptAddressRecordIsAnError) {
    open();
    // The key has the form of a hex script hash, so load takes the value for an address record.
    // One bad record fails the whole load instead of being skipped.
    put_raw("addresses", std::string(64, '0'), R"({"balance":1})");
    const auto loaded = open()->load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), Kind::JsonSerialization);
}

TEST_F(KvDatabaseTest, FullMapIsAnErrorAndWritesNothing) {
    // The 64 KiB map is far too small for the batch below: 200 scripts of 1000 bytes are 200,000
    // bytes, and twice that as hex.
    auto db = KvDatabase::open(dir_.path(), 64 * 1024);
    ASSERT_TRUE(db);
    WalletWrite big;
    for (std::uint8_t i = 0; i < 200; ++i) {
        CachedAddress a = address_of(bitcoin::Script{i});
        // Fills the script with 1000 copies of i, so the records differ and get separate keys once
        // the hash is computed again.
        a.script = bitcoin::Script(Bytes(1000, i));
        a.script_hash = common::get_spk_hash(a.script);
        big.addresses.push_back(a);
    }
    const auto r = (*db)->write(big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().rfind("kv error: ", 0), 0u);
    // The batch is one unit: none of the records that would have fitted may remain.
    EXPECT_TRUE((*db)->load()->empty());
    // The failed write must leave the handle usable, so a small record still goes in.
    EXPECT_TRUE((*db)->save(address_of(bitcoin::Script{0x51})));
}

}  // namespace
}  // namespace tarvenix::watch_only
