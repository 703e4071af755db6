// The back-fill task.
#include "wire/p2p_wire/node/backfill.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "wire/p2p_wire/node/block_processing.hpp"
#include "wire/p2p_wire/node/sync_node_state.hpp"

namespace tarvenix::wire::node {

namespace {

using State = chain::DiskBlockHeader::State;

[[noreturn]] void assumed_chain_invalid() {
    std::fputs("We assumed a chain with invalid blocks, something went really wrong\n", stderr);
    std::abort();
}

// Walks down from the validation index: an assumed range ends right below the block it was
// assumed for, so a chain that has one usually shows it within a few steps.
bool has_assumed_headers(const chain::ChainState& chain, std::uint32_t validated) {
    for (std::uint32_t h = validated; h > 1; --h) {
        auto stored = chain.get_header_by_height(h - 1);
        if (stored && stored->state() == State::AssumedValid) return true;
    }
    return false;
}

std::string write_failure(const std::error_code& ec) { return "Failed to write sync node state: " + ec.message(); }

// Stores every assumed header below `final_height` again as fully valid, in height order.
Result<void, std::string> mark_range_valid(const chain::PartialChainState& partial, chain::ChainState& main,
                                           std::uint32_t final_height) {
    const auto failed = [](const chain::BlockchainError& e) { return "Failed to mark block as valid: " + e.to_string(); };
    for (std::uint32_t h = 0; h < final_height; ++h) {
        auto stored = main.get_disk_block_header(*partial.get_block_hash(h));
        if (!stored) return fail(failed(stored.error()));
        // Only what the range proved: a header a reorganisation moved off the main chain keeps its state.
        if (stored->state() != State::AssumedValid) continue;
        auto height = stored->try_height();
        if (!height) return fail(failed(height.error()));
        auto saved = main.update_header(chain::DiskBlockHeader::fully_valid(stored->header(), *height));
        if (!saved) return fail(failed(saved.error()));
    }
    auto flushed = main.flush();
    if (!flushed) return fail(failed(flushed.error()));
    return {};
}

rt::Task<void> backfill_task(BackfillNode node, BackfillCompletion done, std::filesystem::path datadir,
                             std::shared_ptr<chain::ChainState> main, rt::Duration period) {
    try {
        const BackfillEnd end = co_await run_backfill(std::move(node), std::move(done), std::move(datadir),
                                                      std::move(main), period);
        if (end.failure) std::cerr << "tarvenix: back-fill: " << *end.failure << '\n';
    } catch (const std::exception& e) {
        std::cerr << "tarvenix: the back-fill task failed: " << e.what() << '\n';
    }
}

}  // namespace

std::optional<BackfillRange> plan_backfill(const chain::ChainState& chain, const std::filesystem::path& datadir,
                                           std::optional<std::string>& notes) {
    SyncNodeStart start = load_sync_node_state(datadir);
    if (start.set_aside)
        notes = "the back-fill progress file could not be read (" + start.set_aside->to_string() + "); kept as " +
                kSyncNodeStateBadFile + ", starting over";
    switch (start.kind) {
        case SyncNodeStart::Kind::Complete: return std::nullopt;
        case SyncNodeStart::Kind::Resume:
            // A range the chain no longer reaches is taken up again from the start.
            if (start.progress.final_height <= chain.get_height())
                return BackfillRange{std::move(start.progress.acc), start.progress.current_height,
                                     start.progress.final_height};
            break;
        case SyncNodeStart::Kind::Fresh: break;
    }
    auto validated = chain.get_validation_index();
    if (!validated || !has_assumed_headers(chain, *validated)) return std::nullopt;
    return BackfillRange{accumulator::Stump{}, 0, *validated};
}

Result<BackfillNode, WireError> make_backfill_node(const NodeCore& main, const chain::ChainState& chain,
                                                   BackfillRange range) {
    auto partial = chain.get_partial_chain(range.initial_height, range.final_height, std::move(range.acc));
    if (!partial) return fail(WireError(partial.error()));
    NodeEnv env = main.env;
    ++env.seed;  // its own random stream
    return BackfillNode::create(main.config, std::make_shared<chain::PartialChainState>(std::move(*partial)),
                                main.mempool, nullptr, main.kill_signal, main.address_man, std::move(env));
}

BackfillSync::BackfillSync(std::shared_ptr<chain::PartialChainState> chain, rt::Duration period)
    : chain_(chain), sync_(std::make_shared<ChainAccessOf<chain::PartialChainState>>(std::move(chain)), period) {}

rt::Task<rt::LoopControl> BackfillSync::tick(NodeCore& node) {
    if (!chain_->is_valid()) co_return rt::LoopControl::Stop;
    const rt::LoopControl next = co_await sync_.tick(node);
    co_return chain_->is_valid() ? next : rt::LoopControl::Stop;
}

rt::Task<void> BackfillSync::handle_message(NodeCore& node, node_notification::FromPeer message) {
    co_await sync_.handle_message(node, std::move(message));
}

bool BackfillSync::ends_after_item(const NodeCore& node) const {
    return node.kill_signal->is_set() || !chain_->is_valid();
}

BackfillEnd save_backfill(const chain::PartialChainState& partial, chain::ChainState& main,
                          const std::filesystem::path& datadir) {
    const std::uint32_t current = *partial.get_validation_index();
    const std::uint32_t final_height = partial.get_best_block().first;
    const BackfillProgress progress{partial.acc(), current, final_height};
    if (current != final_height) {
        if (auto written = write_sync_node_state(datadir, progress); !written)
            return {BackfillEnd::Kind::Stopped, write_failure(written.error())};
        return {BackfillEnd::Kind::Stopped, std::nullopt};
    }
    // The range's last block was validated from its own accumulator: the assumed one must match.
    if (auto assumed = main.get_roots_for_block(final_height); assumed && *assumed && **assumed != partial.acc())
        assumed_chain_invalid();
    // Saved as complete-but-unmarked first: a crash while the headers are stored again makes
    // the next start resume at the final height and only store them again.
    if (auto written = write_sync_node_state(datadir, progress); !written)
        return {BackfillEnd::Kind::Stopped, write_failure(written.error())};
    if (auto marked = mark_range_valid(partial, main, final_height); !marked)
        return {BackfillEnd::Kind::Stopped, std::move(marked.error())};
    if (auto written = write_sync_node_state(datadir, std::nullopt); !written)
        return {BackfillEnd::Kind::Complete, write_failure(written.error())};
    return {BackfillEnd::Kind::Complete, std::nullopt};
}

rt::Task<BackfillEnd> run_backfill(BackfillNode node, BackfillCompletion done, std::filesystem::path datadir,
                                   std::shared_ptr<chain::ChainState> main, rt::Duration period) {
    const std::shared_ptr<chain::PartialChainState> partial = node.chain();
    node.last_block_request = *partial->get_validation_index();
    UtreexoNode backfilling(std::move(node), BackfillSync(partial, period));
    (void)co_await run_phase(backfilling);
    if (!partial->is_valid()) assumed_chain_invalid();

    NodeCore& common = backfilling.common;
    for (auto& [id, view] : common.peers) view.channel.send(node_request::Shutdown{});
    // The file and the store are written on the blocking pool; the completion follows them,
    // so that a host freeing the node once it has stopped never cuts a write short.
    BackfillEnd end = co_await common.env.runtime->spawn_blocking(
        [&partial, &main, &datadir] { return save_backfill(*partial, *main, datadir); });
    done.send({});
    co_return end;
}

BackfillWait spawn_backfill(BackfillNode node, std::filesystem::path datadir, std::shared_ptr<chain::ChainState> main,
                            rt::Duration period) {
    auto [done, wait] = rt::oneshot<std::monostate>();
    rt::Runtime& runtime = *node.env.runtime;
    runtime.spawn(backfill_task(std::move(node), std::move(done), std::move(datadir), std::move(main), period));
    return std::move(wait);
}

}  // namespace tarvenix::wire::node
