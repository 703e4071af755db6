// The server task: one loop owns every connection, subscription and queued rescan.
#include "electrum/electrum_protocol.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "common/common.hpp"
#include "methods.hpp"
#include "watch_only/rescan.hpp"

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
        // On a failure the block's remaining steps are skipped, and the rescan tries again later.
        auto handled = handle_block(*m->block, m->height);
        m->handled.send(handled ? Result<void, std::string>{} : fail(to_string(handled.error())));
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

// Block fetches under the server's limit on node calls: a node that does not answer in time
// counts like one that does not have the block.
class LimitedBlockSource final : public watch_only::BlockSource {
public:
    LimitedBlockSource(wire::NodeHandle node, rt::Duration limit, const rt::Clock& clock)
        : node_(std::move(node)), limit_(limit), clock_(&clock) {}

    rt::Task<Result<std::optional<bitcoin::Block>, std::string>> get_block(const bitcoin::uint256& hash) override {
        auto got = co_await node_call(node_.get_block(hash), limit_, *clock_);
        if (!got) co_return fail(std::string("the node did not answer in time"));
        co_return std::move(*got);
    }

private:
    watch_only::NodeBlockSource node_;
    rt::Duration limit_;
    const rt::Clock* clock_;
};

// The server task handles each block (wallet, cache height, notifications) and answers.
watch_only::BlockSink to_server(rt::Sender<Message> server) {
    return [server = std::move(server)](bitcoin::Block block,
                                        std::uint32_t height) -> rt::Task<Result<void, std::string>> {
        auto [handled, answer] = rt::oneshot<Result<void, std::string>>();
        auto shared = std::make_shared<const bitcoin::Block>(std::move(block));
        if (!server.send(RescanBlock{std::move(shared), height, std::move(handled)}))
            co_return fail(std::string("the server has stopped"));
        auto outcome = co_await answer.receive();
        if (!outcome) co_return fail(std::string("the server has stopped"));
        co_return std::move(*outcome);
    };
}

// Beside the server task, so that a slow filter search or block fetch holds up no client. A
// rescan that does not get through leaves its scripts for the next idle second.
rt::Task<void> rescan_with_block_filters(watch_only::RescanContext context, std::vector<bitcoin::Script> scripts,
                                         rt::Sender<Message> server) {
    std::vector<Bytes> wanted;
    wanted.reserve(scripts.size());
    for (const bitcoin::Script& s : scripts) wanted.push_back(s.bytes());
    const auto outcome = co_await watch_only::rescan_with_block_filters(std::move(context), std::move(wanted),
                                                                        std::nullopt, std::nullopt);
    if (outcome.end == watch_only::RescanOutcome::End::Finished) scripts.clear();
    server.send(RescanDone{std::move(scripts)});
}

}  // namespace

void ElectrumServer::rescan_for_addresses(rt::Runtime& runtime) {
    std::vector<bitcoin::Script> scripts = std::move(scan_queue_);
    scan_queue_.clear();
    for (const bitcoin::Script& script : scripts) (void)wallet_->cache_address(script);  // failures are ignored
    if (!filters_) return;
    rescan_running_ = true;
    // One try per block: the scripts wait for the next idle second rather than the rescan.
    watch_only::RescanTimings timings;
    timings.tries = 1;
    timings.missing_retry = std::nullopt;
    watch_only::RescanContext context{filters_,
                                      chain_,
                                      wallet_,
                                      std::make_shared<LimitedBlockSource>(node_, options_.node_timeout, *clock_),
                                      nullptr,
                                      std::move(timings),
                                      to_server(message_sender_),
                                      &runtime};
    // Should the rescan fail in an unforeseen way, its scripts still come back.
    auto on_end = [server = message_sender_, scripts](std::exception_ptr e) {
        if (e) server.send(RescanDone{scripts});
    };
    asio::co_spawn(runtime.make_strand(), rescan_with_block_filters(std::move(context), std::move(scripts), message_sender_),
                   std::move(on_end));
}

}  // namespace tarvenix::electrum
