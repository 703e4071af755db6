#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <random>

#include "base/testing/skip.hpp"
#include "bitcoin/network.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "pruned_utreexo/lru_cache.hpp"
#include "pruned_utreexo/mapped_file.hpp"
#include "chain_state_support.hpp"

namespace tarvenix::chain {
namespace {

using test::make_header;
using test::small_config;
using test::TempDir;
using S = DiskBlockHeader::State;
using EK = ChainstoreError::Kind;
namespace fs = std::filesystem;

// Metadata offsets of the version 1 file.
constexpr std::size_t kMetaVersion = 4, kMetaDepth = 40, kMetaForkCount = 2124, kMetaHeadersCap = 2128;

std::unique_ptr<FlatChainStore> open_store(const FlatChainStoreConfig& c) {
    auto s = FlatChainStore::open(c);
    if (!s) ADD_FAILURE() << s.error().to_string();
    return s ? std::move(*s) : nullptr;
}

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// Overwrites bytes in place (also under a live mapping, which shares the file's pages).
void patch(const fs::path& p, std::size_t at, const Bytes& b) {
    const int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)), static_cast<ssize_t>(b.size()));
    ::close(fd);
}
Bytes le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }
Bytes le64(std::uint64_t v) {
    Bytes b = le32(static_cast<std::uint32_t>(v)), hi = le32(static_cast<std::uint32_t>(v >> 32));
    b.insert(b.end(), hi.begin(), hi.end());
    return b;
}

// Saves a main-chain header at `height` and indexes it.
void put_main(FlatChainStore& s, const DiskBlockHeader& h) {
    ASSERT_TRUE(s.save_header(h));
    ASSERT_TRUE(s.update_block_index(*h.height(), h.block_hash()));
}

TEST(FlatChainStore, IndexHashIsJenkinsOneAtATimeFrom0xffff) {
    bitcoin::uint256 zero, counting;
    for (int i = 0; i < 32; ++i) counting.bytes[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(FlatChainStore::index_hash(zero), 0x77d24c58u);
    EXPECT_EQ(FlatChainStore::index_hash(counting), 0x6503c9ceu);
}

TEST(FlatChainStore, FreshStoreFindsGenesisWithoutAnIndexEntry) {
    TempDir dir;
    auto s = open_store(small_config(dir.store()));
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->load_height(), std::nullopt);
    EXPECT_EQ(*s->get_block_hash(0), std::nullopt);
    const auto md = s->get_metadata();
    EXPECT_EQ(md.magic, 0x78767274u);  // "trvx"
    EXPECT_EQ(md.version, 1u);
    EXPECT_EQ(md.headers_capacity, 64u);
    EXPECT_EQ(md.index_capacity, 256u);
    EXPECT_EQ(md.fork_capacity, 16u);
    EXPECT_EQ(fs::file_size(dir.store() / "metadata.bin"), 2184u);
    EXPECT_EQ(fs::file_size(dir.store() / "headers.bin"), 64u * 128);
    EXPECT_EQ(fs::file_size(dir.store() / "blocks_index.bin"), 256u * 4);

    const auto genesis = DiskBlockHeader::fully_valid(bitcoin::genesis_block(bitcoin::Network::Regtest).header, 0);
    put_main(*s, genesis);
    EXPECT_EQ(s->get_metadata().index_count, 0u);  // slot value 0 already names record 0
    s.reset();
    auto reopened = open_store(small_config(dir.store()));
    EXPECT_EQ(*reopened->get_header(genesis.block_hash()), genesis);
    EXPECT_EQ(*reopened->get_block_hash(0), genesis.block_hash());
    EXPECT_EQ(*reopened->get_block_hash(1), std::nullopt);
}

TEST(FlatChainStore, CapacitiesRoundUpToPowersOfTwo) {
    TempDir dir;
    FlatChainStoreConfig c(dir.store());
    c.block_index_size = 1000;
    c.headers_file_size = 100;
    c.fork_file_size = 0;
    auto s = open_store(c);
    const auto md = s->get_metadata();
    EXPECT_EQ(md.index_capacity, 1024u);
    EXPECT_EQ(md.headers_capacity, 128u);
    EXPECT_EQ(md.fork_capacity, 0u);
    // An existing store keeps its own capacities.
    s.reset();
    auto again = open_store(small_config(dir.store()));
    EXPECT_EQ(again->get_metadata().index_capacity, 1024u);
    EXPECT_EQ(again->save_header(DiskBlockHeader::orphan(make_header(1))).error().kind(), EK::FullIndex);
}

TEST(FlatChainStore, EveryStateRoundTripsThroughFlushAndReopen) {
    TempDir dir;
    std::vector<DiskBlockHeader> saved = {
        DiskBlockHeader::fully_valid(make_header(1), 1),   DiskBlockHeader::assumed_valid(make_header(2), 2),
        DiskBlockHeader::headers_only(make_header(3), 3),  DiskBlockHeader::orphan(make_header(4)),
        DiskBlockHeader::in_fork(make_header(5), 4),       DiskBlockHeader::invalid_chain(make_header(6)),
    };
    {
        auto s = open_store(small_config(dir.store()));
        for (const auto& h : saved) {
            ASSERT_TRUE(s->save_header(h));
            if (h.state() == S::FullyValid || h.state() == S::AssumedValid || h.state() == S::HeadersOnly) {
                ASSERT_TRUE(s->update_block_index(*h.height(), h.block_hash()));
            }
        }
        ASSERT_TRUE(s->flush());
    }
    auto s = open_store(small_config(dir.store()));
    for (const auto& h : saved) {
        auto got = s->get_header(h.block_hash());
        ASSERT_TRUE(got);
        ASSERT_TRUE(*got) << static_cast<int>(h.state());
        EXPECT_EQ(**got, h);
        EXPECT_EQ((*got)->header().hash(), h.block_hash());
    }
    EXPECT_EQ(s->get_metadata().fork_count, 3u);
    EXPECT_EQ(*s->get_block_hash(3), saved[2].block_hash());
    // The side-chain header went to the fork file although height 4 of the main file is free.
    EXPECT_EQ(*s->get_block_hash(4), std::nullopt);
    EXPECT_EQ(*saved[4].height(), 4u);
    EXPECT_EQ(saved[3].height(), std::nullopt);
    EXPECT_EQ(saved[3].try_height().error().kind(), BlockchainError::Kind::OrphanOrInvalidBlock);
    EXPECT_EQ(*saved[0].try_height(), 1u);
    EXPECT_EQ(s->compute_checksums().value(), s->get_metadata().checksums);
}

