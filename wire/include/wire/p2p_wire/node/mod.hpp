// The node engine's state: its configuration, the common state every phase shares
// (`NodeCore`, and `NodeCommon` over a chain type), the node's record of each peer task, its
// tables of outstanding requests, and the loop every phase runs. A phase change moves the one
// common state into the next phase's node value; nothing of it is copied or rebuilt.
//
// Everything here runs on the node task, which owns all of it without locks; other tasks
// reach it only through `node_tx`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "bitcoin/uint256.hpp"
#include "chain/pruned_utreexo/error.hpp"
#include "common/ema.hpp"
#include "compact_filters/network_filters.hpp"
#include "domain/mempool.hpp"
#include "rt/phase_loop.hpp"
#include "rt/queue.hpp"
#include "rt/random.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "wire/p2p_wire/address_man.hpp"
#include "wire/p2p_wire/error.hpp"
#include "wire/p2p_wire/node/blocks.hpp"
#include "wire/p2p_wire/node_handle.hpp"
#include "wire/p2p_wire/node_interface.hpp"
#include "wire/p2p_wire/peer.hpp"
#include "wire/p2p_wire/service_flags.hpp"

namespace tarvenix::wire::node {

// The shared stop flag: set once (by the user, the JSON-RPC "stop" or a failed phase), never
// reset. Reads never wait. Setting it also wakes the queue of every node that shares it, so a
// phase waiting on its queue ends at once instead of at its next tick (up to 5 s away).
class KillSignal {
public:
    bool is_set() const { return set_.load(std::memory_order_acquire); }
    void set();
    // A queue to wake when the flag is set; one registered after that is woken at once. Held
    // weakly: the signal outlives the nodes and their runtime, their queues must not.
    void wake_on_set(const std::shared_ptr<const NodeSender>& queue);

private:
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::vector<std::weak_ptr<const NodeSender>> to_wake_;
};
using SharedKillSignal = std::shared_ptr<KillSignal>;

// The phases that run over the common state.
enum class ContextKind : std::uint8_t { ChainSelector = 0, SwiftSync = 1, SyncNode = 2, Running = 3 };

// Which services a connection opened for a kind must offer.
enum class ServiceRule : std::uint8_t {
    None,             // never any
    KindPayload,      // what Regular and BlockRelay carry
    NetworkForRelay,  // NETWORK for Regular and BlockRelay
};

// Everything in which the phases' shared operations differ.
struct ContextPolicy {
    std::chrono::seconds request_timeout;  // every outstanding request but Connect
    std::size_t peer_target;               // connected peers the upkeep tops up to
    std::size_t addr_fetch_above;          // more connected peers than this demote a new one
    unsigned connection_attempts;          // create_connection calls per top-up and feeler pass
    ServiceRule services;
    bool serves_user_blocks;               // false: a user's block request fails at once
};
const ContextPolicy& policy_of(ContextKind kind);

// Fixed values of the shared operations.
inline constexpr std::uint32_t kBanScoreStep = 5;
inline constexpr std::uint64_t kBanSeconds = 86'400;
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::uint64_t kMaxAddressFutureSeconds = 600;
inline constexpr std::size_t kMaxInflightForUsers = 1000;
inline constexpr double kMinLatency = 1e-9;
// Service bits with a list in `peer_by_service`, in this order.
inline constexpr std::array<std::uint64_t, 4> kTrackedServices = {0x1000, 0x40, 0x2000, 0x1};

// What an entry of `inflight` waits for. Payload-less kinds exist once at a time.
struct InflightRequests {
    enum class Kind : std::uint8_t {
        Headers = 0,
        UtreexoState = 1,
        Blocks = 2,
        Connect = 3,
        GetFilters = 4,
        UtreexoProof = 5,
        GetAddresses = 6,
    };
    Kind kind = Kind::Headers;
    PeerId peer = 0;          // UtreexoState, Connect
    bitcoin::uint256 hash{};  // Blocks, UtreexoProof

