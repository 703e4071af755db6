// The running phase.
#include "wire/p2p_wire/node/running_ctx.hpp"

#include <algorithm>
#include <limits>

namespace tarvenix::wire::node {

namespace {

using Kind = PeerConnectionKind::Kind;

// Strictly more than `period` since `since`.
bool elapsed(const NodeCore& node, rt::SteadyTime since, rt::Duration period) { return node.now() - since > period; }

// Carries the store's error only as its debug text, so callers cannot branch on the original kind.
WireError filter_error(const compact_filters::NetworkFilters::Error& e) {
    return WireError::compact_block_filters(debug(e));
}

// A lookup that yields no header for whatever reason counts as unknown.
bool is_known_header(const chain::ChainState& chain, const bitcoin::uint256& hash) {
    return static_cast<bool>(chain.get_block_header(hash));
}

// The address goes out as raw bytes beside its network id, as addrv2 entries require, and the time
// is narrowed to the 32 bits that format has.
AddrV2Entry announced_entry(const LocalAddress& a) {
    return AddrV2Entry{.time = static_cast<std::uint32_t>(a.last_connected),
                       .services = a.services,
                       .network_id = a.address.address.network_id(),
                       .address = Bytes(a.address.address.bytes().begin(), a.address.address.bytes().end()),
                       .port = a.address.port};
}

}  // namespace

// The sweep timer starts at the given creation time, so the first sweep waits a full period from
// then. `access_` is built from the member because the parameter has already been moved from.
RunningNode::RunningNode(std::shared_ptr<chain::ChainState> chain, rt::SteadyTime created, rt::Duration period)
    : last_address_sweep(created),
      chain_(std::move(chain)),
      access_(std::make_shared<ChainAccessOf<chain::ChainState>>(chain_)),
      period_(period) {}

rt::Task<rt::LoopControl> RunningNode::tick(NodeCore& node) { co_return maintenance_tick(node); }

// One round of upkeep. The work above the empty-peers check needs no peer and includes opening
// connections, so a node with no peers can still recover; everything below it has to ask or tell a
// peer something.
rt::LoopControl RunningNode::maintenance_tick(NodeCore& node) {
    if (node.kill_signal->is_set()) return rt::LoopControl::Stop;
    (void)processor(node).process_pending_blocks();
    // The timer is reset as soon as the save is started, otherwise every later tick would start
    // another one.
    if (elapsed(node, node.last_peer_db_dump, kPeerDumpPeriod)) {
        node.save_peers_in_background();
        node.last_peer_db_dump = node.now();
    }
    if (elapsed(node, last_address_sweep, kAddressSweepPeriod)) sweep_address_book(node);
    if (elapsed(node, node.last_connection, kConnectionPeriod)) node.maintain_connections();
    node.check_for_timeout();
    if (elapsed(node, node.last_feeler, kFeelerPeriod)) node.open_feeler_connections();
    if (node.peer_ids.empty()) return rt::LoopControl::Continue;

    exchange_addresses(node);
    check_stale_tip(node);
    (void)download_filters(node);
    request_missing_blocks(node);
    if (node.has_utreexo_peers()) processor(node).request_missing_proofs();
    return rt::LoopControl::Continue;
}

// Makes old entries eligible again by returning them to never-tried. For tried and failed entries
// the stored time is when the state began, so the waiting period is added to it; for banned
// entries it is compared directly, as the moment the ban ends.
void RunningNode::sweep_address_book(NodeCore& node) {
    const std::uint64_t t = node.unix_now();
    for (const LocalAddress& entry : node.address_man.get_all_addresses()) {
        const AddressState::Kind kind = entry.state.kind();
        const std::uint64_t since = entry.state.time();
        const bool aged = (kind == AddressState::Kind::Tried || kind == AddressState::Kind::Failed) &&
                          since + kAddressStateSeconds < t;
        const bool expired = kind == AddressState::Kind::Banned && since < t;
        if (aged || expired) node.address_man.update_set_state(entry.id, AddressState::never_tried());
    }
    last_address_sweep = node.now();
}

// Picks uniformly among ready regular and manual peers in one pass, without building a list. The
// n-th eligible peer replaces the choice with probability 1/n: of three, the first survives with 1
// × 1/2 × 2/3 = 1/3, the same as the others. Empty when none is eligible.
std::optional<PeerId> RunningNode::random_address_peer(NodeCore& node) {
    std::optional<PeerId> chosen;
    std::uint64_t eligible = 0;
    for (const PeerId id : node.peer_ids) {
        const auto view = node.peers.find(id);
        if (view == node.peers.end() || view->second.state != PeerStatus::Ready) continue;
        const Kind k = view->second.kind.kind;
        if (k != Kind::Regular && k != Kind::Manual) continue;
        ++eligible;
        if (node.random.uniform(1, eligible) == 1) chosen = id;
    }
    return chosen;
}

// Both timers advance even when no peer was eligible or the send failed, so a missed exchange
// waits for the next period and is not retried on every tick.
void RunningNode::exchange_addresses(NodeCore& node) {
    if (elapsed(node, node.last_get_address_request, kAddressExchangePeriod)) {
        if (const auto peer = random_address_peer(node)) (void)node.send_to_peer(*peer, node_request::GetAddresses{});
        node.last_get_address_request = node.now();
    }
    if (elapsed(node, node.last_send_addresses, kAddressExchangePeriod)) {
        std::vector<AddrV2Entry> entries;
        for (const std::size_t id : node.address_man.good_addresses().ids()) {
            if (entries.size() == kAddressesPerAnnouncement) break;
            // An id that no longer resolves to an address is passed over and does not use up room
            // in the announcement.
            if (const LocalAddress* a = node.address_man.find(id)) entries.push_back(announced_entry(*a));
        }
        if (const auto peer = random_address_peer(node))
            (void)node.send_to_peer(*peer, node_request::SendAddresses{std::move(entries)});
        node.last_send_addresses = node.now();
    }
}

// When the tip has not moved for too long, opens an extra connection and asks for headers. If the
// extra peer answers with some, `handle_headers` makes it permanent.
void RunningNode::check_stale_tip(NodeCore& node) {
    if (!elapsed(node, node.last_tip_update, kStaleTip)) return;
    // Moves the request mark back to the last validated block, so block requests no longer count
    // from beyond it.
    if (auto validated = node.validation_index()) node.last_block_request = *validated;
    // Restarts the stale period before anything below can return early, so an attempt that fails
    // is not repeated on every tick.
    node.last_tip_update = node.now();
    if (!node.create_connection(PeerConnectionKind::of(Kind::Extra))) return;
    auto locator = node.block_locator();
    if (!locator || node.peer_ids.empty()) return;
    // Drawn from the peers already listed, so the request does not depend on the new connection
    // being up.
    const PeerId peer = node.peer_ids[node.random.uniform(0, node.peer_ids.size() - 1)];
    (void)node.send_to_peer(peer, node_request::GetHeaders{std::move(*locator)});
}

// Catches blocks whose header was accepted but which were never received, or whose request was
// lost. With validation at 100 and the best header at 103 it considers 101 to 103, lowest first,
// and asks for those neither in flight nor already held.
void RunningNode::request_missing_blocks(NodeCore& node) {
    const std::uint32_t best = node.best_height();
    const auto validated = node.validation_index();
    if (!validated || *validated == best) return;
    std::vector<bitcoin::uint256> missing;
    for (std::uint32_t h = *validated + 1; h <= best; ++h) {
        auto hash = node.block_hash_at(h);
        // A gap in the height index ends the scan; what was collected so far is still requested.
        if (!hash) break;
        if (node.inflight.contains(InflightRequests::blocks(*hash))) continue;
        if (missing.size() == kMissingBlocksPerTick) break;
        if (node.blocks.contains(*hash)) continue;
        missing.push_back(*hash);
    }
    if (!missing.empty()) (void)node.request_blocks(missing);
}

// Asks for the next batch of compact filters, one batch at a time: the in-flight entry blocks
// another until `handle_filter` completes it or it is removed elsewhere.
Result<void, WireError> RunningNode::download_filters(NodeCore& node) {
    if (node.inflight.contains(InflightRequests::get_filters()) || !node.has_compact_filters_peer() ||
        !node.block_filters)
        return {};
    auto stored = node.block_filters->get_height();
    if (!stored) return fail(filter_error(stored.error()));
    std::uint32_t from = *stored;
    const std::uint32_t height = node.best_height();
    // A stored height of 0 means nothing has been downloaded, so the configured start applies. A
    // negative start counts back from the tip: at height 100, -10 gives first = 90 and from = 89,
    // making 90 the first filter requested. If the chain is shorter than that, the download starts
    // from the beginning.
    if (from == 0) {
        const std::int64_t start = node.config.filter_start_height.value_or(1);
        std::int64_t first = start;
        if (start < 0) first = static_cast<std::int64_t>(height) >= -start ? height + start : 0;
        from = first > 0 ? static_cast<std::uint32_t>(first - 1) : 0;
        // Saved at once because `handle_filter` accepts as next only the height directly after the
        // stored one.
        if (auto set = node.block_filters->set_height(from); !set) return fail(filter_error(set.error()));
    }
    if (from >= height) return {};
    // `from` is the last height already covered, so the batch runs from `from + 1` to `stop`
    // inclusive and is cut short at the tip.
    const std::uint32_t stop = std::min(from + kFiltersPerBatch, height);
    TVX_TRY(stop_hash, node.block_hash_at(stop));
    // `handle_filter` reads this both as the upper bound for accepted filters and as the sign that
    // the batch is complete.
    node.last_filter = stop_hash;
    TVX_TRY(peer, node.send_to_fast_peer(node_request::GetFilter{stop_hash, from + 1}, service_flags::COMPACT_FILTERS));
    const InflightEntry entry{peer, node.now()};
    node.inflight.insert_or_assign(InflightRequests::get_filters(), entry);
    pending_filters.clear();
    // A copy of the in-flight entry, by which `outstanding_batch` later recognises that the
    // request is still this one.
    batch_ = entry;
    return {};
}

// Message types without a branch are ignored, and handler errors are dropped, so one bad message
// does not end the phase.
rt::Task<void> RunningNode::handle_message(NodeCore& node, node_notification::FromPeer message) {
    const PeerId peer = message.peer;
    std::visit(
        [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, peer_message::NewBlock>) {
                (void)handle_new_block(node, peer, m.hash);
            } else if constexpr (std::is_same_v<M, peer_message::Headers>) {
                (void)handle_headers(node, peer, std::move(m.headers));
            } else if constexpr (std::is_same_v<M, peer_message::Block>) {
                (void)processor(node).handle_block(peer, std::move(m.block));
            } else if constexpr (std::is_same_v<M, peer_message::UtreexoProofMsg>) {
                // A proof may be what a held block was waiting for, so pending blocks are
                // processed at once instead of on the next tick.
                BlockProcessor blocks = processor(node);
                blocks.handle_proof(peer, std::move(m.proof));
                (void)blocks.process_pending_blocks();
            } else if constexpr (std::is_same_v<M, peer_message::BlockFilter>) {
                // `handle_filter` dereferences the filter store without checking, so this test is
                // its precondition.
                if (node.block_filters) (void)handle_filter(node, peer, std::move(m));
            }
        },
        message.message);
    co_return;
}