TEST(FlatChainStore, IndexFindsMainAndForkRecordsPastCollisions) {
    TempDir dir;
    auto cfg = small_config(dir.store());
    cfg.cache_size = 0;  // every lookup goes through the index
    auto s = open_store(cfg);
    bitcoin::uint256 prev;
    std::vector<DiskBlockHeader> all;
    for (std::uint32_t h = 0; h < 60; ++h) {
        all.push_back(DiskBlockHeader::headers_only(make_header(h, prev), h));
        put_main(*s, all.back());
        prev = all.back().block_hash();
    }
    for (std::uint32_t i = 0; i < 16; ++i) {
        all.push_back(DiskBlockHeader::in_fork(make_header(1000 + i), 5));
        ASSERT_TRUE(s->save_header(all.back()));
    }
    // 76 entries in 256 slots: some must share a first slot.
    std::set<std::uint32_t> first_slots;
    for (const auto& h : all) first_slots.insert(FlatChainStore::index_hash(h.block_hash()) & 255);
    EXPECT_LT(first_slots.size(), all.size());
    for (const auto& h : all) EXPECT_EQ(*s->get_header(h.block_hash()), h);
    EXPECT_EQ(*s->get_header(make_header(99999).hash()), std::nullopt);
    EXPECT_EQ(s->get_metadata().index_count, 59u + 16u);  // genesis-height record needs no entry

    // Rewriting a main record in place (a reorganisation) makes the old hash unknown until
    // it is stored again as a side-chain header; re-indexing replaces, not adds.
    const auto replaced = all[10];
    const auto replacement = DiskBlockHeader::headers_only(make_header(5000), 10);
    put_main(*s, replacement);
    EXPECT_EQ(*s->get_header(replaced.block_hash()), std::nullopt);
    EXPECT_EQ(*s->get_header(replacement.block_hash()), replacement);
    const auto count = s->get_metadata().index_count;
    put_main(*s, DiskBlockHeader::fully_valid(replacement.header(), 10));
    EXPECT_EQ(s->get_metadata().index_count, count);
    EXPECT_EQ((*s->get_header(replacement.block_hash()))->state(), S::FullyValid);
}

// Main-chain index entries may be entered some calls late; until then lookups and counts
// must answer as if they had been entered at once. A twin store flushed after every step
// (which enters them) is the reference, down to the bytes of the index file.
TEST(FlatChainStore, LateIndexEntriesAnswerAsIfEnteredAtOnce) {
    TempDir late_dir, ref_dir;
    auto cfg = [](const fs::path& p) {
        auto c = small_config(p);
        c.block_index_size = 128;  // crowded, and full before the end
        c.cache_size = 0;           // every lookup goes through the index
        return c;
    };
    auto late = open_store(cfg(late_dir.store()));
    auto ref = open_store(cfg(ref_dir.store()));
    ASSERT_TRUE(late && ref);
    // Both stores succeed, or fail alike.
    const auto both = [&](auto op) {
        auto a = op(*late), b = op(*ref);
        ASSERT_EQ(bool(a), bool(b));
        if (!a) {
            EXPECT_EQ(a.error().kind(), b.error().kind());
        }
    };
    std::mt19937 rng(5);
    std::vector<std::pair<bitcoin::uint256, std::uint32_t>> known;  // hash, height
    for (std::uint32_t step = 0; step < 200; ++step) {
        if (step == 100) {  // a reopened store knows its written records from the file
            late.reset();
            ref.reset();
            late = open_store(cfg(late_dir.store()));
            ref = open_store(cfg(ref_dir.store()));
            ASSERT_TRUE(late && ref);
        }
        const auto header = make_header(100 + step);
        // After the reopening, the main chain is rewritten from the bottom, as in a deep reorganisation.
        const std::uint32_t height = step < 100 ? rng() % 30 : (step - 100) % 30;
        const DiskBlockHeader h = rng() % 8 == 0 ? DiskBlockHeader::in_fork(header, height)
                                                 : DiskBlockHeader::headers_only(header, height);
        both([&](FlatChainStore& s) { return s.save_header(h); });
        if (h.state() == S::HeadersOnly)
            both([&](FlatChainStore& s) { return s.update_block_index(height, h.block_hash()); });
        known.emplace_back(h.block_hash(), height);
        // Re-entering an older hash replaces its entry; its record may hold another header by now.
        if (rng() % 4 == 0) {
            const auto& [hash, at] = known[rng() % known.size()];
            both([&](FlatChainStore& s) { return s.update_block_index(at, hash); });
        }
        ASSERT_TRUE(ref->flush());
        ASSERT_EQ(late->get_metadata().index_count, ref->get_metadata().index_count) << step;
        for (const auto& [hash, at] : known) ASSERT_EQ(*late->get_header(hash), *ref->get_header(hash)) << step;
    }
    EXPECT_EQ(late->get_warnings(), std::vector<std::uint8_t>{1});  // the index filled up after the reopening
    EXPECT_EQ(late->get_warnings(), ref->get_warnings());
    late.reset();  // enters what is still held back
    ref.reset();
    EXPECT_EQ(read_file(late_dir.store() / "blocks_index.bin"), read_file(ref_dir.store() / "blocks_index.bin"));
}

TEST(LruCache, EvictsLeastRecentlyUsed) {
    detail::LruCache<int, int, std::hash<int>> cache(3);
    cache.put(1, 10);
    cache.put(2, 20);
    cache.put(3, 30);
    EXPECT_EQ(cache.get(1), 10);  // 1 becomes the most recent; 2 is now the oldest
    cache.put(4, 40);
    EXPECT_FALSE(cache.contains(2));
    EXPECT_TRUE(cache.contains(1) && cache.contains(3) && cache.contains(4));
    cache.put(3, 33);  // an update also counts as a use
    cache.put(5, 50);
    EXPECT_FALSE(cache.contains(1));
    EXPECT_EQ(cache.get(3), 33);
    EXPECT_EQ(cache.size(), 3u);

    detail::LruCache<int, int, std::hash<int>> none(0);
    none.put(1, 1);
    EXPECT_EQ(none.get(1), std::nullopt);
}

