// The chain selection phase and its search for peers reporting a false accumulator state.
#include "wire/p2p_wire/node/chain_selector_ctx.hpp"

#include <algorithm>
#include <bit>
#include <exception>

#include "chain/pruned_utreexo/consensus.hpp"
#include "chain/pruned_utreexo/proof_util.hpp"

namespace tarvenix::wire::node {

namespace {

using Tag = ChainSelectorState::Tag;
using Kind = PeerConnectionKind::Kind;
using Verdict = LiarVerdict::Kind;

Result<void, WireError> channel_closed() { return fail(WireError(WireError::Kind::ChannelSend)); }

template <class M>
const M* message_from(const NodeNotification& item, PeerId peer) {
    // Null covers three cases: not a peer message, another peer, or another message type. The
    // pointer returned points into the item, so it must not be used once the item is moved or
    // destroyed.
    const auto* from = std::get_if<node_notification::FromPeer>(&item);
    if (from == nullptr || from->peer != peer) return nullptr;
    return std::get_if<M>(&from->message);
}

const peer_message::UtreexoState* state_answer(const NodeNotification& item, PeerId& peer) {
    const auto* from = std::get_if<node_notification::FromPeer>(&item);
    if (from == nullptr) return nullptr;
    // The sender is written even when the message turns out to be of another type, so callers test
    // the returned pointer before they rely on it.
    peer = from->peer;
    return std::get_if<peer_message::UtreexoState>(&from->message);
}

// A header the rules refuse; a full store or a header only early for our clock is no
// fault of the peer that sent it.
bool sender_at_fault(const chain::BlockchainError& error) {
    return error.kind() == chain::BlockchainError::Kind::BlockValidation &&
           error.validation().kind() != chain::BlockValidationErrors::Kind::BlockTimeTooNew;
}

// Two missing answers compare equal too, so missing_answer has to be consulted first, as the
// callers here do.
bool agree(const ChainSelector::Answers& answers) { return answers.first == answers.second; }

// The verdict when a probe is missing an answer.
std::optional<LiarVerdict> missing_answer(const ChainSelector::Answers& answers, PeerId a, PeerId b) {
    // An empty result means both peers answered. The peer number 0 that goes with NeitherAnswered
    // is a filler; the code acting on that verdict uses the pair it asked about instead.
    if (!answers.first)
        return answers.second ? LiarVerdict{Verdict::NoAnswer, a} : LiarVerdict{Verdict::NeitherAnswered, 0};
    if (!answers.second) return LiarVerdict{Verdict::NoAnswer, b};
    return std::nullopt;
}

}  // namespace

// Reads a leaf count in 8 little-endian bytes followed by 32 bytes for each root. No bytes at all
// is a valid answer and gives the empty accumulator; any other length mismatch is blamed on the
// peer.
Result<accumulator::Stump, WireError> parse_acc(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return accumulator::Stump{};
    const auto misbehaving = [] { return fail(WireError(WireError::Kind::PeerMisbehaving)); };
    if (bytes.size() < 8) return misbehaving();
    std::uint64_t leaves = 0;
    // The first byte is the lowest: 05 00 00 00 00 00 00 00 gives 5, and 00 01 followed by six
    // zero bytes gives 256.
    for (std::size_t i = 0; i < 8; ++i) leaves |= std::uint64_t{bytes[i]} << (8 * i);
    // The forest has one perfect tree for each set bit of the leaf count. With 5 leaves, binary
    // 101, there are 2 roots, so the message must be exactly 8 + 64 = 72 bytes.
    const std::size_t roots = static_cast<std::size_t>(std::popcount(leaves));
    if (bytes.size() != 8 + 32 * roots) return misbehaving();
    accumulator::Stump acc;
    acc.leaves = leaves;
    for (std::size_t r = 0; r < roots; ++r) {
        accumulator::BitcoinNodeHash::Bytes32 root{};
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(8 + 32 * r), 32, root.begin());
        // A root of zero bytes marks a tree whose leaves are all deleted. It becomes the library's
        // own empty value so that comparison and hashing treat it as such.
        const bool deleted = std::all_of(root.begin(), root.end(), [](std::uint8_t b) { return b == 0; });
        acc.roots.push_back(deleted ? accumulator::BitcoinNodeHash::empty() : accumulator::BitcoinNodeHash(root));
    }
    return acc;
}

// The pointer is copied into chain_ and then moved into access_, so chain_ must be initialised
// first. Members are initialised in the order the class declares them, whatever the order written
// here.
ChainSelector::ChainSelector(std::shared_ptr<chain::ChainState> chain, rt::Duration period)
    : chain_(chain), access_(std::move(chain)), period_(period) {}

std::optional<NodeNotification> ChainSelector::take_stashed() {
    // Items that the accumulator search received but did not want come back in the order they
    // arrived, one for each call.
    if (stash_.empty()) return std::nullopt;
    NodeNotification item = std::move(stash_.front());
    stash_.pop_front();
    return item;
}

