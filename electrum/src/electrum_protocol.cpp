// The server task: one loop owns every connection, subscription and queued rescan.
#include "electrum/electrum_protocol.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "common/common.hpp"
#include "methods.hpp"

namespace tarvenix::electrum {

namespace asio = boost::asio;

ElectrumServer::ElectrumServer(std::shared_ptr<watch_only::AddressCache> wallet,
                               std::shared_ptr<chain::ChainState> chain,
                               std::shared_ptr<const compact_filters::NetworkFilters> filters, wire::NodeHandle node,
                               const rt::Clock& clock, ServerOptions options)
    : wallet_(std::move(wallet)),
      chain_(std::move(chain)),
      filters_(std::move(filters)),
      node_(std::move(node)),
      clock_(&clock),
      options_(options),
      next_id_(std::make_shared<std::atomic<std::uint32_t>>(0)),
      blocks_(std::make_shared<common::Channel>()) {
    auto [sender, receiver] = rt::unbounded_queue<Message>();
    message_sender_ = std::move(sender);
    message_receiver_ = std::move(receiver);
}

rt::Task<void> ElectrumServer::main_loop(ElectrumServer server, rt::Runtime& runtime) {
    co_await server.run(runtime);
}

rt::Task<void> ElectrumServer::run(rt::Runtime& runtime) {
    chain_->subscribe(blocks_);
    handle_blocks();
    // Timers run on the real clock; the clock seam only moves the due time.
    auto real_deadline = [this](rt::SteadyTime due) { return std::chrono::steady_clock::now() + (due - clock_->now()); };
    rt::SteadyTime next_idle = clock_->now() + options_.idle_period;
    for (;;) {
        rt::Received<Message> r = co_await message_receiver_.receive_until(real_deadline(next_idle));
        // The server holds a sender of its own queue, so it is never closed.
        if (r.status == rt::RecvStatus::Item) {
            handle_blocks();
            try {
                co_await handle_message(std::move(*r.item));
            } catch (const std::exception&) {
                // Out of memory or a broken invariant in one request: that one goes
                // unanswered, the other clients are served on.
            }
        }
        // Its own deadline, so that a client polling faster than the period cannot starve it.
        if (clock_->now() >= next_idle) {
            co_await idle_work(runtime);
            next_idle = clock_->now() + options_.idle_period;
        }
    }
}

rt::Task<void> ElectrumServer::handle_message(Message message) {
    if (auto* m = std::get_if<NewClient>(&message)) {
        clients_[m->id] = Connection{std::move(m->client), {}, false};
    } else if (auto* m = std::get_if<Received>(&message)) {
        co_await handle_line(m->id, m->line);
    } else if (auto* m = std::get_if<Disconnected>(&message)) {
        disconnect(m->id);
    } else if (auto* m = std::get_if<RescanBlock>(&message)) {
        (void)handle_block(*m->block, m->height);  // the block's remaining steps are skipped
    } else if (auto* m = std::get_if<RescanDone>(&message)) {
        rescan_running_ = false;
        for (const bitcoin::Script& script : m->requeue)
            if (std::find(scan_queue_.begin(), scan_queue_.end(), script) == scan_queue_.end())
                scan_queue_.push_back(script);
    }
}

void ElectrumServer::disconnect(std::uint32_t id) {
    auto it = clients_.find(id);
    if (it == clients_.end()) return;
    for (const ScriptHash& hash : it->second.scripts) {
        auto sub = subscriptions_.find(hash);
        if (sub == subscriptions_.end()) continue;
        sub->second.erase(id);
        if (sub->second.empty()) subscriptions_.erase(sub);
    }
    clients_.erase(it);
}

void ElectrumServer::write_to(std::uint32_t id, std::string line) {
    auto it = clients_.find(id);
    if (it != clients_.end()) it->second.client->write(std::move(line));
}

rt::Task<void> ElectrumServer::handle_line(std::uint32_t id, const std::string& line) {
    if (auto it = clients_.find(id); it != clients_.end()) it->second.client->flow().unanswered.fetch_sub(line.size());
    auto parsed = parse_line(line);
    if (std::holds_alternative<Unreadable>(parsed)) {
        write_to(id, parse_error_reply());
        co_return;
    }
    if (auto* request = std::get_if<Request>(&parsed)) {
        if (!clients_.contains(id)) co_return;
        auto result = co_await Methods::handle_request(*this, id, *request);
        write_to(id, result ? success_reply(request->id, *result) : failure_reply(request->id));
        co_return;
    }
    std::string replies = "[";
    for (const Request& request : std::get<Batch>(parsed).requests) {
        auto it = clients_.find(id);
        if (it == clients_.end()) co_return;
        auto result = co_await Methods::handle_request(*this, id, request);
        if (replies.size() > 1) replies += ',';
        replies += result ? success_reply(request.id, *result) : failure_reply(request.id);
        if (replies.size() > options_.max_batch_reply_bytes) {
            it->second.client->close();
            co_return;
        }
    }
    write_to(id, replies + "]");
}

void ElectrumServer::handle_blocks() {
    for (auto& [block, height] : blocks_->drain()) (void)handle_block(*block, height);  // failures are dropped
}

Result<void, Error> ElectrumServer::handle_block(const bitcoin::Block& block, std::uint32_t height) {
    const std::uint32_t cache_height = wallet_->get_cache_height().value_or(0);
    if ((!chain_->is_in_ibd() || height % 1000 == 0) && cache_height < height) {
        auto written = wallet_->set_cache_height(height);
        if (!written) return fail(wallet_error(written.error()));
    }
    if (height == chain_->get_height()) {
        const std::string note = notification(
            "blockchain.headers.subscribe", Json::array({Json{{"height", height}, {"hex", to_hex(block.header.serialize())}}}));
        for (auto& [id, connection] : clients_)
            if (connection.headers) connection.client->write(note);
    }
    auto processed = wallet_->block_process(block, height);
    if (!processed) return fail(wallet_error(processed.error()));
    // The scripts it spends from count too: a spend notifies even when nothing pays back.
    std::vector<ScriptHash> touched;
    touched.reserve(processed->received.size() + processed->spent_from.size());
    for (const watch_only::WalletOutput& out : processed->received)
        touched.push_back(common::get_spk_hash(out.output.script_pubkey));
    touched.insert(touched.end(), processed->spent_from.begin(), processed->spent_from.end());
    wallet_notify(touched);
    return {};
}

void ElectrumServer::wallet_notify(const std::vector<ScriptHash>& touched) {
    std::unordered_set<ScriptHash, watch_only::ScriptHashHasher> notified;
    for (const ScriptHash& hash : touched) {
        auto sub = subscriptions_.find(hash);
        if (sub == subscriptions_.end() || !notified.insert(hash).second) continue;
        const auto history = wallet_->get_address_history(hash);
        if (!history) return;  // not watched
        const std::string note = notification("blockchain.scripthash.subscribe",
                                              Json::array({to_hex(hash), Methods::status_of(*history)}));
        for (std::uint32_t id : sub->second) write_to(id, note);
    }
}

rt::Task<void> ElectrumServer::idle_work(rt::Runtime& runtime) {
    const bool due = !last_rebroadcast_ ||
                     (!chain_->is_in_ibd() && clock_->now() - *last_rebroadcast_ > options_.rebroadcast_interval);
    if (due) co_await rebroadcast_mempool_transactions();
    if (!scan_queue_.empty() && !chain_->is_in_ibd() && !rescan_running_) rescan_for_addresses(runtime);
    handle_blocks();
}

rt::Task<void> ElectrumServer::rebroadcast_mempool_transactions() {
    // A store failure is tried again at the next interval.
    if (auto unconfirmed = wallet_->find_unconfirmed()) {
        for (bitcoin::Transaction& tx : *unconfirmed)
            (void)co_await node_call(node_.broadcast_transaction(std::move(tx)), options_.node_timeout, *clock_);
    }
    last_rebroadcast_ = clock_->now();
}

Result<void, Error> ElectrumServer::queue_for_rescan(const bitcoin::Script& script) {
    if (std::find(scan_queue_.begin(), scan_queue_.end(), script) != scan_queue_.end()) return {};
    if (scan_queue_.size() >= options_.max_scan_queue) return fail(Error{Error::Kind::ScanQueueFull, {}});
    scan_queue_.push_back(script);
    return {};
}

namespace {

// Beside the server task, so that a slow filter scan or block fetch holds up no client; the
// blocks go back to the server task, which owns the wallet notifications.
rt::Task<void> rescan_with_block_filters(std::vector<bitcoin::Script> scripts, std::shared_ptr<chain::ChainState> chain,
                                         std::shared_ptr<const compact_filters::NetworkFilters> filters,
                                         wire::NodeHandle node, rt::Duration node_timeout, const rt::Clock& clock,
                                         rt::Sender<Message> server, rt::Runtime& runtime) {
    std::vector<Bytes> wanted;
    wanted.reserve(scripts.size());
    for (const bitcoin::Script& s : scripts) wanted.push_back(s.bytes());
    // A long scan holds a blocking-pool thread, not a worker; optional because the pool's
    // result must be default-constructible.
    using Matches = Result<std::vector<bitcoin::uint256>, compact_filters::IterableFilterStoreError>;
    std::optional<Matches> matched = co_await runtime.spawn_blocking(
        [&]() -> std::optional<Matches> { return filters->match_any(wanted, std::nullopt, std::nullopt, *chain); });
    Matches& hashes = *matched;
    if (!hashes) {
        server.send(RescanDone{std::move(scripts)});
        co_return;
    }
    for (const bitcoin::uint256& hash : *hashes) {
        auto block = co_await node_call(node.get_block(hash), node_timeout, clock);
        if (!block || !*block || !**block) {
            server.send(RescanDone{std::move(scripts)});
            co_return;
        }
        // A block that left the main chain since its filter was stored concerns no one.
        auto height = chain->get_block_height(hash);
        if (!height || !*height) continue;
        server.send(RescanBlock{std::make_shared<const bitcoin::Block>(std::move(***block)), **height});
    }
    server.send(RescanDone{});
}

}  // namespace

void ElectrumServer::rescan_for_addresses(rt::Runtime& runtime) {
    std::vector<bitcoin::Script> scripts = std::move(scan_queue_);
    scan_queue_.clear();
    for (const bitcoin::Script& script : scripts) (void)wallet_->cache_address(script);  // failures are ignored
    if (!filters_) return;
    rescan_running_ = true;
    // Should the rescan fail in an unforeseen way, its scripts still come back.
    auto on_end = [server = message_sender_, scripts](std::exception_ptr e) {
        if (e) server.send(RescanDone{scripts});
    };
    asio::co_spawn(runtime.make_strand(),
                   rescan_with_block_filters(std::move(scripts), chain_, filters_, node_, options_.node_timeout, *clock_,
                                             message_sender_, runtime),
                   std::move(on_end));
}

}  // namespace tarvenix::electrum