    static InflightRequests headers() { return {Kind::Headers}; }
    static InflightRequests utreexo_state(PeerId p) { return {Kind::UtreexoState, p}; }
    static InflightRequests blocks(const bitcoin::uint256& h) { return {Kind::Blocks, 0, h}; }
    static InflightRequests connect(PeerId p) { return {Kind::Connect, p}; }
    static InflightRequests get_filters() { return {Kind::GetFilters}; }
    static InflightRequests utreexo_proof(const bitcoin::uint256& h) { return {Kind::UtreexoProof, 0, h}; }
    static InflightRequests get_addresses() { return {Kind::GetAddresses}; }

    friend bool operator==(const InflightRequests&, const InflightRequests&) = default;
};
struct InflightRequestsHash {
    std::size_t operator()(const InflightRequests& key) const noexcept;
};
struct InflightEntry {
    PeerId peer = 0;
    rt::SteadyTime sent;
};
using InflightMap = std::unordered_map<InflightRequests, InflightEntry, InflightRequestsHash>;

// The callers waiting on one user request that went to a peer. Equal requests share the
// entry and every caller is answered; an unanswered request is asked once of another peer.
struct InflightUserRequest {
    PeerId peer = 0;
    rt::SteadyTime sent;
    bool retried = false;
    std::vector<ResponseSender> replies;
};
using InflightUserMap = std::unordered_map<UserRequest, InflightUserRequest, UserRequestHash>;

// The node's record of one peer task, from the connection attempt to its disconnection.
struct LocalPeerView {
    // A new connection attempt: Awaiting, nothing known of the peer yet.
    LocalPeerView(rt::Sender<NodeRequest> requests, LocalAddress dialled, PeerConnectionKind opened_as,
                  rt::SteadyTime created)
        : channel(std::move(requests)), address(std::move(dialled)), kind(opened_as), last_message(created) {}

    rt::Sender<NodeRequest> channel;
    std::string user_agent;
    LocalAddress address;
    PeerStatus state = PeerStatus::Awaiting;
    PeerConnectionKind kind;
    common::Ema latency{0.013767295506640798};  // milliseconds
    std::uint64_t services = 0;
    std::int64_t time_offset = 0;
    std::uint32_t height = 0;
    std::uint32_t version = 0;
    std::uint32_t banscore = 0;
    TransportProtocol transport_protocol = TransportProtocol::V2;
    rt::SteadyTime last_message;

    // Whether `services` hold every bit of at least one of the sets; false for none.
    bool has_any_service(std::span<const std::uint64_t> sets) const;
};

// One peer added by the user.
struct AddedPeerInfo {
    BitcoinSocketAddr address;
    bool allow_v1_fallback = true;
};

// The saves of "peers.json", each written whole on the runtime's blocking pool so that neither
// the serialising nor the sync stalls the node task. One save is written at a time and saves
// land in the order they were asked: a save asked while another is being written waits, and
// replaces one still waiting (it holds everything that one held, newer).
class PeerFileSaver {
public:
    explicit PeerFileSaver(rt::Runtime& runtime);

    // Queues the save of `entries`, the book as of Unix time `now`, to `path`.
    void save_in_background(std::filesystem::path path, std::vector<LocalAddress> entries, std::uint64_t now);
    // The same save written on the calling thread once no other is being written; the
    // result of the last write (that one, unless another thread asked for a save meanwhile).
    Result<void, WireError> save_now(std::filesystem::path path, std::vector<LocalAddress> entries,
                                     std::uint64_t now);
    // Blocks until every save asked so far has landed; the result of the last one written.
    // A waiter on a runtime that is shutting down gives up: the save waiting may never run.
    // Not for a blocking-pool thread.
    Result<void, WireError> wait() const;

private:
    struct Save {
        std::filesystem::path path;
        std::vector<LocalAddress> entries;
        std::uint64_t now = 0;
    };
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable_any landed;
        std::optional<Save> waiting;
        bool writing = false;  // a thread holds the turn to write
        Result<void, WireError> last;
    };
    // Writes what is waiting until nothing is; the caller holds the turn and `lock`.
    static void write_waiting(State& state, std::unique_lock<std::mutex>& lock);
    // Until no save is being written; false when the runtime stopped first.
    bool await_idle(std::unique_lock<std::mutex>& lock) const;
    static WireError stopped();