// Each tick looks after connections, then advances the phase: AwaitingPeers, FetchingHeaders,
// ComparingTips, Finished. It returns Continue until the phase is Finished or a send fails.
rt::Task<rt::LoopControl> ChainSelector::tick(NodeCore& node) {
    if (node.now() - node.last_connection > std::chrono::seconds(10)) {
        (void)node.maybe_open_connection(service_flags::NONE);
        node.last_connection = node.now();
    }
    if (node.now() - node.last_feeler > std::chrono::seconds(30)) node.open_feeler_connections();

    switch (state_.tag) {
        case Tag::ComparingTips:
            if (whole_seconds(node.now() - state_.last_pass) >= kHeadersRetrySeconds) {
                state_.last_pass = node.now();
                // Old pokes are judged before new ones go out; in the other order a peer could be
                // given up on for a poke it had no time to answer.
                count_unanswered_pokes(node);
                if (!poke_peers(node)) co_return rt::LoopControl::Stop;
                if (all_done(node)) (void)co_await finish(node);
            }
            break;
        case Tag::FetchingHeaders:
            // Asks again only when the tip has stood still for the retry time and no header
            // request is outstanding, so a slow answer does not pile up duplicate requests.
            if (whole_seconds(node.now() - node.last_tip_update) >= kHeadersRetrySeconds &&
                !node.inflight.contains(InflightRequests::headers()) &&
                !request_headers(node, chain_->get_best_block().second))
                co_return rt::LoopControl::Stop;
            break;
        case Tag::AwaitingPeers: {
            const std::size_t ready = node.connected_peers();
            // One ready peer is enough on regtest or when the user fixed the peers, since more may
            // never come. Otherwise the choice of chain waits for kPeersToSelect peers.
            const bool enough = (ready >= 1 && node.config.network == bitcoin::Network::Regtest) ||
                                (node.fixed_peers.empty() && ready >= kPeersToSelect) ||
                                (!node.fixed_peers.empty() && ready >= 1);
            if (enough) {
                (void)request_headers(node, chain_->get_best_block().second);
                // The phase moves on even if the request could not be sent: nothing is then in
                // flight, and the FetchingHeaders case tries again after the retry time.
                state_.tag = Tag::FetchingHeaders;
            }
            break;
        }
        case Tag::Finished: break;
    }
    // The phase is read again here because finish may have changed it during this same tick.
    if (state_.tag != Tag::Finished) {
        node.check_for_timeout();
        co_return rt::LoopControl::Continue;
    }
    // Reached only when Finished, whether or not finish reported an error, so block download
    // follows in either case.
    chain_->update_ibd(chain::IbdState{chain::IbdState::Tag::SyncingBlocks});
    (void)chain_->flush();
    co_return rt::LoopControl::Stop;
}

// Asks one peer for the headers after the given block and records the request under the single
// headers key, replacing any earlier entry there.
Result<void, WireError> ChainSelector::request_headers(NodeCore& node, const bitcoin::uint256& hash) {
    // The locator of `hash`'s own branch: walked through parents until it meets the main
    // chain, whose hashes by height are the same from there down.
    auto build = [&]() -> Result<std::vector<bitcoin::uint256>, chain::BlockchainError> {
        TVX_TRY(start, chain_->get_disk_block_header(hash));
        TVX_TRY(top, start.try_height());
        std::vector<std::uint32_t> heights;
        if (top > 0) {
            std::uint32_t current = top;
            std::uint32_t step = 1;
            for (;;) {
                // The first ten heights go down by one, then the step doubles. From 100 the list
                // is 100 to 91, then 90, 88, 84, 76, 60 and 28; the genesis hash is added
                // afterwards.
                const bool doubling = heights.size() > 9;
                heights.push_back(current);
                if (doubling) step *= 2;
                // Stops before the subtraction could reach zero or wrap around, which also keeps
                // genesis from being listed twice. A top of 1 gives just that height.
                if (step >= current) break;
                current -= step;
            }
        }
        std::vector<bitcoin::uint256> locator;
        chain::DiskBlockHeader at = start;
        std::uint32_t at_height = top;
        bool on_main = false;
        for (const std::uint32_t wanted : heights) {
            // Off the main chain a height does not identify a block, so the walk follows parent
            // hashes down to the wanted height, carrying its position over from one locator entry
            // to the next.
            while (!on_main && at_height > wanted) {
                TVX_TRY(parent, chain_->get_disk_block_header(at.header().prev_blockhash));
                at = parent;
                --at_height;
            }
            if (!on_main) {
                TVX_TRY(main_hash, chain_->get_block_hash(at_height));
                // Once the branch meets the main chain the flag stays set, and the remaining
                // entries are looked up by height without reading each header between them.
                on_main = main_hash == at.block_hash();
            }
            if (on_main) {
                TVX_TRY(main_hash, chain_->get_block_hash(wanted));
                locator.push_back(main_hash);
            } else {
                locator.push_back(at.block_hash());
            }
        }
        TVX_TRY(genesis, chain_->get_block_hash(0));
        locator.push_back(genesis);
        return locator;
    };
    auto locator = build();
    // A locator that could not be built does not stop the request; it goes out with an empty list
    // instead.
    TVX_TRY(peer, node.send_to_fast_peer(node_request::GetHeaders{locator ? std::move(*locator)
                                                                           : std::vector<bitcoin::uint256>{}},
                                         service_flags::NONE));
    // Recorded only after a successful send. The entry holds back the retry in tick until
    // handle_message or the time-out check removes it.
    node.inflight.insert_or_assign(InflightRequests::headers(), InflightEntry{peer, node.now()});
    return {};
}

