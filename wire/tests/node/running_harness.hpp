// The running phase of a node that has already caught up with a bridge chain, against bridge
// personas, on a frozen clock (see phase_harness.hpp).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "compact_filters/flat_filters_store.hpp"
#include "phase_harness.hpp"
#include "wire/p2p_wire/node/running_ctx.hpp"

namespace tarvenix::wire::node::testing {

using namespace std::chrono_literals;

using Window = PhaseWindow<RunningNode>;

// Where the node's chain state starts: the headers of `chain` up to `synced`, that block
// validated with the bridge's accumulator after it.
inline void sync_chain_to(chain::ChainState& state, const bridge::Chain& chain, std::uint32_t synced) {
    for (std::uint32_t h = 1; h <= synced; ++h) ASSERT_TRUE(state.accept_header(chain.at(h).block.header));
    const bridge::BlockRecord& tip = chain.at(synced);
    auto marked = state.mark_chain_as_assumed(accumulator::Stump{tip.roots, tip.leaves}, tip.hash);
    ASSERT_TRUE(marked && *marked);
    state.update_ibd(chain::IbdState{chain::IbdState::Tag::Synced});
}

class RunningHarness : public PhaseHarness<RunningNode> {
public:
    // `book` is the address book the node starts with; `filters` enables the filter download.
    RunningHarness(const bridge::Chain& chain, std::uint32_t synced, UtreexoNodeConfig config,
                   const std::vector<LocalAddress>& book = {},
                   std::shared_ptr<compact_filters::NetworkFilters> filters = nullptr) {
        sync_chain_to(*chain_state, chain, synced);
        AddressMan address_man(Rng(9), [this] { return clock.unix_now(); });
        address_man.push_addresses(book);
        emplace(std::move(config), std::move(address_man), std::move(filters), 13, [this](NodeCommon<chain::ChainState>& common) {
            // As the hand-over leaves it.
            if (common.block_filters)
                if (auto height = common.block_filters->get_height())
                    if (auto hash = common.block_hash_at(*height)) common.last_filter = *hash;
            return RunningNode(chain_state, common.startup_time, kPeriod);
        });
    }

    // Runs the phase, then the first connection upkeep.
    void start() { PhaseHarness::start(11s); }

    // Waits until the node has a ready peer for each persona and each persona has finished its
    // side of the handshake, running the connection upkeep again while they have not.
    bool connect(const std::vector<const bridge::Persona*>& personas) {
        for (int round = 0; round < 10; ++round) {
            const bool ready = wait_until([&](NodeCore& node, RunningNode&) {
                std::size_t n = 0;
                for (const PeerId id : node.peer_ids) n += node.peers.at(id).state == PeerStatus::Ready;
                return n >= personas.size();
            }, 3s);
            if (ready)
                return window->wait([&] {
                    return std::all_of(personas.begin(), personas.end(),
                                       [](const bridge::Persona* p) { return p->ready_connections() > 0; });
                });
            tick(11s);
        }
        return false;
    }
};

// A filter store in `file` at `height`.
inline std::shared_ptr<compact_filters::NetworkFilters> filter_store(const std::filesystem::path& file,
                                                              std::uint32_t height = 0) {
    auto store = compact_filters::FlatFiltersStore::open(file);
    EXPECT_TRUE(store);
    auto filters = std::make_shared<compact_filters::NetworkFilters>(std::move(*store));
    EXPECT_TRUE(filters->set_height(height));
    return filters;
}

// The filters in the store file, by height (the last record of a height wins).
inline std::map<std::uint32_t, Bytes> stored_filters(const std::filesystem::path& file) {
    std::map<std::uint32_t, Bytes> out;
    auto store = compact_filters::FlatFiltersStore::open(file);
    EXPECT_TRUE(store);
    EXPECT_TRUE(store->for_each_filter(1, std::nullopt, [&](std::uint32_t height, ByteSpan filter) {
        out[height] = Bytes(filter.begin(), filter.end());
    }));
    return out;
}

inline void expect_bridge_filters(const std::map<std::uint32_t, Bytes>& stored, const bridge::Chain& chain,
                           std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t h = from; h <= to; ++h) {
        const auto it = stored.find(h);
        ASSERT_NE(it, stored.end()) << "no filter at " << h;
        EXPECT_EQ(it->second, chain.at(h).filter) << h;
    }
}

}  // namespace tarvenix::wire::node::testing
