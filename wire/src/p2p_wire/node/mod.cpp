/*
 * Builds the node's shared core and sorts what arrives on its single queue. The constructor
 * creates that queue, registers a sender with the kill signal and starts the timers from one
 * instant; handle() gives out another sender. handle_notification then uses up what it can: DNS
 * results go to the address book, user requests to their handler, and peer messages through the
 * common handling. Only a peer message nobody consumed is returned, for the running phase to deal
 * with. The policy table supplies the limits that differ between phases.
 */
#include "wire/p2p_wire/node/mod.hpp"

#include <algorithm>

namespace tarvenix::wire::node {

namespace {

using namespace std::chrono_literals;

// Indexed by the numeric value of ContextKind, so the rows must keep the order of that enum and a
// new kind needs its own row.
constexpr std::array<ContextPolicy, 4> kPolicies = {{
    {60s, 10, 10, 12, ServiceRule::None, true},              // chain selector
    {120s, 30, 30, 4, ServiceRule::NetworkForRelay, false},  // SwiftSync
    {120s, 10, 10, 4, ServiceRule::KindPayload, true},       // block sync (and back-fill)
    {120s, 10, 10, 4, ServiceRule::KindPayload, true},       // running
}};

}  // namespace

const ContextPolicy& policy_of(ContextKind kind) { return kPolicies[static_cast<std::size_t>(kind)]; }

// The multipliers spread small numbers before the XOR. Without them kind 1 with peer 1 would
// cancel to the same value as kind 0 with peer 0.
std::size_t InflightRequestsHash::operator()(const InflightRequests& key) const noexcept {
    std::size_t h = static_cast<std::size_t>(key.kind) * 0x9e3779b97f4a7c15ULL;
    return h ^ (key.peer * 0xff51afd7ed558ccdULL) ^ bitcoin::Uint256Hasher{}(key.hash);
}

// One set must be present in full: services 0b101 satisfy 0b001 but not 0b011. A zero set matches
// every peer, an empty list none.
bool LocalPeerView::has_any_service(std::span<const std::uint64_t> sets) const {
    return std::any_of(sets.begin(), sets.end(), [&](std::uint64_t set) { return (services & set) == set; });
}

// One bad entry fails the whole list. Duplicates are judged after resolution, so two names for the
// same socket address count once, and the first keeps its place.
Result<std::vector<LocalAddress>, WireError> parse_fixed_peers(const UtreexoNodeConfig& config,
                                                               const HostResolver& resolve, Rng& rng) {
    std::vector<LocalAddress> fixed;
    for (const std::string& text : config.connect) {
        auto address = parse_address(text, config.network, resolve, rng);
        if (!address) return fail(WireError(address.error()));
        const bool known = std::any_of(fixed.begin(), fixed.end(),
                                       [&](const LocalAddress& f) { return f.address == *address; });
        if (!known) fixed.push_back(LocalAddress::from_socket_addr(*address, time_since_unix(), rng));
    }
    return fixed;
}

void KillSignal::set() {
    std::vector<std::weak_ptr<const NodeSender>> queues;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock that wake_on_set takes: a queue is either in the list swapped
        // out here or its owner sees the flag. The sends happen after the lock is released.
        set_.store(true, std::memory_order_release);
        queues.swap(to_wake_);
    }
    for (const auto& queue : queues)
        if (auto alive = queue.lock()) (void)alive->send(node_notification::Wake{});
}

void KillSignal::wake_on_set(const std::shared_ptr<const NodeSender>& queue) {
    {
        std::lock_guard lock(mutex_);
        if (!is_set()) {
            // Links of nodes already gone are dropped here, so the list stays as long as the live nodes.
            std::erase_if(to_wake_, [](const auto& q) { return q.expired(); });
            to_wake_.push_back(queue);
            return;
        }
    }
    (void)queue->send(node_notification::Wake{});
}

// datadir and max_banscore read the config member, since config_in has been moved from; random and
// peer_file read env likewise. Those members must therefore be declared ahead of their readers.
NodeCore::NodeCore(UtreexoNodeConfig config_in, domain::SharedMempool mempool_in,
                   std::shared_ptr<compact_filters::NetworkFilters> filters, SharedKillSignal kill,
                   AddressMan book, std::vector<LocalAddress> fixed, NodeEnv env_in)
    : mempool(std::move(mempool_in)),
      block_filters(std::move(filters)),
      address_man(std::move(book)),
      fixed_peers(std::move(fixed)),
      config(std::move(config_in)),
      datadir(config.datadir),
      kill_signal(std::move(kill)),
      max_banscore(config.max_banscore),
      env(std::move(env_in)),
      random(env.seed),
      peer_file(*env.runtime) {
    auto [tx, rx] = rt::unbounded_queue<NodeNotification>();
    node_tx = std::move(tx);
    node_rx = std::move(rx);
    // The node holds the strong reference and the kill signal a weak one, so the link expires with
    // the node.
    kill_wake = std::make_shared<const NodeSender>(node_tx);
    if (kill_signal) kill_signal->wake_on_set(kill_wake);
    const rt::SteadyTime t = now();
    last_tip_update = last_connection = last_peer_db_dump = last_get_address_request = t;
    last_send_addresses = last_feeler = startup_time = last_dns_seed_call = t;
}

NodeHandle NodeCore::handle() const { return NodeHandle(node_tx); }

Result<std::optional<node_notification::FromPeer>, WireError> NodeCore::handle_notification(NodeNotification item) {
    // Block checks still running when SwiftSync ended report to later phases, which drop them.
    if (std::holds_alternative<node_notification::SwiftSyncResult>(item) ||
        std::holds_alternative<node_notification::Wake>(item))
        return std::optional<node_notification::FromPeer>{};
    if (auto* dns = std::get_if<node_notification::DnsSeedAddresses>(&item)) {
        address_man.push_addresses(dns->addresses);
        return std::optional<node_notification::FromPeer>{};
    }
    if (auto* user = std::get_if<node_notification::FromUser>(&item)) {
        perform_user_request(std::move(user->request), std::move(user->reply));
        return std::optional<node_notification::FromPeer>{};
    }
    // Throws for any other alternative, so each further notification type needs its own branch
    // above.
    auto& from = std::get<node_notification::FromPeer>(item);
    TVX_TRY(left, handle_peer_msg_common(from.peer, std::move(from.message), from.time));
    if (!left) return std::optional<node_notification::FromPeer>{};
    if (auto* ready = std::get_if<peer_message::PeerReady>(&*left)) {
        TVX_TRY_VOID(handle_peer_ready(from.peer, *ready));
        return std::optional<node_notification::FromPeer>{};
    }
    // The result can be dropped: requests that could not be sent again are back in inflight, where
    // the time-out sweep retries them.
    if (auto* gone = std::get_if<peer_message::Disconnected>(&*left)) {
        (void)handle_disconnection(from.peer, gone->address_id);
        return std::optional<node_notification::FromPeer>{};
    }
    return std::optional(node_notification::FromPeer{from.peer, std::move(*left), from.time});
}

}  // namespace tarvenix::wire::node