// Sends every connected peer the same locator, including peers already done, which may have found
// new blocks since. Only peers not yet done gain an unanswered poke.
Result<void, WireError> ChainSelector::poke_peers(NodeCore& node) {
    const std::vector<bitcoin::uint256> locator = chain_->get_block_locator();
    for (const PeerId peer : node.peer_ids) {
        auto view = node.peers.find(peer);
        // An id listed in peer_ids may have no entry in peers; it is passed over and its count
        // left alone.
        if (view == node.peers.end()) continue;
        if (!view->second.channel.send(node_request::GetHeaders{locator})) return channel_closed();
        if (!done_peers_.contains(peer)) ++unanswered_[peer];
    }
    return {};
}

// Gives up on peers that stayed silent for kUnansweredPokes pokes by marking them done, without
// which one mute peer would hold up all_done for good.
void ChainSelector::count_unanswered_pokes(NodeCore& node) {
    for (const PeerId peer : std::vector<PeerId>(node.peer_ids)) {
        if (done_peers_.contains(peer) || unanswered_[peer] < kUnansweredPokes) continue;
        done_peers_.insert(peer);
        auto view = node.peers.find(peer);
        // A peer the user added by hand also counts as done, but keeps its connection.
        if (view != node.peers.end() && view->second.kind.kind != Kind::Manual)
            view->second.channel.send(node_request::Shutdown{});
    }
}

bool ChainSelector::all_done(const NodeCore& node) const {
    // Holds for an empty list as well; before_disconnection covers the loss of the last peer by
    // going back to AwaitingPeers.
    return std::all_of(node.peer_ids.begin(), node.peer_ids.end(),
                       [&](PeerId peer) { return done_peers_.contains(peer); });
}

void ChainSelector::before_disconnection(NodeCore& node) {
    // Only the phase is reset. What was learnt in tips_ and done_peers_ stays.
    if (node.peers.empty()) state_.tag = Tag::AwaitingPeers;
}

// A peer that joins during the comparison is asked at once, because all_done will now wait for it
// too. In earlier phases nothing is needed: the move to ComparingTips pokes all peers.
void ChainSelector::after_peer_ready(NodeCore& node, PeerId peer) {
    if (state_.tag != Tag::ComparingTips) return;
    if (std::find(node.peer_ids.begin(), node.peer_ids.end(), peer) == node.peer_ids.end()) return;
    if (node.send_to_peer(peer, node_request::GetHeaders{chain_->get_block_locator()})) ++unanswered_[peer];
}

rt::Task<void> ChainSelector::handle_message(NodeCore& node, node_notification::FromPeer message) {
    if (auto* headers = std::get_if<peer_message::Headers>(&message.message)) {
        // Frees the headers key whichever peer answered, before any branch below, since
        // handle_headers may record a new request under it.
        node.inflight.erase(InflightRequests::headers());
        // Any headers message, even an empty one, shows that the peer is responding, so its count
        // of silent pokes starts over.
        unanswered_[message.peer] = 0;
        if (headers->headers.empty()) {
            (void)co_await empty_headers_message(node, message.peer);
        } else if (all_known(headers->headers)) {
            // A peer on a lighter branch answers every locator with the same headers of its
            // branch: it has nothing more for us, as if it had sent none.
            tips_.insert_or_assign(message.peer, headers->headers.back().hash());
            (void)co_await empty_headers_message(node, message.peer);
        } else {
            (void)handle_headers(node, message.peer, headers->headers);
        }
    } else if (auto* block = std::get_if<peer_message::Block>(&message.message)) {
        (void)handle_block(node, message.peer, std::move(block->block));
    }
    co_return;
}

// One unknown header is enough to make the batch news. The caller has already ruled out an empty
// batch, for which this would be true.
bool ChainSelector::all_known(const std::vector<bitcoin::BlockHeader>& headers) const {
    // Headers known to be invalid still go to the chain, which refuses them (and so bans).
    return std::all_of(headers.begin(), headers.end(), [&](const bitcoin::BlockHeader& h) {
        const auto stored = chain_->get_disk_block_header(h.hash());
        return stored && stored->state() != chain::DiskBlockHeader::State::InvalidChain;
    });
}