// Records who announced the block, then asks the announcer for headers if the block is new. The
// record feeds `promote_extra_peer`, which ranks peers by how many announcements they took part
// in.
Result<void, WireError> RunningNode::handle_new_block(NodeCore& node, PeerId peer, const bitcoin::uint256& hash) {
    // Bounds memory: once the map exceeds the limit it is dropped whole, and peer rankings start
    // afresh.
    if (announced_blocks.size() > kMaxAnnouncedBlocks) announced_blocks.clear();
    const rt::SteadyTime now = node.now();
    if (auto seen = announced_blocks.find(hash); seen != announced_blocks.end()) {
        std::vector<PeerId>& announcers = seen->second.peers;
        // Keeps each peer at most once per block, so repeating an announcement cannot raise its
        // ranking.
        if (std::find(announcers.begin(), announcers.end(), peer) != announcers.end()) return {};
        // Only peers that announce soon after the first are credited; a late one is left out of
        // the list but still goes on to the header check below.
        if (std::chrono::duration_cast<std::chrono::seconds>(now - seen->second.first).count() < kCoAnnouncerSeconds)
            announcers.push_back(peer);
    } else {
        std::erase_if(announced_blocks, [&](const auto& e) { return now - e.second.first > kAnnouncementLifetime; });
        announced_blocks.emplace(hash, Announcement{now, {peer}});
    }
    // Nothing is requested when the block is already known or on its way, or while another headers
    // request is open, since its answer may well include this block.
    if (node.inflight.contains(InflightRequests::blocks(hash)) || node.blocks.contains(hash) ||
        is_known_header(*chain_, hash) || node.inflight.contains(InflightRequests::headers()))
        return {};
    TVX_TRY(locator, node.block_locator());
    TVX_TRY_VOID(node.send_to_peer(peer, node_request::GetHeaders{std::move(locator)}));
    node.inflight.insert_or_assign(InflightRequests::headers(), InflightEntry{peer, now});
    return {};
}

