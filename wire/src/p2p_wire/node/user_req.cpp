// User requests posted through a NodeHandle: answered from the node's state, or passed to a
// fast peer and answered when its message arrives, swept when it never does.
#include <algorithm>
#include <cstdio>

#include "common/common.hpp"
#include "wire/p2p_wire/node/mod.hpp"

namespace tarvenix::wire::node {

namespace {

using Kind = PeerConnectionKind::Kind;

// Wraps one reply type in NodeResponse and sends it. It returns void, so a branch of
// perform_user_request can end early with return reply(...).
template <class R>
void reply(ResponseSender& sender, R response) {
    sender.send(NodeResponse(std::move(response)));  // a caller that stopped waiting is fine
}

// Prints 16 lower-case hex digits padded with zeros, so 1033 becomes 0000000000000409; the 17th
// byte holds the terminator. The cast makes the argument match %llx where uint64_t is unsigned
// long.
std::string services_hex(std::uint64_t services) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(services));
    return text;
}

}  // namespace

// The service bits go out twice, as hex text and as names. The relay, inbound and bip152 flags and
// the permissions are constants here, not taken from the view.
PeerInfo NodeCore::peer_info(PeerId id, const LocalPeerView& view) const {
    return PeerInfo{.id = id,
                    .address = view.address.address,
                    .services = services_hex(view.services),
                    .services_names = common::service_flags_strings(view.services),
                    .relay_transactions = false,
                    .version = view.version,
                    .user_agent = view.user_agent,
                    .inbound = false,
                    .bip152_hb_to = false,
                    .bip152_hb_from = false,
                    .initial_height = view.height,
                    .time_offset = view.time_offset,
                    .kind = view.kind,
                    .state = view.state,
                    .permissions = {},
                    .transport_protocol = view.transport_protocol};
}

// Gives the peer request and the services the peer must offer, or nullopt for a kind answered from
// local state. The first ask and the retry in sweep_user_requests both use it, so they put the
// same question. A kind missing here falls through to the visit in perform_user_request.
std::optional<std::pair<NodeRequest, std::uint64_t>> NodeCore::network_request_for(const UserRequest& request) const {
    using R = std::optional<std::pair<NodeRequest, std::uint64_t>>;
    if (auto* r = std::get_if<user_request::Block>(&request))
        return R({node_request::GetBlock{{r->hash}, false}, service_flags::NONE});
    if (auto* r = std::get_if<user_request::UtreexoProof>(&request))
        return R({node_request::GetBlockProof{r->hash, {}, {}}, service_flags::NONE});
    if (auto* r = std::get_if<user_request::GetTransaction>(&request))
        return R({node_request::GetTransaction{r->txid}, service_flags::NONE});
    if (auto* r = std::get_if<user_request::FilterHeaders>(&request))
        return R({node_request::GetFilterHeaders{r->stop_hash, r->start_height}, service_flags::COMPACT_FILTERS});
    return std::nullopt;
}

// Adds the caller to an identical request already in flight, so two callers wanting the same block
// cost one network request. The sender is moved from only when this returns true; after false the
// caller can still hand it to add_user_request.
bool NodeCore::join_user_request(const UserRequest& request, ResponseSender& sender) {
    auto it = inflight_user_requests.find(request);
    if (it == inflight_user_requests.end()) return false;
    it->second.replies.push_back(std::move(sender));
    return true;
}

// Replaces an entry with the same key, along with the senders waiting in it, so join_user_request
// has to be tried first.
void NodeCore::add_user_request(UserRequest request, PeerId peer, ResponseSender sender) {
    InflightUserRequest entry{peer, now(), false, {}};
    entry.replies.push_back(std::move(sender));
    inflight_user_requests.insert_or_assign(std::move(request), std::move(entry));
}