// Feeds a batch to the chain and asks for the next one from its last header, so the download
// drives itself until a peer has nothing more. The batch must not be empty, as back() is read
// below.
Result<void, WireError> ChainSelector::handle_headers(NodeCore& node, PeerId peer,
                                                      const std::vector<bitcoin::BlockHeader>& headers) {
    for (const bitcoin::BlockHeader& header : headers) {
        auto accepted = chain_->accept_header(header);
        // Refusals that are not the sender's fault are passed over and the rest of the batch is
        // still tried.
        if (accepted || !sender_at_fault(accepted.error())) continue;
        if (auto view = node.peers.find(peer); view != node.peers.end())
            node.address_man.update_set_state(view->second.address.id,
                                              AddressState::banned(node.unix_now() + kBanSeconds));
        TVX_TRY_VOID(node.disconnect_and_ban(peer));
    }
    const bitcoin::uint256 last = headers.back().hash();
    tips_.insert_or_assign(peer, last);
    // Progress restarts the retry clock that tick reads while fetching headers.
    node.last_tip_update = node.now();
    return request_headers(node, last);
}

// The peer has nothing beyond our locator. While fetching, that ends the download and starts the
// comparison; while comparing, it settles this peer and finishes once all are settled. In the
// other phases it changes nothing.
rt::Task<Result<void, WireError>> ChainSelector::empty_headers_message(NodeCore& node, PeerId peer) {
    switch (state_.tag) {
        case Tag::FetchingHeaders: {
            // The poke comes before the change of phase, so a closed channel leaves the selector
            // still fetching.
            if (auto poked = poke_peers(node); !poked) co_return poked;
            // Starting last_pass now gives the peers just poked a full retry period before tick
            // counts their silence.
            state_ = {Tag::ComparingTips, node.now()};
            done_peers_.insert(peer);
            co_return Result<void, WireError>{};
        }
        case Tag::ComparingTips:
            done_peers_.insert(peer);
            if (all_done(node)) co_return co_await finish(node);
            co_return Result<void, WireError>{};
        default: co_return Result<void, WireError>{};
    }
}

// Ends the phase in one of three ways: marking the configured assumed state, comparing the peers'
// accumulators, or doing neither. The phase is Finished on return from each of them, errors
// included.
rt::Task<Result<void, WireError>> ChainSelector::finish(NodeCore& node) {
    if (const auto& assumed = node.config.assume_utreexo) {
        state_.tag = Tag::Finished;
        auto validated = node.validation_index();
        if (!validated) co_return fail(std::move(validated.error()));
        // Blocks validated up to or past the assumed height make the assumption needless: with
        // both at 800 nothing is marked.
        if (*validated >= assumed->height) co_return Result<void, WireError>{};
        auto marked = chain_->mark_chain_as_assumed(accumulator::Stump{assumed->roots, assumed->leaves},
                                                    assumed->block_hash);
        if (!marked) co_return fail(WireError(marked.error()));
        co_return Result<void, WireError>{};
    }
    const auto archive = node.peer_by_service.find(service_flags::UTREEXO_ARCHIVE);
    if (archive != node.peer_by_service.end() && node.config.compare_peer_accumulators) {
        // Without an agreed state the chain is left unmarked and block sync does the whole work.
        auto checked = co_await check_tips(node);
        // Set after the check as well, because disconnections during it can put the phase back to
        // AwaitingPeers.
        state_.tag = Tag::Finished;
        co_return checked;
    }
    state_.tag = Tag::Finished;
    co_return Result<void, WireError>{};
}

Result<void, WireError> ChainSelector::handle_block(NodeCore& node, PeerId peer, bitcoin::Block block) {
    const bitcoin::uint256 hash = block.hash();
    // The erase both clears the request and tells whether there was one. A block that neither we
    // nor a user asked for only raises the sender's ban score.
    const bool requested = node.inflight.erase(InflightRequests::blocks(hash)) > 0;
    const bool for_user = node.inflight_user_requests.contains(UserRequest{user_request::Block{hash}});
    if (!requested && !for_user) return node.increase_banscore(peer);
    auto checked = processor(node).enforce_block_structure_check(block, peer, !for_user);
    if (checked) {
        if (for_user) node.answer_user_block(hash, std::move(block));
        return {};
    }
    // Only a user's block is asked for again here, from a peer other than the one whose copy
    // failed.
    if (!for_user) return checked;
    auto asked = node.send_to_fast_peer_inner(node_request::GetBlock{{hash}, false}, service_flags::NETWORK,
                                              std::span(&peer, 1));
    if (!asked) {
        // With no other peer to ask, the user gets an empty answer now rather than waiting for one
        // that cannot come.
        node.answer_user_block(hash, std::nullopt);
        return checked;
    }
    node.inflight.insert_or_assign(InflightRequests::blocks(hash), InflightEntry{*asked, node.now()});
    // The entry exists, as for_user was read from this same map. Its peer and send time move to
    // the new request so that the wait is counted from there.
    auto& waiting = node.inflight_user_requests.at(UserRequest{user_request::Block{hash}});
    waiting.peer = *asked;
    waiting.sent = node.now();
    return {};
}