// Few distinct hash values make long probe runs, so evictions must move entries back
// correctly; a plain list is the model.
TEST(LruCache, AgreesWithAListModelUnderCollisions) {
    struct FewHashes {
        std::size_t operator()(int k) const { return static_cast<std::size_t>(k % 5); }
    };
    detail::LruCache<int, int, FewHashes> cache(7);
    std::list<std::pair<int, int>> model;  // most recent first
    std::mt19937 rng(3);
    for (int step = 0; step < 20'000; ++step) {
        const int key = static_cast<int>(rng() % 40);
        auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
        if (rng() % 2) {
            const auto got = cache.get(key);
            ASSERT_EQ(got.has_value(), it != model.end()) << step;
            if (it != model.end()) {
                ASSERT_EQ(*got, it->second);
                model.splice(model.begin(), model, it);
            }
        } else {
            cache.put(key, step);
            if (it != model.end()) model.erase(it);
            model.emplace_front(key, step);
            if (model.size() > 7) model.pop_back();
        }
        ASSERT_EQ(cache.size(), model.size());
    }
    for (int key = 0; key < 40; ++key) {
        const bool cached = std::any_of(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
        EXPECT_EQ(cache.contains(key), cached) << key;
    }
}

TEST(FlatChainStore, CacheServesAndEvictsInLruOrder) {
    TempDir dir;
    auto cfg = small_config(dir.store());
    cfg.cache_size = 2;
    auto s = open_store(cfg);
    const auto a = DiskBlockHeader::headers_only(make_header(1), 1);
    const auto b = DiskBlockHeader::headers_only(make_header(2), 2);
    const auto c = DiskBlockHeader::headers_only(make_header(3), 3);
    put_main(*s, a);
    put_main(*s, b);
    ASSERT_TRUE(s->get_header(a.block_hash()));  // a is now more recent than b
    put_main(*s, c);                              // evicts b
    // Scramble the hashes of the records below the cache: a cached header still answers,
    // an evicted one is looked up in the file and no longer found.
    for (std::size_t height : {1, 2, 3}) patch(dir.store() / "headers.bin", height * 128 + 88, Bytes(32, 0x5a));
    EXPECT_EQ(*s->get_header(a.block_hash()), a);
    EXPECT_EQ(*s->get_header(c.block_hash()), c);
    EXPECT_EQ(*s->get_header(b.block_hash()), std::nullopt);
}

TEST(FlatChainStore, FullForkFileWarnsOnce) {
    TempDir dir;
    FlatChainStoreConfig cfg(dir.store());  // default fork capacity: 10,000 rounds to 16,384
    cfg.block_index_size = 32768;
    cfg.headers_file_size = 16;
    cfg.cache_size = 16;
    auto s = open_store(cfg);
    ASSERT_EQ(s->get_metadata().fork_capacity, 16384u);
    for (std::uint32_t i = 0; i < 16384; ++i)
        ASSERT_TRUE(s->save_header(DiskBlockHeader::in_fork(make_header(i + 1), 1)));
    EXPECT_TRUE(s->get_warnings().empty());
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto r = s->save_header(DiskBlockHeader::in_fork(make_header(20000 + attempt), 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EK::FullIndex);
    }
    EXPECT_EQ(s->get_warnings(), std::vector<std::uint8_t>{0});
    EXPECT_EQ(*s->get_header(make_header(16384).hash()), DiskBlockHeader::in_fork(make_header(16384), 1));
    EXPECT_EQ(s->get_metadata().fork_count, 16384u);

    // Main-file records beyond the capacity fail the same way without a second code.
    EXPECT_EQ(s->save_header(DiskBlockHeader::headers_only(make_header(1), 16)).error().kind(), EK::FullIndex);
    EXPECT_EQ(s->get_warnings(), std::vector<std::uint8_t>{0});
    EXPECT_EQ(store_warning_text(0), "Warning: header storage is full; new blocks cannot be stored.");
    EXPECT_EQ(store_warning_text(1), "Warning: block index is full; new blocks cannot be stored.");
}

TEST(FlatChainStore, FullIndexRefusesEvenAReplacement) {
    TempDir dir;
    auto cfg = small_config(dir.store());
    cfg.block_index_size = 8;
    auto s = open_store(cfg);
    for (std::uint32_t h = 1; h <= 7; ++h) put_main(*s, DiskBlockHeader::headers_only(make_header(h), h));
    ASSERT_EQ(s->get_metadata().index_count, 7u);
    // Slots in use + 1 equals the capacity: nothing more, not even the same entry again.
    auto again = s->update_block_index(7, make_header(7).hash());
    EXPECT_EQ(again.error().kind(), EK::FullIndex);
    EXPECT_EQ(s->update_block_index(8, make_header(8).hash()).error().kind(), EK::FullIndex);
    EXPECT_EQ(s->get_warnings(), std::vector<std::uint8_t>{1});
    // Reads still work.
    EXPECT_EQ((*s->get_header(make_header(3).hash()))->height(), 3u);
}

Bytes acc_bytes(std::uint8_t tag, std::size_t n = 49) { return Bytes(n, tag); }

void stage_validated(FlatChainStore& s, const bitcoin::uint256& tip, std::uint32_t height) {
    s.save_height(BestChain{tip, height, tip, {}});
    ASSERT_TRUE(s.flush());
}

TEST(FlatChainStore, AccumulatorSizeLimit) {
    TempDir dir;
    auto s = open_store(small_config(dir.store()));
    put_main(*s, DiskBlockHeader::fully_valid(make_header(1), 1));
    EXPECT_EQ(s->save_roots_for_block(1, acc_bytes(1, 2057)).error().kind(), EK::OversizedAccumulator);
    EXPECT_EQ(fs::file_size(dir.store() / "accumulators.bin"), 0u);
    ASSERT_TRUE(s->save_roots_for_block(1, acc_bytes(1, 2056)));
    EXPECT_EQ(**s->load_roots_for_block(1), acc_bytes(1, 2056));
    EXPECT_EQ(s->save_roots_for_block(2, acc_bytes(2)).error().kind(), EK::HeaderNotFound);
    EXPECT_EQ(s->load_roots_for_block(2).error().kind(), EK::HeaderNotFound);
    put_main(*s, DiskBlockHeader::headers_only(make_header(2), 2));
    EXPECT_EQ(*s->load_roots_for_block(2), std::nullopt);
}

TEST(FlatChainStore, RevalidationTruncatesOnlyAfterThePredecessorsAccumulator) {
    TempDir dir;
    auto s = open_store(small_config(dir.store()));
    std::vector<DiskBlockHeader> chain;
    bitcoin::uint256 prev;
    for (std::uint32_t h = 1; h <= 3; ++h) {
        chain.push_back(DiskBlockHeader::fully_valid(make_header(h, prev), h));
        prev = chain.back().block_hash();
        put_main(*s, chain.back());
        ASSERT_TRUE(s->save_roots_for_block(h, acc_bytes(static_cast<std::uint8_t>(h), 40 + h)));
    }
    stage_validated(*s, chain[2].block_hash(), 3);
    const auto acc_path = dir.store() / "accumulators.bin";
    ASSERT_EQ(fs::file_size(acc_path), 41u + 42 + 43);

    // A reorganisation rewrites height 2 (its record loses its accumulator) and validates it
    // again: the file is cut after height 1's accumulator, not at the rewritten record's zero.
    const auto new2 = DiskBlockHeader::headers_only(make_header(22, chain[0].block_hash()), 2);
    put_main(*s, new2);
    put_main(*s, DiskBlockHeader::fully_valid(new2.header(), 2));
    ASSERT_TRUE(s->save_roots_for_block(2, acc_bytes(0x22, 60)));
    EXPECT_EQ(fs::file_size(acc_path), 41u + 60);
    EXPECT_EQ(**s->load_roots_for_block(1), acc_bytes(1, 41));
    EXPECT_EQ(**s->load_roots_for_block(2), acc_bytes(0x22, 60));

    // Re-validating height 1 has no stored predecessor accumulator (the genesis record has
    // none): nothing is cut, the new one is appended.
    ASSERT_TRUE(s->save_roots_for_block(1, acc_bytes(0x11, 45)));
    EXPECT_EQ(fs::file_size(acc_path), 41u + 60 + 45);
    EXPECT_EQ(**s->load_roots_for_block(2), acc_bytes(0x22, 60));
    EXPECT_EQ(**s->load_roots_for_block(1), acc_bytes(0x11, 45));
}

TEST(FlatChainStore, AccumulatorOffsetsStayBelow4GiB) {
    TempDir dir;
    {
        auto s = open_store(small_config(dir.store()));
        put_main(*s, DiskBlockHeader::fully_valid(make_header(1), 1));
        put_main(*s, DiskBlockHeader::fully_valid(make_header(2), 2));
    }
    const auto acc_path = dir.store() / "accumulators.bin";
    constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
    fs::resize_file(acc_path, k4GiB - 10);  // sparse
    auto s = open_store(small_config(dir.store()));
    auto r = s->save_roots_for_block(1, acc_bytes(1, 11));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EK::Other);
    EXPECT_EQ(fs::file_size(acc_path), k4GiB - 10);
    ASSERT_TRUE(s->save_roots_for_block(1, acc_bytes(1, 10)));  // ends exactly at 4 GiB
    EXPECT_EQ(**s->load_roots_for_block(1), acc_bytes(1, 10));
    EXPECT_EQ(s->save_roots_for_block(2, acc_bytes(2, 1)).error().kind(), EK::Other);
}

