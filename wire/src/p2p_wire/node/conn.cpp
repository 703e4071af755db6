// Outbound connections: choosing addresses, one connection attempt inside its time limit,
// the upkeep of the peer set, feelers, anchors and DNS seeding.
#include <algorithm>

#include "chain/extensions/chain_params_ext.hpp"
#include "wire/p2p_wire/node/mod.hpp"

namespace tarvenix::wire::node {

namespace {

using Kind = PeerConnectionKind::Kind;

// Everything one connection attempt takes with it; it never touches the node's state.
struct ConnectionJob {
    LocalAddress address;
    bitcoin::Network network;
    bool allow_v1_fallback = true;
    PeerId peer = 0;
    PeerConnectionKind kind;
    domain::SharedMempool mempool;
    // A clone of the node's own queue sender: peer, DNS and user events share that queue, so the
    // node handles them one at a time.
    NodeSender node;
    std::string user_agent;
    // Taken when the dial starts. Blocks accepted during set-up do not change what the new peer is
    // configured with.
    std::uint32_t best_height = 0;
    // Receiving end of the queue whose sender is kept in the peer table, so dropping the job also
    // closes that queue.
    rt::Receiver<NodeRequest> requests;
    std::optional<BitcoinSocketAddr> proxy;
    rt::Runtime* runtime = nullptr;
    const rt::Clock* clock = nullptr;
    PeerTimings timings;
    // Bounds set_up alone; a peer that gets through is governed by timings instead.
    rt::Duration limit;
    std::uint64_t seed = 0;
};

// TCP, SOCKS5 and transport set-up.
rt::Task<Result<Connection, WireError>> set_up(const ConnectionJob& job) {
    // A starting value only: both branches below either assign it or return.
    Result<Connection, TransportError> connection = fail(TransportError{TransportError::InvalidAddress{}});
    if (job.proxy) {
        const auto proxy_ip = job.proxy->address.ip();
        if (!proxy_ip) co_return fail(WireError(WireError::Kind::UnreachableNetwork));
        // The endpoint dialled is the proxy's. The target travels as a whole LocalAddress, because
        // it may have no IP form at all.
        connection = co_await connect_proxy(tcp::endpoint(*proxy_ip, job.proxy->port), job.address, job.network,
                                            job.allow_v1_fallback);
    } else {
        const auto ip = job.address.get_net_address();
        // Tor, I2P and other kinds need the proxy.
        if (!ip) co_return fail(WireError(WireError::Kind::UnreachableNetwork));
        connection = co_await connect(tcp::endpoint(*ip, job.address.address.port), job.network, job.allow_v1_fallback);
    }
    if (!connection) {
        // An I/O failure is unwrapped to its plain error code; any other transport error is
        // carried whole.
        if (const auto* io = std::get_if<TransportError::Io>(&connection.error().value)) co_return fail(WireError(io->error));
        co_return fail(WireError(std::move(connection.error())));
    }
    co_return std::move(*connection);
}

// The attempt: the time limit covers the whole set-up and nothing after it, so a peer task
// once spawned lives on. A failed or slow attempt ends here; the node's Connect time-out
// cleans up after it.
rt::Task<void> connection_task(ConnectionJob job) {
    // Two layers come back: the outer one is empty when the limit ran out, the inner one holds
    // set_up's own failure. set_up borrows job across its suspensions, which works because job is
    // a by-value parameter and lives in this coroutine's frame.
    auto connection = co_await rt::with_timeout(set_up(job), job.limit, *job.clock);
    if (!connection || !*connection) co_return;
    Connection c = std::move(**connection);
    auto [actor, reader_rx] = create_actors(std::move(c.reader), *job.clock);
    // The receiver goes to the reader and the sender to the peer, which gives the peer a way to
    // end its reader.
    auto [stop_tx, stop_rx] = rt::oneshot<bool>();
    job.runtime->spawn(run_reader(std::move(actor), std::move(stop_rx)));
    NodeSink sink = [node = job.node](PeerNotification n) {
        return node.send(node_notification::FromPeer{n.peer_id, std::move(n.message), n.time});
    };
    PeerConfig config{job.peer, job.address, job.kind, job.user_agent, job.best_height, c.protocol, job.timings};
    job.runtime->spawn(create_peer(
        std::move(config),
        PeerChannels{job.mempool, std::move(sink), std::move(job.requests), std::move(reader_rx), std::move(stop_tx)},
        std::move(c.writer), *job.clock, job.seed));
}

}  // namespace

// Only Regular and BlockRelay kinds can demand services; Feeler, Manual and the rest get NONE.
// Under KindPayload a Regular kind carrying UTREEXO requires UTREEXO, while under NetworkForRelay
// the same kind requires NETWORK and its own set is ignored.
std::uint64_t NodeCore::required_services_for(const PeerConnectionKind& kind) const {
    const bool relay = kind.kind == Kind::Regular || kind.kind == Kind::BlockRelay;
    switch (policy().services) {
        case ServiceRule::None: return service_flags::NONE;
        case ServiceRule::KindPayload: return relay ? kind.services : service_flags::NONE;
        case ServiceRule::NetworkForRelay: return relay ? service_flags::NETWORK : service_flags::NONE;
    }
    return service_flags::NONE;
}

// Returns as soon as the attempt is under way, not when it succeeds. The outcome shows up later,
// either as a PeerReady message or as an expired Connect entry in check_for_timeout.
Result<void, WireError> NodeCore::open_connection(PeerConnectionKind kind, LocalAddress address,
                                                  bool allow_v1_fallback) {
    auto [tx, rx] = rt::unbounded_queue<NodeRequest>();
    const PeerId peer = next_peer_id;
    // The key holds the peer id, so several dials can be pending at once, each with its own age.
    inflight.insert_or_assign(InflightRequests::connect(peer), InflightEntry{peer, now()});
    // address and kind are copied here because the table entry below needs them again. The seed is
    // drawn now, so the task needs no access to the node's generator.
    ConnectionJob job{address,        config.network, allow_v1_fallback, peer,          kind,
                      mempool,        node_tx,        config.user_agent, best_height(), std::move(rx),
                      config.proxy,   env.runtime,    env.clock,         env.peer_timings,
                      env.connect_timeout, random.next_u64()};
    env.runtime->spawn(connection_task(std::move(job)));

    // Inserting after the spawn is fine: the task reports only through the node's queue, which is
    // not read during this function.
    peers.insert_or_assign(peer, LocalPeerView(std::move(tx), std::move(address), kind, now()));
    if (kind.kind == Kind::Regular) last_connection = now();
    if (kind.kind == Kind::Feeler) last_feeler = now();
    ++next_peer_id;
    return {};
}

// Dials at most one address, taken from the fixed list if there is one and from the address book
// otherwise.
Result<void, WireError> NodeCore::create_connection(PeerConnectionKind kind) {
    std::optional<std::pair<std::size_t, LocalAddress>> chosen;
    if (!fixed_peers.empty()) {
        // Overrides the kind the caller asked for. Manual peers also skip the service check and
        // the ban score.
        kind = PeerConnectionKind::of(Kind::Manual);
        for (const LocalAddress& fixed : fixed_peers) {
            // The table also holds dials still in progress, so repeated calls move down the list:
            // with A and B fixed, the first call takes A and the second takes B.
            const bool connected = std::any_of(peers.begin(), peers.end(), [&](const auto& p) {
                return p.second.address.address == fixed.address;
            });
            if (!connected) {
                chosen.emplace(0, fixed);
                break;
            }
        }
    } else {
        chosen = address_man.get_address_to_connect(required_services_for(kind), kind.kind == Kind::Feeler);
    }
    if (!chosen) {
        // Refills the book for a later try; this call still fails. With fixed peers the kind is
        // Manual by now, so running out of them adds nothing to the book.
        if (kind.kind != Kind::Manual) address_man.add_fixed_addresses(config.network);
        return fail(WireError(WireError::Kind::NoAddressesAvailable));
    }
    auto& [id, address] = *chosen;
    // Written before the dial, so an attempt that gets nowhere already counts as failed. The
    // handshake and disconnection handling overwrite it later.
    address_man.update_set_state(id, AddressState::failed(unix_now()));
    // By socket address: the book entry of a peer already connected has moved on since it was
    // dialled, so comparing whole entries would let a second connection to it through.
    const bool exists = std::any_of(peers.begin(), peers.end(),
                                    [&](const auto& p) { return p.second.address.address == address.address; });
    if (exists) return fail(WireError::peer_already_exists(address));
    return open_connection(kind, address, kind.kind == Kind::Manual || config.allow_v1_fallback);
}

Result<void, WireError> NodeCore::maybe_open_connection_with_added_peers() {
    // A copy: opening a connection does not change the list, but keeps the loop safe if it did.
    const std::vector<AddedPeerInfo> added = added_peers;
    for (const AddedPeerInfo& info : added) {
        const bool connected = std::any_of(peers.begin(), peers.end(), [&](const auto& p) {
            return p.second.address.address == info.address;
        });
        if (connected) continue;
        LocalAddress address{.address = info.address,
                             .last_connected = 0,
                             .state = AddressState::tried(unix_now()),
                             .services = 0,
                             .id = next_peer_id};
        TVX_TRY_VOID(open_connection(PeerConnectionKind::of(Kind::Manual), std::move(address), info.allow_v1_fallback));
    }
    return {};
}

Result<void, WireError> NodeCore::maybe_open_connection(std::uint64_t required_services) {
    TVX_TRY_VOID(maybe_open_connection_with_added_peers());
    const ContextPolicy& p = policy();
    // Added peers were dialled above this test, so they are tried even when the target is met.
    if (connected_peers() >= p.peer_target) return {};
    const auto wanted = PeerConnectionKind::regular(required_services);
    if (!fixed_peers.empty()) {
        // Counts the whole table, pending dials included: with three fixed peers and one entry
        // present, two calls are made.
        for (std::size_t i = peers.size(); i < fixed_peers.size(); ++i) (void)create_connection(wanted);
        return {};
    }
    const rt::SteadyTime t = now();
    const bool thin = !address_man.enough_addresses();
    if (thin && !config.disable_dns_seeds && t - last_dns_seed_call >= std::chrono::seconds(3600)) {
        // Stamped before the lookup, which runs in the background, so a call made meanwhile does
        // not start a second one.
        last_dns_seed_call = t;
        (void)get_peers_from_dns();
    }
    if (!fixed_addresses_added && thin && t - startup_time >= std::chrono::seconds(60)) {
        fixed_addresses_added = true;
        address_man.add_fixed_addresses(config.network);
    }
    // The number of attempts does not shrink as the target gets near. With a target of 10, 9 ready
    // peers and 4 attempts, up to 4 dials start; handle_peer_ready then sorts out a surplus
    // through addr_fetch_above.
    for (unsigned i = 0; i < p.connection_attempts; ++i) (void)create_connection(wanted);
    return {};
}

Result<void, WireError> NodeCore::get_peers_from_dns() {
    std::vector<DnsSeed> seeds = env.dns_seeds ? *env.dns_seeds
                                               : chain::get_chain_dns_seeds(chain::ChainParams::from(config.network));
    DnsLookupSettings settings{config.proxy, env.doh, env.resolver};
    // Everything is captured by value, so the blocking job never touches NodeCore. Its result
    // returns through the queue, and handle_notification puts it in the address book.
    env.runtime->post_blocking([node = node_tx, seeds = std::move(seeds), settings = std::move(settings),
                                port = default_p2p_port(config.network), seed = random.next_u64()] {
        Rng rng(seed);
        // A closed queue means the node has ended: the addresses go with it.
        node.send(node_notification::DnsSeedAddresses{get_seeds_from_dns(seeds, port, settings, rng)});
    });
    return {};
}

void NodeCore::evict_one_peer() {
    std::optional<PeerId> pick;
    std::uint64_t seen = 0;
    for (const auto& [id, view] : peers) {
        if (view.kind.kind != Kind::Regular && view.kind.kind != Kind::BlockRelay) continue;
        // Picks evenly in one pass without knowing the count: candidate n replaces the pick with
        // chance 1/n. Of three, the first survives with 1 x 1/2 x 2/3 = 1/3.
        if (random.uniform(0, seen++) == 0) pick = id;
    }
    // This only asks the peer to stop. Its entry stays in the table until handle_disconnection
    // removes it.
    if (pick) peers.at(*pick).channel.send(node_request::Shutdown{});
}

void NodeCore::maintain_connections() {
    (void)[&]() -> Result<void, WireError> {
        // The lambda exists so that a failed step can return early and still reach the time stamp
        // after it.
        TVX_TRY_VOID(maybe_open_connection_with_added_peers());
        const auto evict_then_open = [&](std::uint64_t service) {
            if (connected_peers() >= policy().peer_target) evict_one_peer();
            return maybe_open_connection(service);
        };
        if (!has_utreexo_peers()) TVX_TRY_VOID(evict_then_open(service_flags::UTREEXO));
        if (block_filters && !has_compact_filters_peer()) TVX_TRY_VOID(evict_then_open(service_flags::COMPACT_FILTERS));
        return maybe_open_connection(service_flags::NONE);
    }();
    last_connection = now();
}

void NodeCore::open_feeler_connections() {
    // With fixed peers create_connection would turn a feeler into a Manual connection, so none are
    // opened.
    if (fixed_peers.empty()) {
        for (unsigned i = 0; i < policy().connection_attempts; ++i)
            if (!create_connection(PeerConnectionKind::of(Kind::Feeler))) break;
    }
    last_feeler = now();
}

void NodeCore::dial_anchors(std::span<const LocalAddress> anchors) {
    // Goes straight to open_connection, so neither the duplicate check nor the failed mark of
    // create_connection applies, and v1 fallback is allowed whatever the configuration says.
    for (const LocalAddress& anchor : anchors)
        if (!open_connection(PeerConnectionKind::regular(service_flags::UTREEXO), anchor, true)) break;
}

}  // namespace tarvenix::wire::node