bool NodeCore::answer_user_request(const UserRequest& request, const NodeResponse& response) {
    auto it = inflight_user_requests.find(request);
    if (it == inflight_user_requests.end()) return false;
    // The entry leaves the map before the senders run, so a later identical request starts afresh.
    // All callers that joined get the same response.
    InflightUserRequest entry = std::move(it->second);
    inflight_user_requests.erase(it);
    for (ResponseSender& sender : entry.replies) sender.send(response);
    return true;
}

// A nullopt block still counts as an answer: the callers receive a Block reply with nothing in it,
// not a closed channel.
bool NodeCore::answer_user_block(const bitcoin::uint256& hash, std::optional<bitcoin::Block> block) {
    return answer_user_request(user_request::Block{hash}, node_response::Block{std::move(block)});
}

// The block hash in the proof is the key that finds the waiting request; the callers get just the
// targets and hashes.
bool NodeCore::answer_user_proof(const UtreexoProof& proof) {
    return answer_user_request(user_request::UtreexoProof{proof.block_hash},
                               node_response::UtreexoProof{accumulator::Proof{proof.targets, proof.hashes}});
}

// Destroying the entries destroys their senders, so callers waiting on this peer fail at once. A
// request is not moved to another peer here; that happens only on a time-out.
void NodeCore::forget_user_requests_of(PeerId peer) {
    std::erase_if(inflight_user_requests, [&](const auto& e) { return e.second.peer == peer; });
}

void NodeCore::sweep_user_requests(rt::SteadyTime t) {
    // The elapsed time is cut to whole seconds and must exceed the limit: with a limit of 30, a
    // request 30.9 seconds old stays and one 31 seconds old is due.
    const auto limit = policy().request_timeout.count();
    // Due keys are copied first because the loop below erases entries, which would invalidate the
    // iterator of a loop over the map itself.
    std::vector<UserRequest> due;
    for (const auto& [request, entry] : inflight_user_requests)
        if (std::chrono::duration_cast<std::chrono::seconds>(t - entry.sent).count() > limit) due.push_back(request);
    for (const UserRequest& request : due) {
        auto it = inflight_user_requests.find(request);
        auto ask = network_request_for(request);
        // One retry per request, with the peer that did not answer passed along as the one to
        // avoid. With a limit of 30, a request sent at 0 can move to another peer in a sweep at 31
        // and is dropped by one at 62. The waiting senders stay in the entry throughout.
        if (!it->second.retried && ask) {
            auto peer = send_to_fast_peer_inner(std::move(ask->first), ask->second, std::span(&it->second.peer, 1));
            if (peer) {
                // The entry must follow the new peer, since forget_user_requests_of matches on it:
                // the old peer may now disconnect without failing the callers.
                it->second.peer = *peer;
                it->second.sent = t;
                it->second.retried = true;
                continue;
            }
        }
        // Asked twice, or nobody else to ask: the callers see the closed channel.
        inflight_user_requests.erase(it);
    }
}

