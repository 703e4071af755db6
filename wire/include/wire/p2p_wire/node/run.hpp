// The node task's body up to the running phase: the address-book files and DNS seeding,
// the anchors, chain selection, the back-fill start, block sync and the checks of the kill
// signal between them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "chain/pruned_utreexo/chain_state.hpp"
#include "rt/oneshot.hpp"
#include "wire/p2p_wire/node/backfill.hpp"
#include "wire/p2p_wire/node/block_processing.hpp"
#include "wire/p2p_wire/node/mod.hpp"

namespace tarvenix::wire::node {

// Fired once the node has shut down; dropped unfired when a phase failed.
using Completion = rt::OneshotSender<std::monostate>;

struct RunPeriods {
    rt::Duration selector = std::chrono::seconds(1);
    rt::Duration sync = std::chrono::seconds(5);  // block sync and the back-fill
    // Test seam: what block sync reaches the main chain through (a chain that fails on demand).
    std::function<std::shared_ptr<ChainAccess>(std::shared_ptr<ChainAccess>)> sync_chain = {};
};

// Where the initial download ends and the running phase takes over the common state and
// the duty to fire the completion after its own shut-down, which waits for a back-fill that
// was started.
struct HandOver {
    NodeCommon<chain::ChainState> common;
    Completion completion;
    std::optional<BackfillWait> backfill;
};

// Runs the phases in order. Nothing is handed over when the kill signal ended the run (the
// node was shut down and the completion fired) or a phase failed (the kill signal is set
// and the completion dropped unfired).
rt::Task<std::optional<HandOver>> run(NodeCommon<chain::ChainState> common, Completion completion,
                                      RunPeriods periods = {});

// Writes the anchors, stops the peers, saves the address book and flushes the chain; every
// failure inside is dropped.
void shutdown(NodeCommon<chain::ChainState>& node);

}  // namespace tarvenix::wire::node