    rt::Runtime* runtime_;
    std::stop_token stopping_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// What the node needs from its host beyond the Part's inputs: the runtime, the clock, and
// the seams tests use to shorten periods and stand in for DNS.
struct NodeEnv {
    rt::Runtime* runtime = nullptr;
    const rt::Clock* clock = nullptr;  // must outlive every task of the node
    PeerTimings peer_timings;
    rt::Duration connect_timeout = kConnectTimeout;  // the whole set-up of one connection
    std::optional<std::vector<DnsSeed>> dns_seeds;   // the network's own seeds when absent
    DohSettings doh;
    HostResolver resolver = system_resolve;
    std::uint64_t seed = rt::Random::from_entropy().next_u64();
    // Called on the blocking pool as each SwiftSync block check starts (true) and ends (false).
    std::function<void(bool)> swift_check_probe;
};

// The chain as every phase reads it: its best block, its hashes by height, its validation
// index and its block locator.
template <class C>
concept NodeChain = requires(const C& chain, std::uint32_t height) {
    { chain.get_best_block() } -> std::convertible_to<std::pair<std::uint32_t, bitcoin::uint256>>;
    { chain.get_block_hash(height) } -> std::same_as<Result<bitcoin::uint256, chain::BlockchainError>>;
    { chain.get_validation_index() } -> std::same_as<Result<std::uint32_t, chain::BlockchainError>>;
    { chain.get_block_locator() } -> std::convertible_to<std::vector<bitcoin::uint256>>;
};

// Parses the `connect` list: the first entry that does not parse fails with InvalidAddress;
// repeats of an address are dropped, first appearance kept.
Result<std::vector<LocalAddress>, WireError> parse_fixed_peers(const UtreexoNodeConfig& config,
                                                               const HostResolver& resolve, Rng& rng);

// The draw of the fast-peer choice over latencies already raised to the minimum: an index
// with probability proportional to fastest / latency; nullopt when the weights do not form a
// distribution. The latencies are overwritten with the (unnormalised) weights.
std::optional<std::size_t> choose_fast_peer(std::span<double> latencies, rt::Random& random);

// The common state and the operations every phase shares. The chain is reached through the
// few reads below, which `NodeCommon` answers from its own chain type.
class NodeCore {
public:
    NodeCore(NodeCore&&) = default;
    NodeCore& operator=(NodeCore&&) = delete;
    virtual ~NodeCore() = default;

    // Resources, in declared order.
    std::unordered_map<bitcoin::uint256, InflightBlock, bitcoin::Uint256Hasher> blocks;
    domain::SharedMempool mempool;
    std::shared_ptr<compact_filters::NetworkFilters> block_filters;
    std::vector<PeerId> peer_ids;
    std::unordered_map<PeerId, LocalPeerView> peers;
    std::unordered_map<std::uint64_t, std::vector<PeerId>> peer_by_service;
    AddressMan address_man;
    std::vector<AddedPeerInfo> added_peers;
    rt::Receiver<NodeNotification> node_rx;
    NodeSender node_tx;
    std::shared_ptr<const NodeSender> kill_wake;  // the kill signal's weak link to node_tx
    std::vector<LocalAddress> fixed_peers;
    InflightMap inflight;
    InflightUserMap inflight_user_requests;
    // For block and proof requests in `inflight`: the peers that failed them ("notfound", or
    // no answer in time from a peer that stays connected).
    std::unordered_map<InflightRequests, std::vector<PeerId>, InflightRequestsHash> failed_requests;
    UtreexoNodeConfig config;
    std::string datadir;
    SharedKillSignal kill_signal;

    // Plain fields.
    common::Ema block_sync_avg{0.0006929070095474943};
    rt::SteadyTime last_tip_update;
    rt::SteadyTime last_connection;
    rt::SteadyTime last_peer_db_dump;
    rt::SteadyTime last_get_address_request;
    rt::SteadyTime last_send_addresses;
    rt::SteadyTime last_feeler;
    rt::SteadyTime startup_time;
    rt::SteadyTime last_dns_seed_call;
    bitcoin::uint256 last_filter{};
    PeerId next_peer_id = 0;
    std::uint32_t max_banscore = 100;
    std::uint32_t last_block_request = 0;
    bool fixed_addresses_added = false;

    NodeEnv env;
    rt::Random random;
    ContextKind context = ContextKind::Running;
    PeerFileSaver peer_file;