// The peer-accumulator mode.

rt::Task<std::optional<NodeNotification>> ChainSelector::next_item(NodeCore& node, rt::SteadyTime deadline) {
    // Returns the next notification, or nothing once the deadline passes or the channel closes;
    // callers cannot tell those two apart.
    for (;;) {
        // Items already queued are handed out first, even past the deadline, so an answer that
        // came in time is not lost to slow handling.
        if (auto ready = node.node_rx.try_receive()) co_return ready;
        const rt::SteadyTime now = node.now();
        if (now >= deadline) co_return std::nullopt;
        // The deadline is in node time but the channel waits by the steady clock, so the wait is
        // cut into slices of at most period_ and node time is read again after each. With 60 s
        // left and a period of 1 s, it sleeps 1 s at most.
        const rt::Duration slice = std::min<rt::Duration>(deadline - now, period_);
        auto got = co_await node.node_rx.receive_until(std::chrono::steady_clock::now() + slice);
        if (got.status == rt::RecvStatus::Item) co_return std::move(got.item);
        if (got.status == rt::RecvStatus::Closed) co_return std::nullopt;
    }
}

// Settles which chain and accumulator to start from. With no rival tip the agreed state at the
// best block is marked as assumed; otherwise each rival is tried against our branch.
rt::Task<Result<void, WireError>> ChainSelector::check_tips(NodeCore& node) {
    const auto [height, best] = chain_->get_best_block();
    const std::uint32_t validated = [&] {
        auto v = node.validation_index();
        if (!v) std::terminate();  // a loaded chain always has a validation index
        return *v;
    }();
    // When validation is within the margin of the tip, the remaining blocks are simply validated
    // and no peer is questioned.
    if (validated + kAccumulatorSearchMargin >= height) co_return Result<void, WireError>{};
    // Copied before the first suspension, and needed as a copy later too: judging one tip can
    // reorganise the chain while the loop runs over this list.
    const std::vector<bitcoin::uint256> others = chain_->best_chain().alternative_tips;
    auto acc = co_await find_accumulator_for_block(node, height, best);
    if (!acc) co_return fail(std::move(acc.error()));
    if (others.empty()) {
        state_.tag = Tag::Finished;
        auto marked = chain_->mark_chain_as_assumed(*acc, best);
        if (!marked) std::terminate();  // the best block is on the main chain by definition
        chain_->update_ibd(chain::IbdState{chain::IbdState::Tag::SyncingBlocks});
        co_return Result<void, WireError>{};
    }
    for (const bitcoin::uint256& tip : others)
        if (auto checked = co_await is_our_chain_invalid(node, tip); !checked) co_return checked;
    co_return Result<void, WireError>{};
}

// Tries the first block of our branch above the fork. With a fork at height 100 that is block 101,
// checked against the accumulator at 100. Success means the dispute was settled, whichever side
// won.
rt::Task<Result<void, WireError>> ChainSelector::is_our_chain_invalid(NodeCore& node, const bitcoin::uint256& tip) {
    using R = Result<void, WireError>;
    auto tip_header = chain_->get_disk_block_header(tip);
    if (!tip_header) co_return fail(WireError(tip_header.error()));
    auto fork = chain_->find_fork_point(tip_header->header());
    if (!fork) co_return fail(WireError(fork.error()));
    const auto fork_height = fork->try_height();
    if (!fork_height) co_return fail(WireError(fork_height.error()));
    // Our own branch's first block: the one the fork point's accumulator must prove.
    auto ours = node.block_hash_at(*fork_height + 1);
    if (!ours) co_return fail(std::move(ours.error()));

    const auto utreexo = node.peer_by_service.find(service_flags::UTREEXO);
    if (utreexo == node.peer_by_service.end() || utreexo->second.empty())
        co_return fail(WireError(WireError::Kind::NoPeersAvailable));
    // The empty check above keeps size() - 1 from wrapping around.
    const PeerId peer = utreexo->second[node.random.uniform(0, utreexo->second.size() - 1)];
    auto fetched = co_await get_block_and_proof(node, peer, *ours);
    if (!fetched) co_return fail(std::move(fetched.error()));
    auto acc = co_await find_accumulator_for_block(node, *fork_height, fork->block_hash());
    if (!acc) co_return fail(std::move(acc.error()));

    // Stays false when the spent outputs cannot be rebuilt from the leaf data, so that case counts
    // against our branch just as a failed check does.
    bool valid = false;
    if (auto spent = rebuild_spent_outputs(*fetched->block, fetched->leaf_data, access_); spent) {
        // The proof shows that the outputs being spent existed at the fork; the consensus check
        // then covers the rest of the block. Neither is enough alone, because the second does not
        // look at the accumulator.
        valid = static_cast<bool>(acc->verify(fetched->proof, spent->del_hashes)) &&
                static_cast<bool>(chain::Consensus::validate_block_no_acc(
                    chain_->chain_params(), *fetched->block, *fork_height + 1, spent->utxos, false,
                    [this](std::uint32_t h) { return chain_->get_mtp_by_height(h); }));
    }
    // Our block holds, so the peers that reported the rival tip are banned and the chain stays as
    // it is.
    if (valid) co_return ban_peers_on_tip(node, tip);
    // The best block must be read before the invalidation and the reorg below, which would change
    // what it names.
    if (auto banned = ban_peers_on_tip(node, chain_->get_best_block().second); !banned) co_return banned;
    // Invalidation goes by main-chain heights: it must come before the move to the other branch.
    if (auto invalid = chain_->invalidate_block(*ours); !invalid) co_return fail(WireError(invalid.error()));
    if (auto moved = chain_->reorg(tip_header->header()); !moved) co_return fail(WireError(moved.error()));
    co_return R{};
}

