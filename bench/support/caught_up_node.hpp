// A regtest node that has caught up with a bridge chain, for benchmarks of the running phase:
// the chain's headers accepted and its tip taken as validated with the bridge's accumulator.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/chain.hpp"
#include "peer_support/map_mempool.hpp"
#include "peer_support/regtest_chain.hpp"
#include "wire/p2p_wire/node/mod.hpp"

namespace tarvenix::bench {

// Null when the store cannot be created or the chain not taken.
inline std::shared_ptr<chain::ChainState> caught_up_chain(const std::filesystem::path& dir, const rt::Clock& clock,
                                                          const bridge::Chain& served) {
    auto state = testing::regtest_chain(dir, clock, served.height() + 1024);
    if (!state) return nullptr;
    for (std::uint32_t h = 1; h <= served.height(); ++h)
        if (!state->accept_header(served.at(h).block.header)) return nullptr;
    const bridge::BlockRecord& tip = served.tip();
    if (!state->mark_chain_as_assumed(accumulator::Stump{tip.roots, tip.leaves}, tip.hash).value_or(false))
        return nullptr;
    state->update_ibd(chain::IbdState{chain::IbdState::Tag::Synced});
    return state;
}

// The node's common state over `state`, with its data in `dir`; `peers` says whom it reaches.
inline std::optional<wire::node::NodeCommon<chain::ChainState>> regtest_node(
    const std::filesystem::path& dir, rt::Runtime& runtime, const rt::Clock& clock,
    std::shared_ptr<chain::ChainState> state, std::shared_ptr<compact_filters::NetworkFilters> filters,
    wire::AddressMan book, const std::function<void(wire::UtreexoNodeConfig&)>& peers) {
    using namespace std::chrono_literals;
    wire::UtreexoNodeConfig config;
    config.network = bitcoin::Network::Regtest;
    config.datadir = dir.string();
    config.disable_dns_seeds = true;
    peers(config);
    wire::node::NodeEnv env;
    env.runtime = &runtime;
    env.clock = &clock;
    env.peer_timings.tick = 10ms;
    auto common = wire::node::NodeCommon<chain::ChainState>::create(
        std::move(config), std::move(state), domain::SharedMempool(std::make_unique<testing::MapMempool>()),
        std::move(filters), std::make_shared<wire::node::KillSignal>(), std::move(book), std::move(env));
    if (!common) return std::nullopt;
    return std::move(*common);
}

}  // namespace tarvenix::bench