    const ContextPolicy& policy() const { return policy_of(context); }
    const rt::Clock& clock() const { return *env.clock; }
    rt::SteadyTime now() const { return env.clock->now(); }
    std::uint64_t unix_now() const { return env.clock->unix_now(); }
    NodeHandle handle() const;

    // The chain's reads.
    virtual std::uint32_t best_height() const = 0;
    virtual Result<bitcoin::uint256, WireError> block_hash_at(std::uint32_t height) const = 0;
    virtual Result<std::uint32_t, WireError> validation_index() const = 0;
    virtual Result<std::vector<bitcoin::uint256>, WireError> block_locator() const = 0;

    // Queue items: the part every phase handles alike. Addresses, user requests, the common
    // peer handling, handshakes and disconnections are handled here; what a phase handles
    // itself comes back.
    Result<std::optional<node_notification::FromPeer>, WireError> handle_notification(NodeNotification item);

    // Sends, latency and bans.
    // Puts `request` on a ready (or banned) peer's queue; other peers drop it. ChannelSend when closed.
    Result<void, WireError> send_to_peer(PeerId peer, NodeRequest request);
    // A copy to every ready peer; transaction announcements only to Regular and Manual ones.
    void broadcast_to_peers(const NodeRequest& request);
    // To a ready peer with `services` and a latency sample, chosen by latency; its id.
    Result<PeerId, WireError> send_to_fast_peer(NodeRequest request, std::uint64_t services);
    Result<PeerId, WireError> send_to_fast_peer_inner(NodeRequest request, std::uint64_t services,
                                                      std::span<const PeerId> leave_out);
    // Ready peers of kind Regular, BlockRelay or Manual.
    std::size_t connected_peers() const;
    bool has_utreexo_peers() const;
    bool has_compact_filters_peer() const;
    // +5 per offence; Extra peers and a score at the limit are banned; Manual never.
    Result<void, WireError> increase_banscore(PeerId peer);
    Result<void, WireError> disconnect_and_ban(PeerId peer);
    // Folds the time since the request a message answers into the sender's latency.
    void record_latency(PeerId peer, const PeerMessages& message, rt::SteadyTime received);

    // Peer messages, time-outs and disconnection.
    Result<std::optional<PeerMessages>, WireError> handle_peer_msg_common(PeerId peer, PeerMessages message,
                                                                         rt::SteadyTime received);
    Result<void, WireError> handle_peer_ready(PeerId peer, const peer_message::PeerReady& ready);
    Result<void, WireError> handle_disconnection(PeerId peer, std::size_t address_id);
    void check_for_timeout();
    Result<void, WireError> redo_inflight_request(const InflightRequests& key);
    // "peers.json" and "anchors.json", each written whole or not at all; "peers.json" after
    // any save still being written in the background.
    Result<void, WireError> save_peers();
    // The book copied now, written to "peers.json" on the blocking pool (see PeerFileSaver).
    void save_peers_in_background();
    // The ready UTREEXO peers as anchors; an existing file stays when there is none.
    Result<void, WireError> save_anchors();

    // Connections.
    Result<void, WireError> open_connection(PeerConnectionKind kind, LocalAddress address, bool allow_v1_fallback);
    Result<void, WireError> create_connection(PeerConnectionKind kind);
    Result<void, WireError> maybe_open_connection_with_added_peers();
    Result<void, WireError> maybe_open_connection(std::uint64_t required_services);
    Result<void, WireError> get_peers_from_dns();
    // The running phase's upkeep pass (the caller checks its period).
    void maintain_connections();
    // The feeler pass of every phase (the caller checks its period).
    void open_feeler_connections();
    // The anchors read at start, in file order, until the first failure.
    void dial_anchors(std::span<const LocalAddress> anchors);

    // User requests.
    void perform_user_request(UserRequest request, ResponseSender reply);
    // Answers every caller waiting on `request` (true when there was one).
    bool answer_user_request(const UserRequest& request, const NodeResponse& response);
    bool answer_user_block(const bitcoin::uint256& hash, std::optional<bitcoin::Block> block);
    // The arriving proof goes to a user waiting for it; such a proof is never scored.
    bool answer_user_proof(const UtreexoProof& proof);
    PeerInfo peer_info(PeerId id, const LocalPeerView& view) const;