Result<void, WireError> ChainSelector::ban_peers_on_tip(NodeCore& node, const bitcoin::uint256& hash) {
    // Goes by the last tip each peer sent us. A peer that never sent headers has no entry and is
    // not touched.
    for (const auto& [peer, tip] : tips_) {
        if (tip != hash) continue;
        if (auto view = node.peers.find(peer); view != node.peers.end())
            node.address_man.update_set_state(view->second.address.id,
                                              AddressState::banned(node.unix_now() + kBanSeconds));
        TVX_TRY_VOID(node.disconnect_and_ban(peer));
    }
    return {};
}

// Fetches a block and then its proof from one peer, both under a single deadline. Everything else
// that arrives meanwhile is stashed for take_stashed, so no other peer's message is lost.
rt::Task<Result<ChainSelector::BlockAndProof, WireError>> ChainSelector::get_block_and_proof(
    NodeCore& node, PeerId peer, const bitcoin::uint256& hash) {
    using R = Result<BlockAndProof, WireError>;
    const auto misbehaving = [&]() -> R {
        TVX_TRY_VOID(node.disconnect_and_ban(peer));
        return fail(WireError(WireError::Kind::PeerMisbehaving));
    };
    if (auto sent = node.send_to_peer(peer, node_request::GetBlock{{hash}, false}); !sent)
        co_return fail(std::move(sent.error()));
    const rt::SteadyTime deadline = node.now() + kSelectorWait;
    std::shared_ptr<const bitcoin::Block> held;
    for (;;) {
        auto item = co_await next_item(node, deadline);
        if (!item) co_return fail(WireError(WireError::Kind::PeerTimeout));
        if (const auto* block = message_from<peer_message::Block>(*item, peer)) {
            // Any other block from this peer ends the exchange with a ban, even one it was asked
            // for earlier.
            if (block->block.hash() != hash) co_return misbehaving();
            if (auto checked = processor(node).enforce_block_structure_check(block->block, peer, true); !checked)
                co_return fail(std::move(checked.error()));
            // The message belongs to the item, which is gone after this round, so the block is
            // copied to outlive it.
            held = std::make_shared<const bitcoin::Block>(block->block);
            // The proof is asked for only once the block is in hand, which is why a proof that
            // comes before it is treated as misbehaviour below.
            if (auto asked = node.send_to_peer(peer, node_request::GetBlockProof{hash, {}, {}}); !asked)
                co_return fail(std::move(asked.error()));
            continue;
        }
        if (const auto* proof = message_from<peer_message::UtreexoProofMsg>(*item, peer)) {
            if (!held) co_return misbehaving();
            co_return BlockAndProof{held, accumulator::Proof{proof->proof.targets, proof->proof.hashes},
                                    proof->proof.leaf_data};
        }
        stash_.push_back(std::move(*item));
    }
}

// Puts the same question to both peers and collects their raw answers. Silence is not an error
// here: that peer's half stays empty, and missing_answer turns it into a verdict.
rt::Task<Result<ChainSelector::Answers, WireError>> ChainSelector::grab_both_peers_version(
    NodeCore& node, PeerId a, PeerId b, const bitcoin::uint256& hash, std::uint32_t height) {
    for (const PeerId peer : {a, b})
        if (auto sent = node.send_to_peer(peer, node_request::GetUtreexoState{hash, height}); !sent)
            co_return fail(std::move(sent.error()));
    Answers answers;
    bool from_a = false;
    bool from_b = false;
    const rt::SteadyTime deadline = node.now() + kSelectorWait;
    while (!(from_a && from_b)) {
        auto item = co_await next_item(node, deadline);
        if (!item) break;
        PeerId sender = 0;
        const auto* state = state_answer(*item, sender);
        // Only the first answer from each peer counts; a second one is stashed and cannot
        // overwrite it.
        if (state != nullptr && sender == a && !from_a) {
            answers.first = state->state;
            from_a = true;
        } else if (state != nullptr && sender == b && !from_b) {
            answers.second = state->state;
            from_b = true;
        } else {
            stash_.push_back(std::move(*item));
        }
    }
    co_return answers;
}