Result<void, WireError> RunningNode::handle_headers(NodeCore& node, PeerId peer,
                                                    std::vector<bitcoin::BlockHeader> headers) {
    // Cleared before the sender is looked at, so even an ignored reply lets the next announcement
    // ask again.
    node.inflight.erase(InflightRequests::headers());
    const auto sender = node.peers.find(peer);
    if (sender == node.peers.end() || sender->second.state == PeerStatus::Banned) return {};
    if (sender->second.kind.kind == Kind::Extra) {
        // Extra connections are opened to find a better tip, so an empty answer costs the peer
        // score and earns no promotion.
        if (headers.empty()) return node.increase_banscore(peer);
        TVX_TRY_VOID(promote_extra_peer(node, peer));
    }
    for (const bitcoin::BlockHeader& header : headers) {
        const bitcoin::uint256 hash = header.hash();
        // Known headers are skipped before the fork check, so a reply overlapping our chain is not
        // held against the sender.
        if (node.inflight.contains(InflightRequests::blocks(hash)) || node.blocks.contains(hash) ||
            is_known_header(*chain_, hash))
            continue;
        const std::uint32_t best = node.best_height();
        // The guard keeps the unsigned subtraction from wrapping on a short chain; there, forks
        // from any height are allowed.
        const std::uint32_t floor = best < kMaxForkDepth ? 0 : best - kMaxForkDepth;
        const auto parent = chain_->get_block_height(header.prev_blockhash);
        // A store that cannot be read is our fault, not the sender's.
        if (!parent && parent.error().kind() == chain::BlockchainError::Kind::Database)
            return fail(WireError(parent.error()));
        // Headers must come in chain order: a parent earlier in the same message has been accepted
        // by now and is found. An unknown parent, or one below the floor, gets the sender banned
        // and the rest of the message dropped.
        if (!parent || !*parent || **parent < floor) return node.disconnect_and_ban(peer);
        if (auto accepted = chain_->accept_header(header); !accepted) return fail(WireError(accepted.error()));
        // The block is fetched only if its header became the new best tip; a header on a weaker
        // branch is stored without downloading its block.
        if (chain_->get_best_block().second != hash) continue;
        TVX_TRY_VOID(node.send_to_peer(peer, node_request::GetBlock{{hash}, false}));
        node.inflight.insert_or_assign(InflightRequests::blocks(hash), InflightEntry{peer, node.now()});
    }
    return {};
}

