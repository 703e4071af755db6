// The node task's body up to the running phase: the address-book files and DNS seeding,
// the anchors, chain selection, SwiftSync when a hints file allows it, block sync and the
// checks of the kill signal between them.
#pragma once

#include <chrono>
#include <optional>
#include <variant>

#include "chain/pruned_utreexo/chain_state.hpp"
#include "kessor/kessor.hpp"
#include "rt/oneshot.hpp"
#include "wire/p2p_wire/node/mod.hpp"

namespace tarvenix::wire::node {

// Fired once the node has shut down; dropped unfired when a phase failed.
using Completion = rt::OneshotSender<std::monostate>;

struct RunPeriods {
    rt::Duration selector = std::chrono::seconds(1);
    rt::Duration sync = std::chrono::seconds(5);
};

// Where the initial download ends and the running phase takes over the common state and
// the duty to fire the completion after its own shut-down.
struct HandOver {
    NodeCommon<chain::ChainState> common;
    Completion completion;
};

// Runs the phases in order. Nothing is handed over when the kill signal ended the run (the
// node was shut down and the completion fired) or a phase failed (the kill signal is set
// and the completion dropped unfired).
rt::Task<std::optional<HandOver>> run(NodeCommon<chain::ChainState> common, Completion completion,
                                      RunPeriods periods = {});

// The hints SwiftSync runs on after chain selection, or none when it is skipped: it needs the
// hints file "<network>.hints" in the data directory, nothing validated yet, and the
// assume-valid block stored on the best chain at or above the file's stop height. A chain
// state that cannot be read fails.
Result<std::optional<kessor::Hints>, WireError> swift_sync_hints(const NodeCommon<chain::ChainState>& node);

// Writes the anchors, stops the peers, saves the address book and flushes the chain; every
// failure inside is dropped.
void shutdown(NodeCommon<chain::ChainState>& node);

}  // namespace tarvenix::wire::node
