// The back-fill: a second, independent node over a partial chain that validates the blocks
// below an assumed accumulator state with proofs, exactly as block sync does, and records its
// progress in ".sync_node_state". It shares only the kill signal, the mempool, the main chain
// handle and its completion channel with the main node: its peers, connections, inbound queue,
// address book and configuration are its own copies.
//
// When the whole range is validated its headers are stored again as fully valid in the main
// chain. Its blocks never reach a block subscriber.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "accumulator/stump.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "chain/pruned_utreexo/partial_chain.hpp"
#include "rt/oneshot.hpp"
#include "wire/p2p_wire/node/mod.hpp"
#include "wire/p2p_wire/node/sync_ctx.hpp"

namespace tarvenix::wire::node {

using BackfillNode = NodeCommon<chain::PartialChainState>;
// Sent once the back-fill has stopped and its progress file is written; dropped unsent when
// the task ends otherwise. The main node waits on the receiving side before it shuts down.
using BackfillCompletion = rt::OneshotSender<std::monostate>;
using BackfillWait = rt::OneshotReceiver<std::monostate>;

// The heights to validate and the accumulator after the first of them.
struct BackfillRange {
    accumulator::Stump acc;
    std::uint32_t initial_height = 0;
    std::uint32_t final_height = 0;
};

// What ".sync_node_state" and the chain ask for at start: nothing once the back-fill has
// completed, or when no header below the validation index is stored as assumed-valid (a
// chain validated block by block has nothing to back-fill, and an assumed chain adopted later
// must still find the file absent); the saved range otherwise; a fresh range from height 0 to
// the validation index when the file is absent or could not be read (it is then set aside).
// `notes` receives what the reader had to say about a file it set aside.
std::optional<BackfillRange> plan_backfill(const chain::ChainState& chain, const std::filesystem::path& datadir,
                                           std::optional<std::string>& notes);

// The back-fill node over the range: the main node's configuration, address book, mempool,
// kill signal and runtime, with its own new inbound queue and fixed peers.
Result<BackfillNode, WireError> make_backfill_node(const NodeCore& main, const chain::ChainState& chain,
                                                   BackfillRange range);

// The phase the back-fill node runs: block sync over the partial chain, ended also as soon as
// the range is found invalid or, after any queue item, by the kill signal.
class BackfillSync {
public:
    static constexpr ContextKind kKind = ContextKind::SyncNode;

    BackfillSync(std::shared_ptr<chain::PartialChainState> chain, rt::Duration period);

    rt::Duration tick_period() const { return sync_.tick_period(); }
    rt::Task<rt::LoopControl> tick(NodeCore& node);
    rt::Task<void> handle_message(NodeCore& node, node_notification::FromPeer message);
    bool ends_after_item(const NodeCore& node) const;

private:
    std::shared_ptr<chain::PartialChainState> chain_;
    SyncNode sync_;
};

// How a back-fill ended; `failure` names what could not be saved ("Failed to write sync node
// state: ...", "Failed to mark block as valid: ..."), which the next start takes up again.
struct BackfillEnd {
    enum class Kind : std::uint8_t { Stopped, Complete };
    Kind kind = Kind::Stopped;
    std::optional<std::string> failure;
};

// Writes what a stopped back-fill leaves: its progress, or for a complete range its headers
// stored again as fully valid, the chain flushed, and only then the empty file. A complete
// range whose accumulator differs from the main chain's at its final height proves the
// assumed state false and ends the process, as an invalid block does.
BackfillEnd save_backfill(const chain::PartialChainState& partial, chain::ChainState& main,
                          const std::filesystem::path& datadir);

// The task body: runs the back-fill node until the kill signal, the end of the range or an
// invalid block (which ends the process: the assumed chain is invalid), saves, and only then
// sends the completion.
rt::Task<BackfillEnd> run_backfill(BackfillNode node, BackfillCompletion done, std::filesystem::path datadir,
                                   std::shared_ptr<chain::ChainState> main, rt::Duration period);

// Spawns the task on the node's runtime; its failures are reported on standard error.
BackfillWait spawn_backfill(BackfillNode node, std::filesystem::path datadir,
                            std::shared_ptr<chain::ChainState> main, rt::Duration period);

}  // namespace tarvenix::wire::node
