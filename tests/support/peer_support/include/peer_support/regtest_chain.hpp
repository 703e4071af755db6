// A fresh regtest chain state (the genesis block alone) on a small store in `dir`, for
// node-engine tests and benchmarks; null when the store cannot be created. `headers` sizes
// the header file and the block index.
#pragma once

#include <filesystem>
#include <memory>

#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain/pruned_utreexo/flat_chain_store.hpp"
#include "rt/time.hpp"

namespace tarvenix::testing {

inline std::shared_ptr<chain::ChainState> regtest_chain(const std::filesystem::path& dir, const rt::Clock& clock,
                                                        std::size_t headers = 1024) {
    chain::FlatChainStoreConfig config(dir / "chaindata");
    config.block_index_size = headers;
    config.headers_file_size = headers;
    config.fork_file_size = 16;
    config.cache_size = 16;
    auto store = chain::FlatChainStore::open(config);
    if (!store) return nullptr;
    chain::ChainState::Options options{bitcoin::Network::Regtest, chain::AssumeValidArg::disabled(),
                                       [&clock] { return static_cast<std::int64_t>(clock.unix_now()); }};
    auto chain = chain::ChainState::create(std::move(*store), options);
    return chain ? *chain : nullptr;
}

}  // namespace tarvenix::testing