    // In-flight blocks, request side.
    Result<void, WireError> request_blocks(std::span<const bitcoin::uint256> hashes);
    std::size_t unprocessed_blocks() const;
    // A peer we asked for a block does not have it (it is behind, or on another branch).
    Result<void, WireError> block_not_found(PeerId peer, const bitcoin::uint256& hash);
    // `failed` did not deliver the block or proof that `key` (no longer in `inflight`) asked
    // for: it goes to a fast peer that has not failed it yet. NoPeersAvailable when every one
    // has; the next re-issue may then ask any of them again.
    Result<void, WireError> reissue_elsewhere(const InflightRequests& key, PeerId failed);

protected:
    NodeCore(UtreexoNodeConfig config, domain::SharedMempool mempool,
             std::shared_ptr<compact_filters::NetworkFilters> filters, SharedKillSignal kill_signal,
             AddressMan address_man, std::vector<LocalAddress> fixed_peers, NodeEnv env);

private:
    std::uint64_t required_services_for(const PeerConnectionKind& kind) const;
    void evict_one_peer();
    void write_address_state(std::size_t address_id, AddressState state);
    void sweep_user_requests(rt::SteadyTime now);
    void forget_user_requests_of(PeerId peer);
    void add_user_request(UserRequest request, PeerId peer, ResponseSender reply);
    bool join_user_request(const UserRequest& request, ResponseSender& reply);
    // The network request that answers a user request, with the services it needs.
    std::optional<std::pair<NodeRequest, std::uint64_t>> network_request_for(const UserRequest& request) const;

    // Scratch of the fast-peer choice, valid only within one call.
    std::vector<std::pair<const PeerId, LocalPeerView>*> fast_peers_;
    std::vector<double> fast_peer_weights_;
};

// The common state over one chain type: the shared ChainState for the main node, a
// PartialChainState of its own for the back-fill node.
template <NodeChain C>
class NodeCommon final : public NodeCore {
public:
    // Builds the state of a new node; InvalidAddress when an entry of `connect` does not parse.
    static Result<NodeCommon, WireError> create(UtreexoNodeConfig config, std::shared_ptr<C> chain,
                                               domain::SharedMempool mempool,
                                               std::shared_ptr<compact_filters::NetworkFilters> filters,
                                               SharedKillSignal kill_signal, AddressMan address_man, NodeEnv env) {
        Rng rng(env.seed);
        TVX_TRY(fixed, parse_fixed_peers(config, env.resolver, rng));
        return NodeCommon(std::move(config), std::move(chain), std::move(mempool), std::move(filters),
                          std::move(kill_signal), std::move(address_man), std::move(fixed), std::move(env));
    }

    NodeCommon(NodeCommon&&) = default;

    const std::shared_ptr<C>& chain() const { return chain_; }

    std::uint32_t best_height() const override { return chain_->get_best_block().first; }
    Result<bitcoin::uint256, WireError> block_hash_at(std::uint32_t height) const override {
        auto hash = chain_->get_block_hash(height);
        if (!hash) return fail(WireError(hash.error()));
        return *hash;
    }
    Result<std::uint32_t, WireError> validation_index() const override {
        auto index = chain_->get_validation_index();
        if (!index) return fail(WireError(index.error()));
        return *index;
    }
    Result<std::vector<bitcoin::uint256>, WireError> block_locator() const override {
        return chain_->get_block_locator();
    }

private:
    NodeCommon(UtreexoNodeConfig config, std::shared_ptr<C> chain, domain::SharedMempool mempool,
               std::shared_ptr<compact_filters::NetworkFilters> filters, SharedKillSignal kill_signal,
               AddressMan address_man, std::vector<LocalAddress> fixed, NodeEnv env)
        : NodeCore(std::move(config), std::move(mempool), std::move(filters), std::move(kill_signal),
                   std::move(address_man), std::move(fixed), std::move(env)),
          chain_(std::move(chain)) {
        // A loaded chain always has its genesis hash and a validation index.
        auto genesis = chain_->get_block_hash(0);
        auto index = chain_->get_validation_index();
        if (!genesis || !index) std::terminate();
        last_filter = *genesis;
        last_block_request = *index;
    }