// Asks every archive peer for its state at one block, bans those whose answer does not parse, then
// settles differing answers in pairs. It succeeds only if exactly one distinct answer is left.
rt::Task<Result<accumulator::Stump, WireError>> ChainSelector::find_accumulator_for_block(
    NodeCore& node, std::uint32_t height, const bitcoin::uint256& hash) {
    using R = Result<accumulator::Stump, WireError>;
    std::map<PeerId, rt::SteadyTime> pending;
    for (const PeerId peer : node.peer_ids) {
        auto view = node.peers.find(peer);
        if (view == node.peers.end() || (view->second.services & service_flags::UTREEXO_ARCHIVE) == 0) continue;
        if (auto sent = node.send_to_peer(peer, node_request::GetUtreexoState{hash, height}); !sent)
            co_return fail(std::move(sent.error()));
        // Each peer has its own send time, so each gets the full waiting time.
        pending.emplace(peer, node.now());
    }
    if (pending.empty()) co_return fail(WireError(WireError::Kind::NoPeersAvailable));

    std::map<PeerId, Bytes> answers;
    while (!pending.empty()) {
        // Waking at the oldest request's deadline lets each silent peer be dropped in turn. With
        // requests sent at 0 s and 2 s, the second is still waited for 2 s after the first is
        // dropped.
        const rt::SteadyTime oldest =
            std::min_element(pending.begin(), pending.end(), [](const auto& x, const auto& y) {
                return x.second < y.second;
            })->second;
        auto item = co_await next_item(node, oldest + std::chrono::seconds(kStateRequestDropSeconds));
        if (item) {
            PeerId sender = 0;
            const auto* state = state_answer(*item, sender);
            // Erasing from pending accepts one answer for each peer asked; states from others, or
            // repeated ones, are stashed.
            if (state != nullptr && pending.erase(sender) > 0) answers.insert_or_assign(sender, state->state);
            else stash_.push_back(std::move(*item));
        }
        std::erase_if(pending, [&](const auto& p) {
            return whole_seconds(node.now() - p.second) >= kStateRequestDropSeconds;
        });
    }

    // An answer that does not even parse is false, and so is every answer of a banned peer.
    std::set<PeerId> banned;
    auto ban = [&](PeerId peer) -> Result<void, WireError> {
        banned.insert(peer);
        return node.disconnect_and_ban(peer);
    };
    for (const auto& [peer, bytes] : answers)
        if (!parse_acc(bytes)) {
            if (auto b = ban(peer); !b) co_return fail(std::move(b.error()));
        }
    std::set<Bytes> false_answers;
    std::vector<std::pair<PeerId, Bytes>> sorted;
    for (const auto& [peer, bytes] : answers)
        if (!banned.contains(peer)) sorted.emplace_back(peer, bytes);
    // Neighbours in order of peer id are compared. For answers X, X, Y the first pair is skipped
    // and the second is disputed; if the third peer lied, only X is left. Writing i + 1 keeps an
    // empty list from wrapping.
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
        const auto& [a, a_bytes] = sorted[i];
        const auto& [b, b_bytes] = sorted[i + 1];
        // Equal answers are not a dispute, and a known false answer needs no search.
        if (a_bytes == b_bytes || false_answers.contains(a_bytes) || false_answers.contains(b_bytes) ||
            banned.contains(a) || banned.contains(b))
            continue;
        auto verdict = co_await find_who_is_lying(node, a, b);
        if (!verdict) co_return fail(std::move(verdict.error()));
        Result<void, WireError> acted;
        switch (verdict->kind) {
            case Verdict::Liar:
                acted = ban(verdict->peer);
                // Other peers that gave the same false bytes are not banned, but their answer no
                // longer counts.
                false_answers.insert(verdict->peer == a ? a_bytes : b_bytes);
                break;
            case Verdict::BothLying:
                false_answers.insert(a_bytes);
                false_answers.insert(b_bytes);
                acted = ban(a);
                if (acted) acted = ban(b);
                break;
            // Silence during the search does not prove the earlier answer false, so only the peer
            // is dropped and the same bytes from another peer still count.
            case Verdict::NoAnswer: acted = ban(verdict->peer); break;
            case Verdict::NeitherAnswered:
                acted = ban(a);
                if (acted) acted = ban(b);
                break;
        }
        if (!acted) co_return fail(std::move(acted.error()));
    }
    std::set<Bytes> left;
    for (const auto& [peer, bytes] : sorted)
        if (!banned.contains(peer) && !false_answers.contains(bytes)) left.insert(bytes);
    // None left, or more than one, means there is no state to rely on.
    if (left.size() != 1) co_return fail(WireError(WireError::Kind::NoPeersAvailable));
    // This parse succeeds, since peers with unreadable answers were banned before the list was
    // built.
    co_return R(parse_acc(*left.begin()));
}