// The caller must have found `peer` in `node.peers`, because `at` throws for a missing id.
Result<void, WireError> RunningNode::promote_extra_peer(NodeCore& node, PeerId peer) {
    // The extra peer brought news the others did not: it replaces the permanent peer that
    // took part in the fewest recent announcements.
    std::optional<PeerId> least;
    std::size_t fewest = std::numeric_limits<std::size_t>::max();
    for (const auto& [id, view] : node.peers) {
        if (view.kind.kind != Kind::Regular && view.kind.kind != Kind::BlockRelay) continue;
        // A peer is listed at most once per announcement, so this counts blocks announced, not
        // messages. On a tie the peer met first in the map is replaced.
        std::size_t heard = 0;
        for (const auto& [hash, announcement] : announced_blocks)
            heard += static_cast<std::size_t>(std::count(announcement.peers.begin(), announcement.peers.end(), id));
        if (heard < fewest) {
            fewest = heard;
            least = id;
        }
    }
    // Only asks the replaced peer to stop; its entry is not removed here. Without any permanent
    // peer, nobody is replaced and the promotion still goes ahead.
    if (least && !node.peers.at(*least).channel.send(node_request::Shutdown{}))
        return fail(WireError(WireError::Kind::ChannelSend));
    LocalPeerView& view = node.peers.at(peer);
    view.kind = PeerConnectionKind::block_relay(view.services);
    // Avoids a duplicate id, which would make random picks favour this peer.
    if (std::find(node.peer_ids.begin(), node.peer_ids.end(), peer) == node.peer_ids.end())
        node.peer_ids.push_back(peer);
    return {};
}

