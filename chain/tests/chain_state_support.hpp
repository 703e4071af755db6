// Chain states on scratch stores for the chain-state tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "store_support.hpp"

namespace tarvenix::chain::test {

// Room for a few thousand blocks while the sparse files stay small.
inline FlatChainStoreConfig chain_config(const std::filesystem::path& dir, std::uint64_t fork_records = 64) {
    // A small fork_records lets a test run out of room for side-chain headers, as the invalidation
    // test with 2 records does.
    FlatChainStoreConfig c(dir);
    c.block_index_size = 16384;
    c.headers_file_size = 4096;
    c.fork_file_size = fork_records;
    c.cache_size = 64;
    return c;
}

// The clock returns a captured constant, so results do not depend on the day of the run. The
// default is late enough for the builder's blocks, and disabling assume-valid keeps script checks
// on.
inline ChainState::Options options(bitcoin::Network network, std::int64_t now = 2'000'000'000) {
    return ChainState::Options{network, AssumeValidArg::disabled(), [now] { return now; }};
}

// That `e` is of `kind` and names `rule`: the BlockValidation's own, or the TransactionError's.
inline void expect_rule(const BlockchainError& e, BlockchainError::Kind kind, BlockValidationErrors::Kind rule) {
    // Must stop here on a mismatch, because the kind decides which accessor is used below.
    ASSERT_EQ(e.kind(), kind) << e.to_string();
    const BlockValidationErrors& got =
        kind == BlockchainError::Kind::TransactionError ? e.transaction().error : e.validation();
    EXPECT_EQ(got.kind(), rule) << e.to_string();
}

// Reports a failure and returns null instead of asserting, since fatal gtest assertions need a
// void function.
inline std::unique_ptr<FlatChainStore> open_store(const FlatChainStoreConfig& config) {
    auto store = FlatChainStore::open(config);
    if (!store) ADD_FAILURE() << store.error().to_string();
    return store ? std::move(*store) : nullptr;
}

// Creates a chain on the store; null after a reported failure, so callers can check before use.
inline std::shared_ptr<ChainState> new_chain(const FlatChainStoreConfig& config, bitcoin::Network network,
                                             std::int64_t now = 2'000'000'000) {
    auto chain = ChainState::create(open_store(config), options(network, now));
    if (!chain) ADD_FAILURE() << chain.error();
    return chain ? *chain : nullptr;
}

// Reopens what an earlier chain left in the store; that chain has to be gone first.
inline std::shared_ptr<ChainState> load_chain(const FlatChainStoreConfig& config, bitcoin::Network network) {
    auto chain = ChainState::load(open_store(config), options(network));
    if (!chain) ADD_FAILURE() << chain.error().to_string();
    return chain ? *chain : nullptr;
}

}  // namespace tarvenix::chain::test
