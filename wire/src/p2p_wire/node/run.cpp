// The node's run sequence up to the running phase, and its shut-down.
#include "wire/p2p_wire/node/run.hpp"

#include <filesystem>
#include <iostream>
#include <string>

#include "wire/p2p_wire/node/chain_selector_ctx.hpp"
#include "wire/p2p_wire/node/swift_sync_ctx.hpp"
#include "wire/p2p_wire/node/sync_ctx.hpp"

namespace tarvenix::wire::node {

namespace {

// An unreadable or malformed file counts as empty.
std::vector<LocalAddress> read_file(NodeCore& node, const char* name) {
    auto entries = read_addresses_file(std::filesystem::path(node.datadir) / name, node.address_man.rng());
    return entries ? std::move(*entries) : std::vector<LocalAddress>{};
}

// Fills the address book from disk before judging whether it is big enough, so DNS seeds are asked
// only when peers.json leaves it short and the configuration allows them. Anchors are read
// separately and dialled last.
void start(NodeCore& node) {
    const std::vector<LocalAddress> known = read_file(node, "peers.json");
    node.address_man.push_addresses(known);
    const std::vector<LocalAddress> anchors = read_file(node, "anchors.json");
    if (!node.address_man.enough_addresses() && !node.config.disable_dns_seeds) {
        (void)node.get_peers_from_dns();
        // The time is stamped whatever the lookup returned, since its result is dropped.
        node.last_dns_seed_call = node.now();
    }
    node.dial_anchors(anchors);
}

// The back-fill, when it is enabled and a range is left: the progress file and the chain's
// headers are read, and the range's headers copied, on the blocking pool.
rt::Task<std::optional<BackfillWait>> start_backfill(NodeCommon<chain::ChainState>& node, rt::Duration period) {
    if (!node.config.backfill) co_return std::nullopt;
    const std::shared_ptr<chain::ChainState> chain = node.chain();
    const std::filesystem::path datadir = node.config.datadir;
    // Filled in on the pool thread and printed only after the await below has resumed, so the two
    // threads never use it at the same time.
    std::optional<std::string> note;
    // Capturing by reference is sound because this coroutine stays suspended, with its locals
    // alive in its frame, until the closure has finished. An empty result covers both "no range
    // left" and "could not start"; only the note tells them apart.
    std::optional<BackfillNode> backfill = co_await node.env.runtime->spawn_blocking([&]() -> std::optional<BackfillNode> {
        auto range = plan_backfill(*chain, datadir, note);
        if (!range) return std::nullopt;
        auto made = make_backfill_node(node, *chain, std::move(*range));
        if (!made) {
            note = "the back-fill could not start: " + made.error().to_string();
            return std::nullopt;
        }
        return std::move(*made);
    });
    if (note) std::cerr << "tarvenix: " << *note << '\n';
    if (!backfill) co_return std::nullopt;
    co_return spawn_backfill(std::move(*backfill), datadir, chain, period);
}

// SwiftSync when its entry test passes. The common state comes back for block sync, or
// nothing after a phase failure, which leaves the kill signal set.
rt::Task<std::optional<NodeCommon<chain::ChainState>>> swift_sync_phase(NodeCommon<chain::ChainState> common,
                                                                        rt::Duration period) {
    // Copied out before `common` is moved into the phase's node below.
    const std::shared_ptr<chain::ChainState> chain = common.chain();
    auto hints = swift_sync_hints(common);
    // Three outcomes are kept apart: an error stops the node through the kill signal, empty hints
    // hand the state straight back for ordinary sync, and real hints start the phase.
    if (!hints) {
        common.kill_signal->set();
        co_return std::nullopt;
    }
    if (!*hints) co_return std::optional(std::move(common));
    UtreexoNode swift(std::move(common), SwiftSync(chain, std::move(**hints), period));
    swift.context.start(swift.common);
    // A phase can end normally and still have recorded a failure in its context, so both are
    // checked.
    if (co_await run_phase(swift) == PhaseEnd::Failed || swift.context.failure()) {
        swift.common.kill_signal->set();
        co_return std::nullopt;
    }
    co_return std::optional(std::move(swift.common));
}

}  // namespace

// The entry test. An empty value means SwiftSync does not apply and block sync does all the work;
// an error is returned when the node's own chain data cannot be read.
Result<std::optional<kessor::Hints>, WireError> swift_sync_hints(const NodeCommon<chain::ChainState>& node) {
    using State = chain::DiskBlockHeader::State;
    using Skip = std::optional<kessor::Hints>;
    const std::filesystem::path path =
        std::filesystem::path(node.datadir) / kessor::hints_file_name(bitcoin::network_name(node.config.network));
    // The chain is asked first: a restarted node does not read the whole file again.
    std::error_code ec;
    // The overload with an error code does not throw, so a path that cannot be examined counts as
    // no hints file.
    if (!std::filesystem::exists(path, ec)) return Skip{};
    TVX_TRY(validated, node.validation_index());
    if (validated != 0) return Skip{};
    const chain::ChainState& chain = *node.chain();
    const std::optional<bitcoin::uint256> assumed = chain.assume_valid();
    if (!assumed) return Skip{};
    auto stored = chain.get_disk_block_header(*assumed);
    // An assumed-valid block whose header has not arrived merely rules SwiftSync out; any other
    // lookup error is passed on.
    if (!stored && stored.error().kind() == chain::BlockchainError::Kind::BlockNotPresent) return Skip{};
    if (!stored) return fail(WireError(stored.error()));
    const State state = stored->state();
    if (state != State::FullyValid && state != State::AssumedValid && state != State::HeadersOnly) return Skip{};
    const std::uint32_t height = *stored->height();
    if (height > node.best_height()) return Skip{};
    // A height within range is not enough, because a fork's block can share it. The hash at that
    // height must be the assumed-valid block itself.
    TVX_TRY(on_best_chain, node.block_hash_at(height));
    if (on_best_chain != *assumed) return Skip{};
    auto hints = kessor::read_hints_file(path);
    // The hints must end above genesis and no higher than the assumed-valid block. With that block
    // at height 800, hints stopping at 700 are accepted and hints stopping at 900 are skipped, as
    // is a file that cannot be read.
    if (!hints || hints->stop_height <= validated || height < hints->stop_height) return Skip{};
    return Skip(std::move(*hints));
}

// Best effort: each result is dropped so that one failed save does not prevent the next. Anchors
// are saved before the peers are told to stop, and the chain is flushed last.
void shutdown(NodeCommon<chain::ChainState>& node) {
    (void)node.save_anchors();
    for (const PeerId peer : node.peer_ids)
        if (auto view = node.peers.find(peer); view != node.peers.end()) view->second.channel.send(node_request::Shutdown{});
    (void)node.save_peers();
    (void)node.chain()->flush();
}

// Each phase takes the common state by move and gives it back when it ends, so exactly one node
// owns it at a time. An empty result tells the caller not to enter the running phase.
rt::Task<std::optional<HandOver>> run(NodeCommon<chain::ChainState> common, Completion completion, RunPeriods periods) {
    start(common);
    const std::shared_ptr<chain::ChainState> chain = common.chain();
    // The scripts of a block are checked on every core, from the blocking pool.
    if (const unsigned width = rt::available_parallelism(); width > 1)
        chain->set_script_runner(common.env.runtime->parallel_for(width));

    UtreexoNode selecting(std::move(common), ChainSelector(chain, periods.selector));
    (void)co_await run_phase(selecting);
    // The selector's own result is ignored; only the kill signal decides whether to go on.
    if (selecting.common.kill_signal->is_set()) {
        shutdown(selecting.common);
        completion.send({});
        co_return std::nullopt;
    }

    // Must come before the next step, which moves the common state out of `selecting`.
    std::optional<BackfillWait> backfill = co_await start_backfill(selecting.common, periods.sync);

    auto caught_up = co_await swift_sync_phase(std::move(selecting.common), periods.sync);
    if (!caught_up) co_return std::nullopt;
    if (caught_up->kill_signal->is_set()) {
        shutdown(*caught_up);
        completion.send({});
        co_return std::nullopt;
    }

    std::shared_ptr<ChainAccess> access = std::make_shared<ChainAccessOf<chain::ChainState>>(chain);
    // The hook receives the default access and returns the one block sync will use, so it can wrap
    // or replace it.
    if (periods.sync_chain) access = periods.sync_chain(std::move(access));
    UtreexoNode syncing(std::move(*caught_up), SyncNode(access, periods.sync));
    syncing.context.start(syncing.common);
    if (co_await run_phase(syncing) == PhaseEnd::Failed) co_return std::nullopt;
    if (syncing.common.kill_signal->is_set()) {
        shutdown(syncing.common);
        completion.send({});
        co_return std::nullopt;
    }

    NodeCommon<chain::ChainState>& node = syncing.common;
    // Seeds the running phase's bookkeeping: block requests from the validated height, filters
    // from the block at the stored filter height. A lookup that fails leaves the old value in
    // place.
    if (auto validated = node.validation_index()) node.last_block_request = *validated;
    if (node.block_filters)
        if (auto height = node.block_filters->get_height())
            if (auto hash = node.block_hash_at(*height)) node.last_filter = *hash;
    co_return HandOver{std::move(syncing.common), std::move(completion), std::move(backfill)};
}

}  // namespace tarvenix::wire::node