rt::Task<Result<ChainSelector::Answers, WireError>> ChainSelector::probe(NodeCore& node, PeerId a, PeerId b,
                                                                         std::uint32_t height) {
    auto hash = node.block_hash_at(height);
    if (!hash) co_return fail(std::move(hash.error()));
    co_return co_await grab_both_peers_version(node, a, b, *hash, height);
}

// Finds the last height m where the two peers agree, applies block m + 1 to the agreed state, and
// sees whose answer for m + 1 matches the result.
rt::Task<Result<LiarVerdict, WireError>> ChainSelector::find_who_is_lying(NodeCore& node, PeerId a, PeerId b) {
    using R = Result<LiarVerdict, WireError>;
    // Bisection between a height where the answers agree (or the bottom) and one where they
    // differ (the best block at first), kept within the heights of the best chain.
    std::uint32_t agreeing = 0;
    std::uint32_t differing = node.best_height();
    // The first probe is at the top, so peers that agree there end the search at once with
    // agreeing equal to differing.
    std::uint32_t x = differing;
    for (;;) {
        auto answers = co_await probe(node, a, b, x);
        if (!answers) co_return fail(std::move(answers.error()));
        if (auto verdict = missing_answer(*answers, a, b)) co_return R(*verdict);
        if (agree(*answers)) agreeing = x;
        else differing = x;
        // Between 0 and 1000 the next probe is 500; if they agree there, the range becomes 500 to
        // 1000 and the next is 750. A range shorter than kBisectUntil is left to the walk.
        if (differing <= agreeing || differing - agreeing < kBisectUntil) break;
        x = agreeing + (differing - agreeing) / 2;
    }
    // The walk: one height at a time up to the last height where they agree.
    std::uint32_t m = agreeing;
    if (differing > agreeing) {
        // With agreement at 740 and a difference at 745, this probes 741 to 744; a difference at
        // 743 leaves m at 742. If all agree, m is 744, just below the known difference.
        for (std::uint32_t h = agreeing + 1; h < differing; ++h) {
            auto answers = co_await probe(node, a, b, h);
            if (!answers) co_return fail(std::move(answers.error()));
            if (auto verdict = missing_answer(*answers, a, b)) co_return R(*verdict);
            if (!agree(*answers)) break;
            m = h;
        }
    } else {
        // They agree at the best block after all: there is nothing to tell apart.
        co_return R(LiarVerdict{Verdict::NeitherAnswered, 0});
    }

    // The loops keep no answers, so m is asked again. Since the peers agreed at this height, one
    // answer is enough to go on with.
    auto at_m = co_await probe(node, a, b, m);
    if (!at_m) co_return fail(std::move(at_m.error()));
    const std::optional<Bytes>& agreed = at_m->first ? at_m->first : at_m->second;
    if (!agreed) co_return R(LiarVerdict{Verdict::NeitherAnswered, 0});
    auto next = co_await probe(node, a, b, m + 1);
    if (!next) co_return fail(std::move(next.error()));
    if (auto verdict = missing_answer(*next, a, b)) co_return R(*verdict);

    auto start = parse_acc(*agreed);
    auto next_hash = node.block_hash_at(m + 1);
    if (!next_hash) co_return fail(std::move(next_hash.error()));
    auto fetched = co_await get_block_and_proof(node, a, *next_hash);
    if (!fetched) co_return fail(std::move(fetched.error()));
    // Stays empty if the agreed state, the spent outputs or the update fails. No answer can then
    // match, and the verdict is that both lied.
    std::optional<accumulator::Stump> expected;
    if (start) {
        auto spent = rebuild_spent_outputs(*fetched->block, fetched->leaf_data, access_);
        if (spent) {
            const chain::BlockHashAtHeight hash_at = [this](std::uint32_t h) -> std::optional<bitcoin::uint256> {
                auto r = chain_->get_block_hash(h);
                return r ? std::optional<bitcoin::uint256>(*r) : std::nullopt;
            };
            auto updated = chain::update_acc(*start, *fetched->block, m + 1, fetched->proof, spent->utxos, hash_at);
            if (updated) expected = std::move(*updated);
        }
    }
    const auto matches = [&](const std::optional<Bytes>& answer) {
        // Both answers are present, as missing_answer has just been checked for this probe. Parsed
        // states are compared, so an unreadable answer simply fails to match.
        auto parsed = parse_acc(*answer);
        return expected && parsed && *parsed == *expected;
    };
    // If a is wrong, b is checked as well, which tells one liar from two.
    if (!matches(next->first)) co_return R(LiarVerdict{matches(next->second) ? Verdict::Liar : Verdict::BothLying, a});
    // Here a matched, and the two were seen to differ at this height, so b is the liar without a
    // further check.
    co_return R(LiarVerdict{Verdict::Liar, b});
}

}  // namespace tarvenix::wire::node