// Each early return without a reply destroys the sender, which the waiting caller sees as a failed
// receive. The limit below counts the node's own inflight table and applies to locally answered
// kinds too.
void NodeCore::perform_user_request(UserRequest request, ResponseSender sender) {
    if (inflight.size() >= kMaxInflightForUsers) return;  // the dropped sender fails the caller
    if (std::holds_alternative<user_request::Block>(request) && !policy().serves_user_blocks) return;
    if (auto ask = network_request_for(request)) {
        // Joining comes before sending, so a duplicate causes no second network request.
        if (join_user_request(request, sender)) return;
        auto peer = send_to_fast_peer(std::move(ask->first), ask->second);
        if (!peer) return;
        // Registered only once a peer has taken the request, so the table holds no entry without a
        // peer to wait for.
        add_user_request(std::move(request), *peer, std::move(sender));
        return;
    }
    // Only locally answered kinds get this far, and each branch sends exactly one reply.
    std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, user_request::NodeConfig>) {
                reply(sender, node_response::NodeConfig{config});
            } else if constexpr (std::is_same_v<R, user_request::GetPeerInfo>) {
                node_response::GetPeerInfo list;
                for (PeerId id : peer_ids)
                    if (auto it = peers.find(id); it != peers.end()) list.peers.push_back(peer_info(id, it->second));
                reply(sender, std::move(list));
            } else if constexpr (std::is_same_v<R, user_request::ConnectionCount>) {
                reply(sender, node_response::ConnectionCount{connected_peers()});
            } else if constexpr (std::is_same_v<R, user_request::Add>) {
                const bool known = std::any_of(added_peers.begin(), added_peers.end(),
                                               [&](const AddedPeerInfo& a) { return a.address == r.address; });
                if (known) return reply(sender, node_response::Add{false});
                const LocalAddress address = LocalAddress::from_socket_addr(r.address, unix_now(), address_man.rng());
                address_man.push_addresses(std::span(&address, 1));
                // The address stays in the list even if no connection opens now. The reply tells
                // whether one was opened, so false can mean either a known address or no new
                // connection.
                added_peers.push_back(AddedPeerInfo{r.address, !r.v2_only});
                reply(sender, node_response::Add{maybe_open_connection_with_added_peers().has_value()});
            } else if constexpr (std::is_same_v<R, user_request::Remove>) {
                auto it = std::find_if(added_peers.begin(), added_peers.end(),
                                       [&](const AddedPeerInfo& a) { return a.address == r.address; });
                const bool found = it != added_peers.end();
                // Only the list entry goes; a connection already open to that address is left as
                // it is.
                if (found) added_peers.erase(it);
                reply(sender, node_response::Remove{found});
            } else if constexpr (std::is_same_v<R, user_request::Onetry>) {
                const bool exists = std::any_of(peers.begin(), peers.end(),
                                                [&](const auto& p) { return p.second.address.address == r.address; });
                if (exists) return reply(sender, node_response::Onetry{false});
                LocalAddress address = LocalAddress::from_socket_addr(r.address, unix_now(), address_man.rng());
                // The address manager reads the local variable through the span, so this has to
                // precede the move into open_connection. Unlike Add, nothing is put in
                // added_peers.
                address_man.push_addresses(std::span(&address, 1));
                const bool opened =
                    open_connection(PeerConnectionKind::of(Kind::Manual), std::move(address), !r.v2_only).has_value();
                reply(sender, node_response::Onetry{opened});
            } else if constexpr (std::is_same_v<R, user_request::Disconnect>) {
                auto it = std::find_if(peers.begin(), peers.end(),
                                       [&](const auto& p) { return p.second.address.address == r.address; });
                // The end check guards the dereference. True means the Shutdown was handed to the
                // peer's task, not that the connection has already closed.
                const bool sent = it != peers.end() && send_to_peer(it->first, node_request::Shutdown{}).has_value();
                reply(sender, node_response::Disconnect{sent});
            } else if constexpr (std::is_same_v<R, user_request::Ping>) {
                broadcast_to_peers(node_request::Ping{});
                // Reports that the pings were handed out; no pong is awaited.
                reply(sender, node_response::Ping{true});
            } else if constexpr (std::is_same_v<R, user_request::BroadcastTransaction>) {
                const bitcoin::uint256 txid = r.tx.txid();
                // The pool's lock is held for the one call, never across a suspension.
                auto accepted = mempool.with([&](domain::MempoolBase& pool) { return pool.accept_to_mempool(r.tx); });
                // The pool's refusal travels inside the reply, so the caller can tell it from a
                // lost request. Acceptance must come before the broadcast, because peers that
                // react to the announcement are served from the pool.
                if (!accepted) return reply(sender, node_response::BroadcastTransaction{fail(accepted.error())});
                broadcast_to_peers(node_request::BroadcastTransaction{txid});
                reply(sender, node_response::BroadcastTransaction{txid});
            } else if constexpr (std::is_same_v<R, user_request::AddrManInfo>) {
                reply(sender, node_response::AddrManInfo{address_man.get_connection_stats()});
            }
        },
        request);
}

}  // namespace tarvenix::wire::node
