// The chain selection phase: the header chain from a fast peer, then every ready peer asked
// for headers beyond the local best until each has nothing more, so that the node ends on
// the best chain its peers know. It may then take the chain as valid up to an assumed
// accumulator, configured or agreed on by archive peers, whose false reports it hunts down.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "accumulator/stump.hpp"
#include "chain/pruned_utreexo/chain_state.hpp"
#include "wire/p2p_wire/node/block_processing.hpp"
#include "wire/p2p_wire/node/mod.hpp"

namespace tarvenix::wire::node {

inline constexpr std::int64_t kHeadersRetrySeconds = 61;
inline constexpr std::chrono::seconds kSelectorWait{60};
inline constexpr std::int64_t kStateRequestDropSeconds = 61;
inline constexpr std::uint32_t kAccumulatorSearchMargin = 100;
inline constexpr std::uint32_t kBisectUntil = 5;
inline constexpr std::size_t kPeersToSelect = 10;
// Passes of headers requests a ready peer may leave unanswered before it counts as done.
inline constexpr unsigned kUnansweredPokes = 2;

// An accumulator-state answer: leaf count, then one root per set bit of it. All-zero root
// bytes stand for a tree whose leaves were all deleted.
Result<accumulator::Stump, WireError> parse_acc(std::span<const std::uint8_t> bytes);

struct ChainSelectorState {
    enum class Tag : std::uint8_t { AwaitingPeers = 0, FetchingHeaders = 1, ComparingTips = 2, Finished = 3 };
    Tag tag = Tag::AwaitingPeers;
    rt::SteadyTime last_pass{};  // ComparingTips only
};

// Who gave a false accumulator state, as the search between two peers found.
struct LiarVerdict {
    enum class Kind : std::uint8_t { Liar, BothLying, NoAnswer, NeitherAnswered };
    Kind kind = Kind::NeitherAnswered;
    PeerId peer = 0;  // Liar, NoAnswer
    friend bool operator==(const LiarVerdict&, const LiarVerdict&) = default;
};

class ChainSelector {
public:
    static constexpr ContextKind kKind = ContextKind::ChainSelector;
    using Answers = std::pair<std::optional<Bytes>, std::optional<Bytes>>;
    struct BlockAndProof {
        std::shared_ptr<const bitcoin::Block> block;
        accumulator::Proof proof;
        std::vector<chain::CompactLeafData> leaf_data;
    };

    // `period` is the tick and the slice in which the nested waits watch the clock.
    ChainSelector(std::shared_ptr<chain::ChainState> chain, rt::Duration period = std::chrono::seconds(1));

    rt::Duration tick_period() const { return period_; }
    rt::Task<rt::LoopControl> tick(NodeCore& node);
    rt::Task<void> handle_message(NodeCore& node, node_notification::FromPeer message);
    // Hooks around the shared handling of handshakes and departures.
    void before_disconnection(NodeCore& node);
    void after_peer_ready(NodeCore& node, PeerId peer);
    // Queue items the nested waits put aside, for the phase loop to handle afterwards.
    std::optional<NodeNotification> take_stashed();

    const ChainSelectorState& state() const { return state_; }
    const std::set<PeerId>& done_peers() const { return done_peers_; }

    Result<void, WireError> request_headers(NodeCore& node, const bitcoin::uint256& hash);
    Result<void, WireError> poke_peers(NodeCore& node);

    // The peer-accumulator mode.
    rt::Task<Result<void, WireError>> check_tips(NodeCore& node);
    rt::Task<Result<void, WireError>> is_our_chain_invalid(NodeCore& node, const bitcoin::uint256& tip);
    Result<void, WireError> ban_peers_on_tip(NodeCore& node, const bitcoin::uint256& hash);
    rt::Task<Result<accumulator::Stump, WireError>> find_accumulator_for_block(NodeCore& node, std::uint32_t height,
                                                                              const bitcoin::uint256& hash);
    rt::Task<Result<LiarVerdict, WireError>> find_who_is_lying(NodeCore& node, PeerId a, PeerId b);
    rt::Task<Result<Answers, WireError>> grab_both_peers_version(NodeCore& node, PeerId a, PeerId b,
                                                                 const bitcoin::uint256& hash, std::uint32_t height);
    rt::Task<Result<BlockAndProof, WireError>> get_block_and_proof(NodeCore& node, PeerId peer,
                                                                   const bitcoin::uint256& hash);

private:
    Result<void, WireError> handle_headers(NodeCore& node, PeerId peer, const std::vector<bitcoin::BlockHeader>& headers);
    // Whether every header is stored already, none as invalid: the batch tells nothing new.
    bool all_known(const std::vector<bitcoin::BlockHeader>& headers) const;
    rt::Task<Result<void, WireError>> empty_headers_message(NodeCore& node, PeerId peer);
    rt::Task<Result<void, WireError>> finish(NodeCore& node);
    Result<void, WireError> handle_block(NodeCore& node, PeerId peer, bitcoin::Block block);
    void count_unanswered_pokes(NodeCore& node);
    bool all_done(const NodeCore& node) const;
    // One queue item within `deadline`, watching the clock in slices of the tick period;
    // nullopt at the deadline.
    rt::Task<std::optional<NodeNotification>> next_item(NodeCore& node, rt::SteadyTime deadline);
    rt::Task<Result<Answers, WireError>> probe(NodeCore& node, PeerId a, PeerId b, std::uint32_t height);
    BlockProcessor processor(NodeCore& node) { return BlockProcessor(node, access_); }

    std::shared_ptr<chain::ChainState> chain_;
    ChainAccessOf<chain::ChainState> access_;
    rt::Duration period_;
    std::set<PeerId> done_peers_;
    std::unordered_map<PeerId, bitcoin::uint256> tips_;
    ChainSelectorState state_;
    // Passes of headers requests each ready peer has left unanswered.
    std::unordered_map<PeerId, unsigned> unanswered_;
    std::deque<NodeNotification> stash_;
};

}  // namespace tarvenix::wire::node