// Reconciles the local batch with the in-flight table, where the request can vanish or be replaced
// outside this class. Filters held for an old request are discarded, so they never mix with those
// of a new one.
std::optional<InflightEntry> RunningNode::outstanding_batch(NodeCore& node) {
    const auto entry = node.inflight.find(InflightRequests::get_filters());
    if (entry == node.inflight.end()) {
        pending_filters.clear();
        batch_.reset();
        return std::nullopt;
    }
    // The send time is compared as well as the peer, because the same peer may have been asked
    // again.
    if (!batch_ || batch_->peer != entry->second.peer || batch_->sent != entry->second.sent) {
        pending_filters.clear();
        batch_ = entry->second;
    }
    return batch_;
}

// Filters may arrive in any order but are stored strictly by height. With 10 stored, filter 12 is
// held; when 11 arrives, 11 and 12 are both written and the stored height becomes 12.
Result<void, WireError> RunningNode::handle_filter(NodeCore& node, PeerId peer, peer_message::BlockFilter filter) {
    // Only the peer asked, and only for the main-chain blocks of its batch: nobody else can
    // make the node keep filters.
    const auto batch = outstanding_batch(node);
    if (!batch || batch->peer != peer) return {};
    auto stored = node.block_filters->get_height();
    if (!stored) return fail(filter_error(stored.error()));
    const auto found = chain_->get_block_height(filter.block_hash);
    if (!found || !*found) return {};
    const std::uint32_t height = **found;
    const auto stop = chain_->get_block_height(node.last_filter);
    // Drops filters already stored and those beyond the batch's last block, which also limits how
    // many can be held.
    if (!stop || !*stop || height <= *stored || height > **stop) return {};
    // The height lookup alone could match a block on a fork, so the hash on the main chain is
    // compared too.
    if (auto on_chain = node.block_hash_at(height); !on_chain || *on_chain != filter.block_hash) return {};

    if (height != *stored + 1) {
        pending_filters.insert_or_assign(height, std::move(filter.filter));
        return {};
    }
    std::uint32_t last = height;
    if (auto put = node.block_filters->put_filter(filter.filter, height); !put) return fail(filter_error(put.error()));
    for (auto next = pending_filters.find(last + 1); next != pending_filters.end();
         next = pending_filters.find(last + 1)) {
        if (auto put = node.block_filters->put_filter(next->second, next->first); !put)
            return fail(filter_error(put.error()));
        last = next->first;
        pending_filters.erase(next);
    }
    // Written once, after the whole run of filters. If a write above fails, the stored height
    // still names the last run that was completed, and the filters after it count as missing.
    if (auto set = node.block_filters->set_height(last); !set) return fail(filter_error(set.error()));
    const auto last_hash = node.block_hash_at(last);
    // The batch is complete when its last block is reached with nothing held back. The in-flight
    // entry must go first, or `download_filters` would see a request still open and return without
    // asking for the next batch.
    if (last_hash && *last_hash == node.last_filter && pending_filters.empty()) {
        node.inflight.erase(InflightRequests::get_filters());
        batch_.reset();
        return download_filters(node);
    }
    return {};
}

// The chain pointer and start time are read before `handed.common` is moved into the node.
rt::Task<PhaseEnd> run_running(HandOver handed, rt::Duration period) {
    const std::shared_ptr<chain::ChainState> chain = handed.common.chain();
    const rt::SteadyTime created = handed.common.startup_time;
    UtreexoNode running(std::move(handed.common), RunningNode(chain, created, period));
    const PhaseEnd end = co_await run_phase(running);
    // Shut-down and the completion signal belong to a finished phase only; after any other end the
    // caller just gets the result. The back-fill is awaited first, so completion is not signalled
    // before its task has reported or gone away.
    if (end == PhaseEnd::Finished) {
        // However long the back-fill takes to save its progress; the task only waits.
        if (handed.backfill) (void)co_await handed.backfill->receive();
        shutdown(running.common);
        handed.completion.send({});
    }
    co_return end;
}

}  // namespace tarvenix::wire::node