// Builds a store with content in every metadata field, closed.
StoreMetadata populated_store(const fs::path& store) {
    auto s = open_store(small_config(store));
    const auto g = DiskBlockHeader::fully_valid(make_header(0), 0);
    const auto b1 = DiskBlockHeader::fully_valid(make_header(1, g.block_hash()), 1);
    put_main(*s, g);
    put_main(*s, b1);
    EXPECT_TRUE(s->save_header(DiskBlockHeader::in_fork(make_header(77, g.block_hash()), 1)));
    EXPECT_TRUE(s->save_roots_for_block(1, acc_bytes(9)));
    s->save_height(BestChain{b1.block_hash(), 1, b1.block_hash(), {}});
    EXPECT_TRUE(s->flush());
    return s->get_metadata();
}

// The version 0 layout of a version 1 file: the fork count at 2128, the 8-byte fields at 2136.
Bytes to_v0(const Bytes& v1) {
    Bytes v0(v1.begin(), v1.begin() + 2124);
    v0.insert(v0.end(), {0, 0, 0, 0});
    v0.insert(v0.end(), v1.begin() + 2124, v1.begin() + 2128);
    v0.insert(v0.end(), {0, 0, 0, 0});
    v0.insert(v0.end(), v1.begin() + 2128, v1.end());
    std::memcpy(v0.data() + kMetaVersion, le32(0).data(), 4);
    for (std::size_t i = 76; i < 2124; ++i) v0[i] = static_cast<std::uint8_t>(i * 31);  // reserved, carried over
    return v0;
}

TEST(FlatChainStore, MigratesVersion0MetadataKeepingEveryField) {
    TempDir dir;
    const auto before = populated_store(dir.store());
    const auto meta = dir.store() / "metadata.bin";
    const Bytes v0 = to_v0(read_file(meta));
    ASSERT_EQ(v0.size(), 2192u);
    write_file(meta, v0);

    {
        auto s = open_store(small_config(dir.store()));
        auto after = s->get_metadata();
        EXPECT_EQ(after.version, 1u);
        after.version = before.version;
        EXPECT_EQ(after, before);
        EXPECT_EQ(read_file(dir.store() / "metadata.bin.old"), v0);
        const Bytes migrated = read_file(meta);
        ASSERT_EQ(migrated.size(), 2184u);
        EXPECT_TRUE(std::equal(migrated.begin() + 76, migrated.begin() + 2124, v0.begin() + 76));
        EXPECT_EQ(*s->get_block_hash(1), make_header(1, make_header(0).hash()).hash());
        EXPECT_EQ(**s->load_roots_for_block(1), acc_bytes(9));
        EXPECT_FALSE(fs::exists(dir.store() / "metadata.bin.tmp"));
    }
    // A second open finds the new file and leaves everything as it is.
    const Bytes migrated = read_file(meta);
    open_store(small_config(dir.store()));
    EXPECT_EQ(read_file(meta), migrated);
    EXPECT_EQ(read_file(dir.store() / "metadata.bin.old"), v0);
}

