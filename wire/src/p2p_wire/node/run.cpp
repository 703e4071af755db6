// The node's run sequence up to the running phase, and its shut-down.
#include "wire/p2p_wire/node/run.hpp"

#include <filesystem>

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

    auto access = std::make_shared<ChainAccessOf<chain::ChainState>>(chain);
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
    co_return HandOver{std::move(syncing.common), std::move(completion)};
}

}  // namespace tarvenix::wire::node
