// The Electrum server: listeners (plain TCP and TLS) with one task per connection, and one
// server task that owns every connection, subscription and queued rescan, answers requests,
// follows new blocks through the chain state's block queue and notifies subscribers.
//
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/transaction.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "common/spsc.hpp"
#include "compact_filters/network_filters.hpp"
#include "electrum/error.hpp"
#include "electrum/request.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "watch_only/lib.hpp"
#include "wire/p2p_wire/node_handle.hpp"

namespace tarvenix::electrum {

using tcp = boost::asio::ip::tcp;

// A request line may hold the hex of a maximum-weight transaction; a longer one closes the
// connection that sent it.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;
inline constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);

// --- Connections ------------------------------------------------------------------------

// Flow counters shared by a connection task and the server.
struct ConnectionFlow {
    // Bytes of lines sent to the server and not yet answered: past kMaxLineBytes the
    // connection stops reading until the server catches up.
    std::atomic<std::size_t> unanswered{0};
    // Bytes waiting on the writer queue: past kMaxQueuedBytes the client is dropped, since
    // it sends requests without reading the replies.
    std::atomic<std::size_t> queued{0};
    static constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
};

// One connection as the server holds it.
class Client {
public:
    Client(std::uint32_t id, rt::Sender<std::string> writer, std::shared_ptr<ConnectionFlow> flow)
        : id_(id), writer_(std::move(writer)), flow_(std::move(flow)) {}

    std::uint32_t id() const { return id_; }
    ConnectionFlow& flow() const { return *flow_; }
    // Queues one line (the line end is added). A closed queue is ignored; a client whose
    // queue overflows is closed, which ends its connection.
    void write(std::string line);
    void close() { writer_ = rt::Sender<std::string>(); }

private:
    std::uint32_t id_;
    rt::Sender<std::string> writer_;
    std::shared_ptr<ConnectionFlow> flow_;
};

// A block found by a filter rescan, handed back to the server task, which answers once it has
// handled the block (so that the rescan holds one block at a time).
struct RescanBlock {
    std::shared_ptr<const bitcoin::Block> block;
    std::uint32_t height = 0;
    rt::OneshotSender<Result<void, std::string>> handled;
};

// A filter rescan ended; `requeue` holds its scripts when it could not finish.
struct RescanDone {
    std::vector<bitcoin::Script> requeue;
};

struct NewClient {
    std::uint32_t id = 0;
    std::shared_ptr<Client> client;
};
struct Received {
    std::uint32_t id = 0;
    std::string line;  // without its line end
};
struct Disconnected {
    std::uint32_t id = 0;
};

using Message = std::variant<NewClient, Received, Disconnected, RescanBlock, RescanDone>;

// What an accept loop needs of the server: its queue, the connection numbers shared by all
// listeners, and the clock the TLS handshake limit and the accept back-off are measured on.
struct ServerLink {
    rt::Sender<Message> messages;
    std::shared_ptr<std::atomic<std::uint32_t>> next_id;
    const rt::Clock* clock = nullptr;
};

// The task of one listener: accepts until the listener is closed, numbers each connection
// and spawns its task (which runs the TLS handshake first when `tls` is given). A failed
// accept backs off before the next. Returns why it ended.
rt::Task<std::error_code> client_accept_loop(tcp::acceptor listener, ServerLink link,
                                             std::shared_ptr<boost::asio::ssl::context> tls);

// --- The server -------------------------------------------------------------------------

struct ServerOptions {
    // Idle work (re-broadcast, queued rescans, queued blocks) runs on this period whatever
    // the traffic.
    rt::Duration idle_period = std::chrono::seconds(1);
    // Below the 10 to 30 s that Electrum clients wait for a reply.
    rt::Duration node_timeout = std::chrono::seconds(8);
    rt::Duration rebroadcast_interval = std::chrono::seconds(86'400);
    std::size_t max_scan_queue = 1000;
    // A batch whose replies outgrow this drops its connection (a small batch of header
    // chunks asks for a great deal).
    std::size_t max_batch_reply_bytes = ConnectionFlow::kMaxQueuedBytes;
};

class ElectrumServer {
public:
    // `filters` may be null (compact filters off). The clock must outlive the server task.
    ElectrumServer(std::shared_ptr<watch_only::AddressCache> wallet, std::shared_ptr<chain::ChainState> chain,
                   std::shared_ptr<const compact_filters::NetworkFilters> filters, wire::NodeHandle node,
                   const rt::Clock& clock, ServerOptions options = {});

    ElectrumServer(ElectrumServer&&) noexcept = default;
    ElectrumServer(const ElectrumServer&) = delete;
    ElectrumServer& operator=(const ElectrumServer&) = delete;

    ServerLink link() const { return {message_sender_, next_id_, clock_}; }

    // The server task: registers the block queue with the chain state and serves until the
    // runtime stops. Nothing a client, the wallet, the store or the node does ends it.
    static rt::Task<void> main_loop(ElectrumServer server, rt::Runtime& runtime);

private:
    struct Connection {
        std::shared_ptr<Client> client;
        std::unordered_set<ScriptHash, watch_only::ScriptHashHasher> scripts;  // its subscriptions
        bool headers = false;                                      // subscribed to headers
    };

    friend struct Methods;

    rt::Task<void> run(rt::Runtime& runtime);
    rt::Task<void> handle_message(Message message);
    rt::Task<void> handle_line(std::uint32_t id, const std::string& line);
    void handle_blocks();
    Result<void, Error> handle_block(const bitcoin::Block& block, std::uint32_t height);
    // Sends the new status of every subscribed script among the scripts a block or a
    // broadcast touched.
    void wallet_notify(const std::vector<ScriptHash>& touched);
    rt::Task<void> idle_work(rt::Runtime& runtime);
    rt::Task<void> rebroadcast_mempool_transactions();
    void rescan_for_addresses(rt::Runtime& runtime);
    // Queues a script for a rescan unless it waits already; ScanQueueFull past the bound.
    Result<void, Error> queue_for_rescan(const bitcoin::Script& script);
    void disconnect(std::uint32_t id);
    void write_to(std::uint32_t id, std::string line);

    std::shared_ptr<watch_only::AddressCache> wallet_;
    std::shared_ptr<chain::ChainState> chain_;
    std::shared_ptr<const compact_filters::NetworkFilters> filters_;
    wire::NodeHandle node_;
    const rt::Clock* clock_;
    ServerOptions options_;

    rt::Sender<Message> message_sender_;
    rt::Receiver<Message> message_receiver_;
    std::shared_ptr<std::atomic<std::uint32_t>> next_id_;
    std::shared_ptr<common::Channel> blocks_;

    std::map<std::uint32_t, Connection> clients_;
    std::unordered_map<ScriptHash, std::set<std::uint32_t>, watch_only::ScriptHashHasher> subscriptions_;
    std::vector<bitcoin::Script> scan_queue_;
    bool rescan_running_ = false;
    std::optional<rt::SteadyTime> last_rebroadcast_;
};

}  // namespace tarvenix::electrum