TEST(FlatChainStore, ResumesAMigrationThatStoppedAfterSettingTheOldFileAside) {
    TempDir dir;
    const auto before = populated_store(dir.store());
    const auto meta = dir.store() / "metadata.bin";
    write_file(dir.store() / "metadata.bin.old", to_v0(read_file(meta)));
    fs::remove(meta);

    auto s = open_store(small_config(dir.store()));
    auto after = s->get_metadata();
    after.version = before.version;
    EXPECT_EQ(after, before);  // not a fresh store over the old data
    EXPECT_EQ(*s->load_height(), (BestChain{make_header(1, make_header(0).hash()).hash(), 1,
                                            make_header(1, make_header(0).hash()).hash(), {make_header(77, make_header(0).hash()).hash()}}));
}

TEST(FlatChainStore, LoadHeightListsSideChainTipsAndDropsAnUnwrittenTail) {
    TempDir dir;
    const auto g = DiskBlockHeader::fully_valid(make_header(0), 0);
    const auto f1 = DiskBlockHeader::in_fork(make_header(101, g.block_hash()), 1);
    const auto f2 = DiskBlockHeader::in_fork(make_header(102, f1.block_hash()), 2);
    const auto f3 = DiskBlockHeader::in_fork(make_header(103, g.block_hash()), 1);
    const auto f4 = DiskBlockHeader::in_fork(make_header(104, g.block_hash()), 1);
    {
        auto s = open_store(small_config(dir.store()));
        EXPECT_EQ(*s->load_height(), std::nullopt);
        put_main(*s, g);
        for (const auto& f : {f1, f2, f3, f4}) ASSERT_TRUE(s->save_header(f));
        ASSERT_TRUE(s->save_header(DiskBlockHeader::invalid_chain(f4.header())));  // f4 is no longer a live tip
        s->save_height(BestChain{g.block_hash(), 3, g.block_hash(), {}});
        ASSERT_TRUE(s->flush());
        auto best = s->load_height();
        ASSERT_TRUE(best && *best);
        std::set<bitcoin::uint256> tips((*best)->alternative_tips.begin(), (*best)->alternative_tips.end());
        EXPECT_EQ(tips, (std::set<bitcoin::uint256>{f2.block_hash(), f3.block_hash()}));
        EXPECT_EQ((*best)->depth, 3u);
    }
    const auto meta = dir.store() / "metadata.bin";
    patch(meta, kMetaForkCount, le32(7));  // two records that never reached the disk
    {
        auto s = open_store(small_config(dir.store()));
        auto best = s->load_height();
        ASSERT_TRUE(best) << best.error().to_string();
        EXPECT_EQ((*best)->alternative_tips.size(), 2u);
        EXPECT_EQ(s->get_metadata().fork_count, 5u);
    }
    // A hole followed by a written record is damage, not an unwritten tail.
    patch(dir.store() / "fork_headers.bin", 6 * 128 + 88, Bytes(32, 0x5a));
    patch(meta, kMetaForkCount, le32(7));
    auto s = open_store(small_config(dir.store()));
    EXPECT_EQ(s->load_height().error().kind(), EK::CorruptedDatabase);
}

TEST(FlatChainStore, DamagedFilesAreReportedNotFaultedOn) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        EK kind;
        std::string text;  // for Other
    };
    const Case cases[] = {
        {"metadata truncated", [](const fs::path& d) { fs::resize_file(d / "metadata.bin", 100); },
         EK::CorruptedDatabase, ""},
        {"headers truncated", [](const fs::path& d) { fs::resize_file(d / "headers.bin", 128 * 10); },
         EK::CorruptedDatabase, ""},
        {"fork file grown", [](const fs::path& d) { fs::resize_file(d / "fork_headers.bin", 128 * 17); },
         EK::CorruptedDatabase, ""},
        {"index missing", [](const fs::path& d) { fs::remove(d / "blocks_index.bin"); }, EK::Other, ""},
        {"bad magic", [](const fs::path& d) { patch(d / "metadata.bin", 0, le32(0x12345678)); }, EK::Other,
         "bad database magic: 12345678"},
        {"newer schema", [](const fs::path& d) { patch(d / "metadata.bin", kMetaVersion, le32(2)); }, EK::Other,
         "unsupported schema version: 2"},
        {"capacity not a power of two", [](const fs::path& d) { patch(d / "metadata.bin", kMetaHeadersCap, le64(3)); },
         EK::CorruptedDatabase, ""},
        {"huge capacity", [](const fs::path& d) { patch(d / "metadata.bin", kMetaHeadersCap, le64(1ull << 40)); },
         EK::CorruptedDatabase, ""},
        {"fork count past capacity", [](const fs::path& d) { patch(d / "metadata.bin", kMetaForkCount, le32(17)); },
         EK::CorruptedDatabase, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        populated_store(dir.store());
        c.damage(dir.store());
        auto s = FlatChainStore::open(small_config(dir.store()));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), c.kind) << s.error().to_string();
        if (!c.text.empty()) {
            EXPECT_EQ(s.error().text(), c.text);
        }
    }
}

