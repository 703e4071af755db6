// The node's run sequence up to the running phase, and its shut-down.
#include "wire/p2p_wire/node/run.hpp"

#include <filesystem>
#include <iostream>
#include <string>

#include "wire/p2p_wire/node/chain_selector_ctx.hpp"
#include "wire/p2p_wire/node/sync_ctx.hpp"

namespace tarvenix::wire::node {

namespace {

// An unreadable or malformed file counts as empty.
std::vector<LocalAddress> read_file(NodeCore& node, const char* name) {
    auto entries = read_addresses_file(std::filesystem::path(node.datadir) / name, node.address_man.rng());
    return entries ? std::move(*entries) : std::vector<LocalAddress>{};
}

void start(NodeCore& node) {
    const std::vector<LocalAddress> known = read_file(node, "peers.json");
    node.address_man.push_addresses(known);
    const std::vector<LocalAddress> anchors = read_file(node, "anchors.json");
    if (!node.address_man.enough_addresses() && !node.config.disable_dns_seeds) {
        (void)node.get_peers_from_dns();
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
    std::optional<std::string> note;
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

}  // namespace

void shutdown(NodeCommon<chain::ChainState>& node) {
    (void)node.save_anchors();
    for (const PeerId peer : node.peer_ids)
        if (auto view = node.peers.find(peer); view != node.peers.end()) view->second.channel.send(node_request::Shutdown{});
    (void)node.save_peers();
    (void)node.chain()->flush();
}

rt::Task<std::optional<HandOver>> run(NodeCommon<chain::ChainState> common, Completion completion, RunPeriods periods) {
    start(common);
    const std::shared_ptr<chain::ChainState> chain = common.chain();

    UtreexoNode selecting(std::move(common), ChainSelector(chain, periods.selector));
    (void)co_await run_phase(selecting);
    if (selecting.common.kill_signal->is_set()) {
        shutdown(selecting.common);
        completion.send({});
        co_return std::nullopt;
    }

    std::optional<BackfillWait> backfill = co_await start_backfill(selecting.common, periods.sync);

    std::shared_ptr<ChainAccess> access = std::make_shared<ChainAccessOf<chain::ChainState>>(chain);
    if (periods.sync_chain) access = periods.sync_chain(std::move(access));
    UtreexoNode syncing = std::move(selecting).into(SyncNode(access, periods.sync));
    syncing.context.start(syncing.common);
    if (co_await run_phase(syncing) == PhaseEnd::Failed) co_return std::nullopt;
    if (syncing.common.kill_signal->is_set()) {
        shutdown(syncing.common);
        completion.send({});
        co_return std::nullopt;
    }

    NodeCommon<chain::ChainState>& node = syncing.common;
    if (auto validated = node.validation_index()) node.last_block_request = *validated;
    if (node.block_filters)
        if (auto height = node.block_filters->get_height())
            if (auto hash = node.block_hash_at(*height)) node.last_filter = *hash;
    co_return HandOver{std::move(syncing.common), std::move(completion), std::move(backfill)};
}

}  // namespace tarvenix::wire::node