    std::shared_ptr<C> chain_;
};

// A phase: its kind, its tick period and its own handling. The tick returns Stop to end
// the phase; errors of a tick step or of one message are the phase's to drop.
template <class Ctx>
concept NodeContext = requires(Ctx& ctx, NodeCore& node, node_notification::FromPeer message) {
    { Ctx::kKind } -> std::convertible_to<ContextKind>;
    { ctx.tick_period() } -> std::convertible_to<rt::Duration>;
    { ctx.tick(node) } -> std::same_as<rt::Task<rt::LoopControl>>;
    { ctx.handle_message(node, std::move(message)) } -> std::same_as<rt::Task<void>>;
};

// The node: its common state and the record of its current phase.
template <NodeChain C, NodeContext Ctx>
struct UtreexoNode {
    UtreexoNode(NodeCommon<C> c, Ctx ctx) : common(std::move(c)), context(std::move(ctx)) {
        common.context = Ctx::kKind;
    }

    // The next phase over the same common state; this node is consumed.
    template <NodeContext Next>
    UtreexoNode<C, Next> into(Next next) && {
        return UtreexoNode<C, Next>(std::move(common), std::move(next));
    }

    NodeCommon<C> common;
    Ctx context;
};

// Why a phase ended other than by its own decision.
enum class PhaseEnd : std::uint8_t { Finished, Failed };

// Runs a phase on the shared loop until its tick stops it or the kill signal is seen. An
// exception that escapes a tick or a handler sets the kill signal and fails the phase, so
// the run sequence drops its completion unfired instead of ending quietly.
template <NodeChain C, NodeContext Ctx>
rt::Task<PhaseEnd> run_phase(UtreexoNode<C, Ctx>& node) {
    NodeCore& common = node.common;
    Ctx& ctx = node.context;
    // Optional hooks of a context: its own block-check results, around the shared handling
    // of departures and handshakes, and items its own nested waits put aside, handled as if
    // they came now.
    auto handle_one = [&](NodeNotification item) -> rt::Task<void> {
        if constexpr (requires(node_notification::SwiftSyncResult r) { ctx.handle_check_result(common, std::move(r)); })
            if (auto* result = std::get_if<node_notification::SwiftSyncResult>(&item)) {
                co_await ctx.handle_check_result(common, std::move(*result));
                co_return;
            }
        std::optional<PeerId> ready;
        if (const auto* from = std::get_if<node_notification::FromPeer>(&item)) {
            if constexpr (requires { ctx.before_disconnection(common); })
                if (std::holds_alternative<peer_message::Disconnected>(from->message)) ctx.before_disconnection(common);
            if (std::holds_alternative<peer_message::PeerReady>(from->message)) ready = from->peer;
        }
        auto handled = common.handle_notification(std::move(item));
        if constexpr (requires { ctx.after_peer_ready(common, PeerId{}); })
            if (ready && handled) ctx.after_peer_ready(common, *ready);
        if (handled && *handled) co_await ctx.handle_message(common, std::move(**handled));
    };
    auto replay_stashed = [&]() -> rt::Task<void> {
        if constexpr (requires { ctx.take_stashed(); })
            while (auto stashed = ctx.take_stashed()) co_await handle_one(std::move(*stashed));
    };
    auto on_item = [&](NodeNotification item) -> rt::Task<rt::LoopControl> {
        co_await handle_one(std::move(item));
        co_await replay_stashed();
        if (common.kill_signal->is_set()) co_return rt::LoopControl::Stop;
        // A context may end its phase on what an item did rather than waiting for its tick.
        if constexpr (requires { ctx.ends_after_item(common); })
            if (ctx.ends_after_item(common)) co_return rt::LoopControl::Stop;
        co_return rt::LoopControl::Continue;
    };
    auto on_tick = [&]() -> rt::Task<rt::LoopControl> {
        if (common.kill_signal->is_set()) co_return rt::LoopControl::Stop;
        const rt::LoopControl next = co_await ctx.tick(common);
        co_await replay_stashed();
        co_return next;
    };
    try {
        co_await rt::run_phase_loop(common.node_rx, ctx.tick_period(), common.clock(), on_item, on_tick);
    } catch (...) {
        common.kill_signal->set();
        co_return PhaseEnd::Failed;
    }
    co_return PhaseEnd::Finished;
}

}  // namespace tarvenix::wire::node