TEST(FlatChainStore, DamagedRecordsAreReported) {
    TempDir dir;
    populated_store(dir.store());
    const auto d = dir.store();
    auto cfg = small_config(d);
    cfg.cache_size = 0;
    const auto b1 = make_header(1, make_header(0).hash()).hash();
    const bitcoin::uint256 unknown = make_header(4242).hash();
    const std::size_t slot_of_unknown = (FlatChainStore::index_hash(unknown) & 255) * 4;

    patch(d / "headers.bin", 1 * 128, le32(9));  // no such state
    EXPECT_EQ(open_store(cfg)->get_header(b1).error().kind(), EK::CorruptedDatabase);
    patch(d / "headers.bin", 1 * 128, le32(0));

    patch(d / "headers.bin", 1 * 128 + 120, le32(5));  // accumulator past the end of its file
    EXPECT_EQ(open_store(cfg)->load_roots_for_block(1).error().kind(), EK::CorruptedDatabase);

    const Bytes index = read_file(d / "blocks_index.bin");
    patch(d / "blocks_index.bin", slot_of_unknown, le32(0x80000000u | 9));  // an empty fork record
    EXPECT_EQ(open_store(cfg)->get_header(unknown).error().kind(), EK::CorruptedDatabase);
    patch(d / "blocks_index.bin", slot_of_unknown, le32(1000));  // a record past the capacity
    EXPECT_EQ(open_store(cfg)->get_header(unknown).error().kind(), EK::FullIndex);
    write_file(d / "blocks_index.bin", index);
    EXPECT_EQ(*open_store(cfg)->get_header(unknown), std::nullopt);
}

TEST(Xxh3Blocks, AgreeWithXxh3OverDataFollowedByZeros) {
    struct Case {
        std::size_t length, data;  // random bytes, then zeros
    };
    const Case cases[] = {{241, 241},   {1024, 1024}, {1025, 1025}, {1025, 1000}, {1088, 7},
                          {2048, 0},    {4096, 1500}, {70'001, 300}, {3 * 65536, 65536 + 17},
                          {8192, 8191}};
    std::mt19937 rng(9);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.data));
        Bytes input(c.length, 0);
        for (std::size_t i = 0; i < c.data; ++i) input[i] = static_cast<std::uint8_t>(rng());
        namespace x = detail::xxh3;
        const std::uint64_t whole = x::whole_blocks(c.length);
        const std::uint64_t data_blocks = std::min<std::uint64_t>(whole, (c.data + x::kBlockSize - 1) / x::kBlockSize);
        auto lanes = x::initial();
        x::consume_blocks(lanes, input.data(), data_blocks);
        x::consume_zero_blocks(lanes, whole - data_blocks);
        const auto tail = x::tail_size(c.length);
        EXPECT_EQ(x::finish(lanes, c.length, ByteSpan(input).last(tail)), XXH3_64bits(input.data(), input.size()));
    }
}

// XXH3-64 of each file's whole content, as the format defines the checksums.
StoreChecksums full_checksums(const fs::path& store) {
    const auto of = [&](const char* name) {
        const Bytes b = read_file(store / name);
        return XXH3_64bits(b.data(), b.size());
    };
    return {of("headers.bin"), of("blocks_index.bin"), of("fork_headers.bin")};
}

// The checksums are kept from earlier states; whatever the store does in between, they must
// come out as a computation over the whole files would.
TEST(FlatChainStore, ChecksumsMatchAFullComputationOverMixedSteps) {
    TempDir dir;
    auto cfg = small_config(dir.store());
    cfg.headers_file_size = 4096;  // several checkpoints' worth of records
    cfg.block_index_size = 8192;
    cfg.fork_file_size = 256;
    auto s = open_store(cfg);
    std::vector<DiskBlockHeader> chain;
    const auto extend = [&](std::uint32_t to, std::uint32_t seed) {
        while (chain.size() < to) {
            const auto h = static_cast<std::uint32_t>(chain.size());
            chain.push_back(DiskBlockHeader::fully_valid(
                make_header(seed + h, chain.empty() ? bitcoin::uint256{} : chain.back().block_hash()), h));
            put_main(*s, chain.back());
        }
    };
    const auto check = [&](const char* step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(*s->compute_checksums(), full_checksums(dir.store()));
        ASSERT_TRUE(s->flush());  // enters the held-back index entries, too
        EXPECT_EQ(s->get_metadata().checksums, full_checksums(dir.store()));
    };
    check("fresh");
    extend(1500, 0);
    check("appended");
    extend(1510, 0);
    ASSERT_TRUE(s->save_roots_for_block(3, acc_bytes(3)));  // far below the last change
    check("appended and an accumulator low down");
    // A reorganisation: the old branch goes to the fork file, the new one over its heights.
    for (std::uint32_t h = 1400; h < 1510; ++h)
        ASSERT_TRUE(s->save_header(DiskBlockHeader::in_fork(chain[h].header(), h)));
    chain.erase(chain.begin() + 1400, chain.end());
    extend(1450, 100'000);
    check("reorganised to a shorter branch");  // records above the best height remain
    s.reset();
    s = open_store(cfg);
    EXPECT_EQ(*s->compute_checksums(), s->get_metadata().checksums);
    extend(2100, 100'000);
    check("reopened and appended");
    ASSERT_TRUE(s->save_header(DiskBlockHeader::headers_only(make_header(7), 4095)));  // the very last record
    check("the last record");
}

TEST(FlatChainStore, ACorruptedByteIsDetectedOnReopening) {
    struct Case {
        const char* file;
        std::size_t at;
    };
    const Case cases[] = {
        {"headers.bin", 1 * 128 + 40},     // inside a record
        {"headers.bin", 40 * 128},         // in the zeros past the last record
        {"headers.bin", 64 * 128 - 1},     // the last byte
        {"blocks_index.bin", 3},
        {"fork_headers.bin", 16 * 128 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.at));
        TempDir dir;
        const auto flushed = populated_store(dir.store()).checksums;
        Bytes byte = read_file(dir.store() / c.file);
        patch(dir.store() / c.file, c.at, {static_cast<std::uint8_t>(byte.at(c.at) ^ 0x01)});
        auto s = open_store(small_config(dir.store()));
        EXPECT_EQ(s->get_metadata().checksums, flushed);
        EXPECT_NE(*s->compute_checksums(), flushed);
    }
}

TEST(FlatChainStore, OpeningASparseStoreReservesItsBlocks) {
    TempDir dir;
    auto cfg = small_config(dir.store());
    cfg.block_index_size = 1 << 16;
    open_store(cfg);
    // A store written before reservations: a fresh index is all zeros, and all holes then.
    const auto index = dir.store() / "blocks_index.bin";
    {
        const int fd = ::open(index.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 1 << 18), 0);
        ::close(fd);
    }
    const auto allocated = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return static_cast<std::uintmax_t>(st.st_blocks) * 512;
    };
    ASSERT_LT(allocated(index), fs::file_size(index));
    auto s = open_store(cfg);
    EXPECT_GE(allocated(index), fs::file_size(index));
    EXPECT_GE(allocated(dir.store() / "headers.bin"), fs::file_size(dir.store() / "headers.bin"));
}

