// Sends, latency and bans; the handling every phase applies to peer messages, handshakes and
// disconnections; the time-out sweep; the address-book files.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "wire/p2p_wire/node/mod.hpp"

namespace tarvenix::wire::node {

namespace {

using Kind = PeerConnectionKind::Kind;
using Key = InflightRequests::Kind;

bool is_block_item(std::uint32_t type) {
    return type == kInvBlock || type == kInvCompactBlock || type == kInvWitnessBlock;
}
bool is_tx_item(std::uint32_t type) { return type == kInvTx || type == kInvWitnessTx; }

// Cuts off fractions: an age of 60.9 s counts as 60, which is not yet above a limit of 60.
std::int64_t whole_seconds(rt::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The inflight entry a message answers, for the latency sample.
std::optional<InflightRequests> answered_request(PeerId peer, const PeerMessages& message) {
    return std::visit(
        [&](const auto& m) -> std::optional<InflightRequests> {
            using M = std::decay_t<decltype(m)>;
            // Blocks are matched by their own hash. Headers and filters share one key per kind, so
            // record_latency also compares the peer. Types without a branch give no sample.
            if constexpr (std::is_same_v<M, peer_message::Block>) return InflightRequests::blocks(m.block.hash());
            if constexpr (std::is_same_v<M, peer_message::Headers>) return InflightRequests::headers();
            if constexpr (std::is_same_v<M, peer_message::PeerReady>) return InflightRequests::connect(peer);
            if constexpr (std::is_same_v<M, peer_message::UtreexoState>) return InflightRequests::utreexo_state(peer);
            if constexpr (std::is_same_v<M, peer_message::BlockFilter>) return InflightRequests::get_filters();
            return std::nullopt;
        },
        message);
}

using Handled = std::optional<PeerMessages>;

void erase_id(std::vector<PeerId>& ids, PeerId peer) { ids.erase(std::remove(ids.begin(), ids.end(), peer), ids.end()); }

}  // namespace

std::optional<std::size_t> choose_fast_peer(std::span<double> latencies, rt::Random& random) {
    // Weights fastest / latency are proportional to 1 / latency: the fastest cancels out.
    double total = 0;
    for (double& latency : latencies) {
        latency = 1.0 / latency;
        if (std::isnan(latency) || latency < 0) return std::nullopt;
        total += latency;
    }
    // An empty list sums to zero, and a latency of zero makes the sum infinite; neither allows a
    // choice.
    if (!(total > 0) || !std::isfinite(total)) return std::nullopt;
    double pick = random.uniform_real() * total;
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < latencies.size(); ++i) {
        // An infinite latency has weight zero and must not become the fallback in last either.
        if (!(latencies[i] > 0)) continue;
        last = i;
        if (pick < latencies[i]) return i;
        pick -= latencies[i];
    }
    return last;  // rounding left a sliver past the end
}

Result<void, WireError> NodeCore::send_to_peer(PeerId peer, NodeRequest request) {
    auto it = peers.find(peer);
    // An unknown or still connecting peer swallows the request and reports success. Banned peers
    // are let through, since disconnect_and_ban relies on this to deliver its Shutdown.
    if (it == peers.end() || it->second.state == PeerStatus::Awaiting) return {};
    if (!it->second.channel.send(std::move(request))) return fail(WireError(WireError::Kind::ChannelSend));
    return {};
}

void NodeCore::broadcast_to_peers(const NodeRequest& request) {
    const bool announcement = std::holds_alternative<node_request::BroadcastTransaction>(request);
    for (auto& [id, view] : peers) {
        if (view.state != PeerStatus::Ready) continue;
        // Transactions are announced to Regular and Manual peers only; other requests go to every
        // ready peer.
        if (announcement && view.kind.kind != Kind::Regular && view.kind.kind != Kind::Manual) continue;
        view.channel.send(request);
    }
}

Result<PeerId, WireError> NodeCore::send_to_fast_peer(NodeRequest request, std::uint64_t services) {
    return send_to_fast_peer_inner(std::move(request), services, {});
}

// Returns the id of the peer chosen, which callers need for the inflight entry. A closed channel
// is reported as an error and no second peer is tried.
Result<PeerId, WireError> NodeCore::send_to_fast_peer_inner(NodeRequest request, std::uint64_t services,
                                                            std::span<const PeerId> leave_out) {
    // Scratch kept across calls: the choice runs for every request and allocates nothing.
    fast_peers_.clear();
    // Both lists grow in step, so the index chosen from the weights also finds the peer.
    fast_peer_weights_.clear();
    for (auto& entry : peers) {
        const LocalPeerView& view = entry.second;
        // Every requested service bit must be present; asking for NONE accepts any ready peer
        // outside leave_out.
        if (view.state != PeerStatus::Ready || (view.services & services) != services ||
            std::find(leave_out.begin(), leave_out.end(), entry.first) != leave_out.end())
            continue;
        // Peers without a sample are passed over. The first sample normally comes from the
        // handshake, as PeerReady answers the Connect entry.
        const auto latency = view.latency.value();
        if (!latency) continue;
        fast_peers_.push_back(&entry);
        // The floor keeps a sample near zero from getting an unbounded weight, which would make
        // the whole choice fail.
        fast_peer_weights_.push_back(std::max(*latency, kMinLatency));
    }
    const auto chosen = choose_fast_peer(fast_peer_weights_, random);
    if (!chosen) return fail(WireError(WireError::Kind::NoPeersAvailable));
    auto& [peer, view] = *fast_peers_[*chosen];
    if (!view.channel.send(std::move(request))) return fail(WireError(WireError::Kind::ChannelSend));
    return peer;
}

// Pending dials, feelers, address fetches and Extra peers are left out, so none of them uses up a
// place in the peer target.
std::size_t NodeCore::connected_peers() const {
    return static_cast<std::size_t>(std::count_if(peers.begin(), peers.end(), [](const auto& p) {
        const Kind k = p.second.kind.kind;
        return p.second.state == PeerStatus::Ready && (k == Kind::Regular || k == Kind::BlockRelay || k == Kind::Manual);
    }));
}

bool NodeCore::has_utreexo_peers() const {
    // Relies on the lists filled at the end of handle_peer_ready, not on each view's services. A
    // list can remain but be empty after its last peer left, hence both tests.
    auto it = peer_by_service.find(service_flags::UTREEXO);
    return it != peer_by_service.end() && !it->second.empty();
}

bool NodeCore::has_compact_filters_peer() const {
    auto it = peer_by_service.find(service_flags::COMPACT_FILTERS);
    return it != peer_by_service.end() && !it->second.empty();
}

// Manual peers never collect a score. An Extra peer is dropped at its first offence, whatever the
// limit.
Result<void, WireError> NodeCore::increase_banscore(PeerId peer) {
    auto it = peers.find(peer);
    if (it == peers.end() || it->second.kind.kind == Kind::Manual) return {};
    it->second.banscore += kBanScoreStep;
    if (it->second.kind.kind == Kind::Extra || it->second.banscore >= max_banscore) return disconnect_and_ban(peer);
    return {};
}

Result<void, WireError> NodeCore::disconnect_and_ban(PeerId peer) {
    auto it = peers.find(peer);
    if (it != peers.end()) {
        if (it->second.kind.kind == Kind::Manual) return {};
        // Must come before the send: send_to_peer drops requests to an Awaiting peer, and
        // handle_disconnection later reads this state to write the ban into the address book.
        it->second.state = PeerStatus::Banned;
    }
    return send_to_peer(peer, node_request::Shutdown{});
}

void NodeCore::record_latency(PeerId peer, const PeerMessages& message, rt::SteadyTime received) {
    const auto key = answered_request(peer, message);
    if (!key) return;
    auto entry = inflight.find(*key);
    auto view = peers.find(peer);
    // No sample is taken if the request now belongs to another peer, or if it was sent again after
    // this message had already arrived, which would give a negative time.
    if (entry == inflight.end() || view == peers.end() || entry->second.peer != peer || entry->second.sent > received)
        return;
    const double ms = std::chrono::duration<double>(received - entry->second.sent).count() * 1000.0;
    view->second.latency.add(ms);
}

// Deals with what every phase treats alike. An empty result means the message was used up;
// otherwise it is handed back for the caller to process.
Result<std::optional<PeerMessages>, WireError> NodeCore::handle_peer_msg_common(PeerId peer, PeerMessages message,
                                                                                 rt::SteadyTime received) {
    auto view = peers.find(peer);
    if (view == peers.end()) {
        // Passed on even for a peer no longer in the table, because handle_disconnection also
        // clears id lists and inflight entries.
        if (std::holds_alternative<peer_message::Disconnected>(message)) return std::optional(std::move(message));
        return Handled{};
    }
    // Has to run before any handler erases the inflight entry, since the send time is read from
    // it.
    record_latency(peer, message, received);

    if (auto* addr = std::get_if<peer_message::Addr>(&message)) {
        inflight.erase(InflightRequests::get_addresses());
        const std::uint64_t t = unix_now();
        std::vector<LocalAddress> learned;
        for (const AddrV2Entry& e : addr->entries) {
            // A single bad entry, too far in the future or of a kind that does not convert, is
            // skipped without losing the rest.
            if (e.time >= t + kMaxAddressFutureSeconds) continue;
            auto address = AddrV2::from_bip155(e.network_id, e.address);
            if (!address) continue;
            learned.push_back(LocalAddress::from_peer(BitcoinSocketAddr{*address, e.port}, e.time, e.services, t,
                                                      address_man.rng()));
        }
        address_man.push_addresses(learned);
        // An address fetch has done its job once one Addr message is in.
        if (view->second.kind.kind == Kind::AddrFetch) TVX_TRY_VOID(send_to_peer(peer, node_request::Shutdown{}));
        return Handled{};
    }
    if (auto* missing = std::get_if<peer_message::NotFound>(&message)) {
        if (is_block_item(missing->item.type)) {
            // The waiting user gets an empty answer at once; what the node itself does about the
            // block is left to block_not_found.
            answer_user_block(missing->item.hash, std::nullopt);
            TVX_TRY_VOID(block_not_found(peer, missing->item.hash));
        }
        if (is_tx_item(missing->item.type))
            answer_user_request(user_request::GetTransaction{missing->item.hash}, node_response::GetTransaction{});
        return Handled{};
    }
    if (auto* tx = std::get_if<peer_message::Transaction>(&message)) {
        answer_user_request(user_request::GetTransaction{tx->tx.txid()}, node_response::GetTransaction{tx->tx});
        return Handled{};
    }
    if (std::holds_alternative<peer_message::UtreexoState>(message)) {
        TVX_TRY_VOID(increase_banscore(peer));
        return Handled{};
    }
    if (auto* headers = std::get_if<peer_message::FilterHeaders>(&message)) {
        // The reply identifies itself by stop hash, so the waiting requests are searched for that
        // field. With no match it was not asked for and costs ban score.
        const auto waiting = std::find_if(inflight_user_requests.begin(), inflight_user_requests.end(), [&](const auto& e) {
            const auto* r = std::get_if<user_request::FilterHeaders>(&e.first);
            return r != nullptr && r->stop_hash == headers->headers.stop_hash;
        });
        if (waiting == inflight_user_requests.end()) {
            TVX_TRY_VOID(increase_banscore(peer));
            return Handled{};
        }
        // Copied, because answering may remove the very map entry that waiting points to.
        const UserRequest key = waiting->first;
        answer_user_request(key, node_response::FilterHeaders{headers->headers.filter_hashes});
        return Handled{};
    }
    return std::optional(std::move(message));
}

// Completes a handshake according to the peer's kind. Only Regular, BlockRelay and Manual peers
// reach the end, where they enter peer_ids and the service lists.
Result<void, WireError> NodeCore::handle_peer_ready(PeerId peer, const peer_message::PeerReady& ready) {
    inflight.erase(InflightRequests::connect(peer));
    auto it = peers.find(peer);
    if (it == peers.end()) return {};
    LocalPeerView& view = it->second;
    // Only Awaiting moves on; a peer banned during the handshake stays Banned and is refused
    // below.
    if (view.state == PeerStatus::Awaiting) view.state = PeerStatus::Ready;

    // This peer is usually counted already, as it has just become Ready. With a threshold of 10,
    // the eleventh is the first to be turned into an address fetch, unless it is Manual, Extra or
    // Regular with UTREEXO.
    if (connected_peers() > policy().addr_fetch_above) {
        const Kind k = view.kind.kind;
        const bool keeps = k == Kind::Manual || k == Kind::Extra ||
                           (k == Kind::Regular && (view.kind.services & service_flags::UTREEXO) != 0);
        if (!keeps) view.kind = PeerConnectionKind::of(Kind::AddrFetch);
    }
    auto copy_version = [&] {
        view.services = ready.services;
        view.user_agent = ready.user_agent;
        view.height = ready.height;
        view.version = ready.version;
        view.transport_protocol = ready.transport;
    };
    auto tried_with_services = [&] {
        address_man.update_set_service_flag(view.address.id, ready.services);
        address_man.update_set_state(view.address.id, AddressState::tried(unix_now()));
    };
    auto ask_addresses = [&]() -> Result<void, WireError> {
        if (!view.channel.send(node_request::GetAddresses{})) return fail(WireError(WireError::Kind::ChannelSend));
        // Recorded only after the send worked, so a closed channel leaves no entry behind. The key
        // names no peer, so the latest request replaces an earlier one.
        inflight.insert_or_assign(InflightRequests::get_addresses(), InflightEntry{peer, now()});
        return {};
    };

    switch (view.kind.kind) {
        // A feeler only shows that the address answers: the book is updated and the connection
        // closed.
        case Kind::Feeler:
            tried_with_services();
            view.channel.send(node_request::Shutdown{});
            return {};
        // Stays open until its Addr message arrives or the request times out.
        case Kind::AddrFetch:
            TVX_TRY_VOID(ask_addresses());
            tried_with_services();
            return {};
        // Asked for headers only, and kept out of peer_ids and the service lists.
        case Kind::Extra: {
            copy_version();
            TVX_TRY(locator, block_locator());
            if (!view.channel.send(node_request::GetHeaders{std::move(locator)}))
                return fail(WireError(WireError::Kind::ChannelSend));
            inflight.insert_or_assign(InflightRequests::headers(), InflightEntry{peer, now()});
            return {};
        }
        case Kind::Regular:
        case Kind::BlockRelay:
        case Kind::Manual: break;
    }
    TVX_TRY_VOID(ask_addresses());
    copy_version();
    view.address.services = ready.services;
    view.time_offset = ready.clock_offset;
    if (view.kind.kind != Kind::Manual) {
        const std::uint64_t required = view.kind.services;
        // All required bits must be offered: with 0b1001 required, an offer of 0b0001 is refused.
        // The book still learns the services the peer really has.
        if (view.state == PeerStatus::Banned || (ready.services & required) != required) {
            if (!view.channel.send(node_request::Shutdown{})) return fail(WireError(WireError::Kind::ChannelSend));
            tried_with_services();
            return {};
        }
    }
    // Reached only by accepted peers, so a refused one never makes has_utreexo_peers true.
    for (std::uint64_t bit : kTrackedServices)
        if ((ready.services & bit) == bit) peer_by_service[bit].push_back(peer);
    address_man.update_set_service_flag(view.address.id, ready.services);
    address_man.update_set_state(view.address.id, AddressState::connected());
    peer_ids.push_back(peer);
    return {};
}

void NodeCore::write_address_state(std::size_t address_id, AddressState state) {
    address_man.update_set_state(address_id, state);
}

// Removes every trace of the peer and hands its open requests to others. It also works when the
// table entry is already gone. Only the last error is returned.
Result<void, WireError> NodeCore::handle_disconnection(PeerId peer, std::size_t address_id) {
    if (auto it = peers.find(peer); it != peers.end()) {
        const std::uint64_t t = unix_now();
        // The state at the end decides what the book remembers: never ready means failed, ready
        // means tried, and banned is stored with its expiry time.
        switch (it->second.state) {
            case PeerStatus::Awaiting: write_address_state(address_id, AddressState::failed(t)); break;
            case PeerStatus::Ready: write_address_state(address_id, AddressState::tried(t)); break;
            case PeerStatus::Banned: write_address_state(address_id, AddressState::banned(t + kBanSeconds)); break;
        }
        // Gone before the requests are redone below, so send_to_fast_peer cannot choose the same
        // peer again.
        peers.erase(it);
    }
    erase_id(peer_ids, peer);
    for (auto& [bit, ids] : peer_by_service) erase_id(ids, peer);
    forget_user_requests_of(peer);

    std::vector<std::pair<InflightRequests, InflightEntry>> orphaned;
    // Collected first, because redoing a request inserts into inflight and would disturb this
    // loop.
    for (const auto& entry : inflight)
        if (entry.second.peer == peer) orphaned.push_back(entry);
    Result<void, WireError> last;
    for (const auto& [key, entry] : orphaned) {
        // Erased before the retry, since redoing a UtreexoProof does nothing while its key is
        // still inflight.
        inflight.erase(key);
        if (auto redone = redo_inflight_request(key); !redone) {
            // Put back with its old send time, so the next sweep finds it due no later than
            // before.
            inflight.insert_or_assign(key, entry);
            last = std::move(redone);
        }
    }
    return last;
}

// Gives up on requests that are too old. Usually the peer is dropped and the request sent
// elsewhere; Manual peers keep their connection unless the handshake itself was late.
void NodeCore::check_for_timeout() {
    const rt::SteadyTime t = now();
    const std::int64_t limit = policy().request_timeout.count();
    auto timed_out = [&](const InflightRequests& key, const InflightEntry& entry) {
        const std::int64_t age = whole_seconds(t - entry.sent);
        // Connect has a limit of its own, but the phase's general limit applies to it too, so the
        // shorter one counts.
        return (key.kind == Key::Connect && age > kConnectTimeout.count()) || age > limit;
    };
    std::vector<InflightRequests> due;
    for (const auto& [key, entry] : inflight)
        if (timed_out(key, entry)) due.push_back(key);

    for (const InflightRequests& key : due) {
        auto it = inflight.find(key);
        // Handling an earlier key may have dropped the same peer and already sent this request
        // again with a fresh time, so it is looked up and tested once more.
        if (it == inflight.end() || !timed_out(key, it->second)) continue;
        const InflightEntry entry = it->second;
        // Taken out before the disconnection handling, which would otherwise redo it as well.
        inflight.erase(it);
        if (auto view = peers.find(entry.peer); view != peers.end()) {
            const Kind k = view->second.kind.kind;
            const bool fetching = k == Kind::Feeler || k == Kind::AddrFetch;
            // A missing address reply is no reason to drop a full peer; the entry is simply
            // forgotten.
            if (key.kind == Key::GetAddresses && !fetching) continue;
            if (key.kind == Key::Connect || key.kind == Key::GetAddresses || k != Kind::Manual) {
                // The cleanup does not wait for the peer to confirm. Its later Disconnected
                // message finds no table entry and passes through harmlessly.
                view->second.channel.send(node_request::Shutdown{});
                (void)handle_disconnection(entry.peer, view->second.address.id);
            } else if ((key.kind == Key::Blocks || key.kind == Key::UtreexoProof) &&
                       reissue_elsewhere(key, entry.peer)) {
                // The Manual peer stays, but may lack what it was asked for: the others first.
                continue;
            }
        }
        // A failed retry goes back with its original time, so the next sweep tries again.
        if (!redo_inflight_request(key)) inflight.insert_or_assign(key, entry);
    }
    sweep_user_requests(t);
}

// Success means the request is on its way again or no longer needed; an error tells the caller to
// keep the old entry.
Result<void, WireError> NodeCore::redo_inflight_request(const InflightRequests& key) {
    switch (key.kind) {
        case Key::Headers: {
            TVX_TRY(locator, block_locator());
            TVX_TRY(peer, send_to_fast_peer(node_request::GetHeaders{std::move(locator)}, service_flags::NONE));
            inflight.insert_or_assign(InflightRequests::headers(), InflightEntry{peer, now()});
            return {};
        }
        case Key::UtreexoState: {
            TVX_TRY(genesis, block_hash_at(0));
            TVX_TRY(peer, send_to_fast_peer(node_request::GetUtreexoState{genesis, 0}, service_flags::UTREEXO));
            // The key contains the peer, so the retry gets a new key instead of reusing the
            // caller's.
            inflight.insert_or_assign(InflightRequests::utreexo_state(peer), InflightEntry{peer, now()});
            return {};
        }
        case Key::Blocks: return request_blocks(std::span(&key.hash, 1));
        // Both belong to the peer that was asked, so there is nothing to pass on to another.
        case Key::Connect:
        case Key::GetAddresses: return {};
        case Key::GetFilters: {
            if (!has_compact_filters_peer() || !block_filters) return {};
            // Read afresh, so the retry starts after the last filter stored rather than repeating
            // the old range.
            auto height = block_filters->get_height();
            if (!height) return fail(WireError::compact_block_filters(debug(height.error())));
            TVX_TRY(peer, send_to_fast_peer(node_request::GetFilter{last_filter, *height + 1},
                                            service_flags::COMPACT_FILTERS));
            inflight.insert_or_assign(InflightRequests::get_filters(), InflightEntry{peer, now()});
            return {};
        }
        case Key::UtreexoProof: {
            // Nothing is sent if the block is no longer held or the proof has already been
            // requested again.
            if (!has_utreexo_peers() || !blocks.contains(key.hash) || inflight.contains(key)) return {};
            TVX_TRY(peer, send_to_fast_peer(node_request::GetBlockProof{key.hash, {}, {}}, service_flags::UTREEXO));
            inflight.insert_or_assign(key, InflightEntry{peer, now()});
            return {};
        }
    }
    return {};
}

// Blocks until the file is written and reports the outcome, unlike save_peers_in_background, whose
// result is only available through the saver's wait.
Result<void, WireError> NodeCore::save_peers() {
    return peer_file.save_now(std::filesystem::path(datadir) / "peers.json", address_man.get_all_addresses(), unix_now());
}

void NodeCore::save_peers_in_background() {
    peer_file.save_in_background(std::filesystem::path(datadir) / "peers.json", address_man.get_all_addresses(),
                                 unix_now());
}

Result<void, WireError> NodeCore::save_anchors() {
    std::vector<LocalAddress> anchors;
    for (const auto& [id, view] : peers)
        if (view.state == PeerStatus::Ready && (view.services & service_flags::UTREEXO) != 0)
            anchors.push_back(view.address);
    // Without a suitable peer the existing anchors file is left as it is, not emptied.
    if (anchors.empty()) return {};
    return write_addresses_file(std::filesystem::path(datadir) / "anchors.json", anchors, unix_now());
}

// ---- PeerFileSaver -------------------------------------------------------------------------

PeerFileSaver::PeerFileSaver(rt::Runtime& runtime) : runtime_(&runtime), stopping_(runtime.stop_token()) {}

// Call with the lock held and writing set. The loop also takes a save that arrives while the file
// is being written, so one writer at a time is enough.
void PeerFileSaver::write_waiting(State& state, std::unique_lock<std::mutex>& lock) {
    while (state.waiting) {
        Save save = std::move(*state.waiting);
        state.waiting.reset();
        // The lock is released for the disk work, so save_in_background can leave a newer save
        // without waiting for it.
        lock.unlock();
        Result<void, WireError> written;
        try {
            written = write_addresses_file(save.path, save.entries, save.now);
        } catch (const std::bad_alloc&) {
            // A pool thread must not die of it, and the save must not pass for done.
            written = fail(WireError(std::make_error_code(std::errc::not_enough_memory)));
        }
        lock.lock();
        state.last = std::move(written);
    }
    // Cleared under the same lock as the final test of waiting, so no save can slip in between and
    // be left without a writer.
    state.writing = false;
    state.landed.notify_all();
}

void PeerFileSaver::save_in_background(std::filesystem::path path, std::vector<LocalAddress> entries,
                                       std::uint64_t now) {
    std::lock_guard lock(state_->mutex);
    // Replaces a save not yet started: if A is being written and B then C arrive, B is never
    // written and C follows A.
    state_->waiting = Save{std::move(path), std::move(entries), now};
    if (state_->writing) return;  // the writer takes it when it is done
    state_->writing = true;
    // The job holds the state itself and not the saver object, so it does not depend on the saver
    // still being there.
    runtime_->post_blocking([state = state_] {
        std::unique_lock turn(state->mutex);
        write_waiting(*state, turn);
    });
}

Result<void, WireError> PeerFileSaver::save_now(std::filesystem::path path, std::vector<LocalAddress> entries,
                                                std::uint64_t now) {
    std::unique_lock lock(state_->mutex);
    // Waiting for the running writer keeps an older background save from landing on top of this
    // one.
    if (!await_idle(lock)) return fail(stopped());
    state_->waiting = Save{std::move(path), std::move(entries), now};
    // Set although the write happens on this thread: background saves arriving meanwhile are
    // queued and written by the same loop, and the result returned is then that of the last one.
    state_->writing = true;
    write_waiting(*state_, lock);
    return state_->last;
}

Result<void, WireError> PeerFileSaver::wait() const {
    std::unique_lock lock(state_->mutex);
    if (!await_idle(lock)) return fail(stopped());
    return state_->last;
}

bool PeerFileSaver::await_idle(std::unique_lock<std::mutex>& lock) const {
    // Gives false only if a stop was requested while a write was still running; an idle saver
    // gives true even after a stop. The lock is held again either way.
    return state_->landed.wait(lock, stopping_, [&] { return !state_->writing; });
}

WireError PeerFileSaver::stopped() { return WireError(std::make_error_code(std::errc::operation_canceled)); }

}  // namespace tarvenix::wire::node