TEST(FlatChainStore, OneOpenerAtATime) {
    TempDir dir;
    auto first = open_store(small_config(dir.store()));
    auto second = FlatChainStore::open(small_config(dir.store()));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), EK::Other);
    first.reset();
    EXPECT_TRUE(FlatChainStore::open(small_config(dir.store())));
}

TEST(FlatChainStore, FileModesFollowTheUmask) {
    TempDir dir;
    const mode_t old = ::umask(027);
    auto s = FlatChainStore::open(small_config(dir.store() / "nested"));
    ::umask(old);
    ASSERT_TRUE(s);
    EXPECT_EQ(fs::status(dir.store() / "nested").permissions() & fs::perms::all, fs::perms(0750));
    for (const char* f : {"headers.bin", "fork_headers.bin", "blocks_index.bin", "metadata.bin", "accumulators.bin"})
        EXPECT_EQ(fs::status(dir.store() / "nested" / f).permissions() & fs::perms::all, fs::perms(0640)) << f;
}

// Forks a child that runs `body` with the writing end of a pipe and then exits; the parent
// gets the child (negative when the fork failed) and the reading end.
std::pair<pid_t, int> fork_with_pipe(const std::function<void(int to_parent)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, -1};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    return {child, fds[0]};
}

// Runs `scenario` in a child process on a file system of `type` mounted at `dir` with
// `options`, in a mount namespace of the child's own so that the mount goes with the child.
// The scenario returns what went wrong, or nothing. A child killed by a signal (SIGBUS from a
// write through a mapping on a full disk) fails the test; where mounting is impossible the
// test is skipped.
void on_own_mount(const fs::path& dir, const char* type, const std::string& options,
                  const std::function<std::string(const fs::path&)>& scenario) {
    const auto [child, from_child] = fork_with_pipe([&](int to_parent) {
        std::string report;
        const auto why = [](const char* what) { return std::string("skip:") + what + ": " + std::strerror(errno); };
        if (::unshare(CLONE_NEWNS) != 0) report = why("cannot make a mount namespace");
        else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) report = why("cannot make mounts private");
        else if (::mount(type, dir.c_str(), type, 0, options.c_str()) != 0) report = why("cannot mount a file system");
        else report = "done:" + scenario(dir);
        if (::write(to_parent, report.data(), report.size()) != static_cast<ssize_t>(report.size())) ::_exit(1);
    });
    ASSERT_GE(child, 0);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = ::read(from_child, buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(from_child);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status) << " (" << strsignal(WTERMSIG(status))
                                      << ")";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    if (report.rfind("skip:", 0) == 0) TVX_SKIP_OR_FAIL(report.substr(5));
    ASSERT_EQ(report.rfind("done:", 0), 0u) << report;
    EXPECT_EQ(report.substr(5), "");
}

// That `e` is the store's report of a full disk.
std::string disk_full_or_why(const ChainstoreError& e) {
    if (e.kind() == EK::Other && e.text().find(std::strerror(ENOSPC)) != std::string::npos) return "";
    return "not a full disk: " + e.to_string();
}

// Headers saved and indexed, with a flush now and then, until the disk is full: the store
// reports it, and is still readable.
TEST(FlatChainStore, AFullDiskIsAnErrorNotASignal) {
    TempDir dir;
    on_own_mount(dir.path(), "tmpfs", "size=1m", [](const fs::path& mount) -> std::string {
        FlatChainStoreConfig cfg(mount / "chaindata");
        cfg.block_index_size = 1 << 14;
        cfg.headers_file_size = 1 << 16;  // a sparse 8 MiB: the disk fills first
        cfg.fork_file_size = 16;
        cfg.cache_size = 0;
        auto opened = FlatChainStore::open(cfg);
        if (!opened) return "open: " + opened.error().to_string();
        auto& s = **opened;
        bitcoin::uint256 prev;
        for (std::uint32_t h = 0; h < (1 << 16); ++h) {
            const auto header = DiskBlockHeader::headers_only(make_header(h, prev), h);
            auto step = [&]() -> Result<void, ChainstoreError> {
                TVX_TRY_VOID(s.save_header(header));
                TVX_TRY_VOID(s.update_block_index(h, header.block_hash()));
                if (h % 50 == 0) return s.flush();
                return {};
            }();
            if (!step) {
                if (h < 1000) return "full after only " + std::to_string(h) + " headers";
                auto last = s.get_header(prev);
                if (!last || !*last || (*last)->height() != h - 1) return "the last saved header is lost";
                return disk_full_or_why(step.error());
            }
            prev = header.block_hash();
        }
        return "the disk never filled";
    });
}

TEST(ChainStateOnAFullDisk, AcceptHeaderFailsWithDatabase) {
    TempDir dir;
    on_own_mount(dir.path(), "tmpfs", "size=1m", [](const fs::path& mount) -> std::string {
        auto cfg = test::chain_config(mount / "chaindata");
        cfg.headers_file_size = 1 << 16;
        auto chain = ChainState::create(test::open_store(cfg), test::options(bitcoin::Network::Regtest));
        if (!chain) return "create: " + chain.error();
        bitcoin::BlockHeader header = bitcoin::genesis_block(bitcoin::Network::Regtest).header;
        for (std::uint32_t h = 1; h < (1 << 16); ++h) {
            header.prev_blockhash = header.hash();
            header.version = 0x20000000;
            header.time += 600;
            while (!header.check_proof_of_work()) ++header.nonce;
            auto accepted = (*chain)->accept_header(header);
            if (!accepted) {
                if (accepted.error().kind() != BlockchainError::Kind::Database)
                    return "not a store error: " + accepted.error().to_string();
                return disk_full_or_why(accepted.error().database());
            }
        }
        return "the disk never filled";
    });
}

// Without fallocate (ramfs has none) blocks are reserved by writing: zeros where nothing was
// written, the file's own bytes over an index left sparse by an older store.
TEST(FlatChainStore, WithoutFallocateReservingWritesAndKeepsTheContent) {
    TempDir dir;
    on_own_mount(dir.path(), "ramfs", "", [](const fs::path& mount) -> std::string {
        const auto allocated = [](const fs::path& p) {
            struct stat st {};
            return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_blocks) * 512 : 0;
        };
        auto cfg = small_config(mount / "chaindata");
        cfg.block_index_size = 1 << 18;  // many pages, some of them left without an entry
        cfg.headers_file_size = 1 << 16;
        const auto index = cfg.path / "blocks_index.bin";
        std::vector<DiskBlockHeader> chain;
        {
            auto opened = FlatChainStore::open(cfg);
            if (!opened) return "open: " + opened.error().to_string();
            if (allocated(index) < fs::file_size(index)) return "the fresh index is not allocated";
            if (allocated(cfg.path / "headers.bin") < (1u << 20)) return "nothing reserved ahead of the headers";
            for (std::uint32_t h = 0; h < 200; ++h) {
                chain.push_back(DiskBlockHeader::headers_only(
                    make_header(h, chain.empty() ? bitcoin::uint256{} : chain.back().block_hash()), h));
                if (!(*opened)->save_header(chain.back()) || !(*opened)->update_block_index(h, chain.back().block_hash()))
                    return "save " + std::to_string(h);
            }
            if (!(*opened)->flush()) return "flush";
        }
        // The index as an older store leaves it: its zero pages never written.
        const Bytes content = read_file(index);
        fs::remove(index);
        {
            const int fd = ::open(index.c_str(), O_RDWR | O_CREAT, 0600);
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return "sparse index";
            for (std::size_t at = 0; at < content.size(); at += 4096)
                if (std::any_of(content.begin() + at, content.begin() + at + 4096, [](std::uint8_t b) { return b != 0; }))
                    if (::pwrite(fd, content.data() + at, 4096, static_cast<off_t>(at)) != 4096) return "sparse index";
            ::close(fd);
        }
        if (allocated(index) >= content.size()) return "the index did not become sparse";
        auto reopened = FlatChainStore::open(cfg);
        if (!reopened) return "reopen: " + reopened.error().to_string();
        auto& s = **reopened;
        if (allocated(index) < content.size()) return "the reopened index is not allocated";
        if (read_file(index) != content) return "reserving changed the index";
        if (s.compute_checksums().value() != s.get_metadata().checksums) return "checksums changed";
        for (const auto& h : chain)
            if (s.get_header(h.block_hash()).value() != h) return "lost " + std::to_string(*h.height());
        return "";
    });
}

// The child writes blocks (header, index entry, accumulator) and flushes every 7 blocks,
// reporting each flushed height on a pipe, until the parent kills it.
[[noreturn]] void write_until_killed(const fs::path& store, int report_fd) {
    auto opened = FlatChainStore::open(small_config(store));
    if (!opened) ::_exit(2);
    auto& s = **opened;
    bitcoin::uint256 prev;
    for (std::uint32_t h = 0;; h = (h + 1) % 64) {
        if (h == 0) prev = {};
        const auto header = DiskBlockHeader::fully_valid(make_header(h, prev), h);
        prev = header.block_hash();
        if (!s.save_header(header) || !s.update_block_index(h, prev) ||
            !s.save_roots_for_block(h, acc_bytes(static_cast<std::uint8_t>(h), 30 + h % 17)))
            ::_exit(3);
        if (h % 7 == 6) {
            s.save_height(BestChain{prev, h, prev, {}});
            if (!s.flush()) ::_exit(4);
            if (::write(report_fd, &h, sizeof h) != sizeof h) ::_exit(5);
        }
    }
}

TEST(FlatChainStore, ReopensConsistentlyAfterSigkillMidStream) {
    TempDir dir;
    const auto [child, from_child] = fork_with_pipe([&](int to_parent) { write_until_killed(dir.store(), to_parent); });
    ASSERT_GE(child, 0);
    std::uint32_t flushed = 0;
    for (int reports = 0; reports < 40; ++reports)
        ASSERT_EQ(::read(from_child, &flushed, sizeof flushed), static_cast<ssize_t>(sizeof flushed));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(from_child);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto s = open_store(small_config(dir.store()));
    ASSERT_TRUE(s);
    auto best = s->load_height();
    ASSERT_TRUE(best) << best.error().to_string();
    ASSERT_TRUE(*best);
    const std::uint32_t depth = (*best)->depth;
    // The flushed best chain is whole: every block up to it is stored, indexed, linked and has
    // its accumulator; the validation index is a header the store knows at that height.
    bitcoin::uint256 prev;
    for (std::uint32_t h = 0; h <= depth; ++h) {
        auto hash = s->get_block_hash(h);
        ASSERT_TRUE(hash && *hash) << h;
        auto header = s->get_header(**hash);
        ASSERT_TRUE(header && *header) << h;
        EXPECT_EQ((*header)->height(), h);
        EXPECT_EQ((*header)->header().prev_blockhash, prev);
        prev = **hash;
        auto acc = s->load_roots_for_block(h);
        ASSERT_TRUE(acc && *acc) << h;
        EXPECT_EQ(**acc, acc_bytes(static_cast<std::uint8_t>(h), 30 + h % 17));
    }
    EXPECT_EQ((*best)->best_block, prev);
    // Whatever was written after the last flush is either absent or readable.
    for (std::uint32_t h = depth + 1; h < 64; ++h) {
        auto hash = s->get_block_hash(h);
        ASSERT_TRUE(hash);
        if (!*hash) continue;
        ASSERT_TRUE(s->get_header(**hash));
        ASSERT_TRUE(s->load_roots_for_block(h));
    }
}

}  // namespace
}  // namespace tarvenix::chain
