// The one way other services reach the network, the peers and the mempool: a cheap,
// cloneable sender of the node's inbound queue. Each call posts one request with its own
// reply channel and waits, without a time limit, for the node's answer.
#pragma once

#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "wire/p2p_wire/node_interface.hpp"

namespace tarvenix::wire {

// The node did not answer: its task has ended, it was overloaded, no peer could be asked, or
// the peer asked never answered.
struct RecvError {
    std::string_view to_string() const { return "channel closed"; }
    friend bool operator==(const RecvError&, const RecvError&) = default;
};

class NodeHandle {
public:
    explicit NodeHandle(NodeSender node) : node_(std::move(node)) {}

    // Posts `request` and waits for its reply; fails at once once the node task has ended.
    rt::Task<Result<NodeResponse, RecvError>> send_request(UserRequest request) const;

    // Chain methods.
    // The block from a fast peer; absent when that peer does not have it.
    rt::Task<Result<std::optional<bitcoin::Block>, RecvError>> get_block(const bitcoin::uint256& hash) const;

    // Mempool methods.
    // Adds `tx` to the mempool and announces it to the ready full-relay and manual peers.
    rt::Task<Result<Result<bitcoin::uint256, domain::MempoolError>, RecvError>> broadcast_transaction(
        bitcoin::Transaction tx) const;

    // Network methods.
    // The ready peers, in the order their handshakes completed.
    rt::Task<Result<std::vector<PeerInfo>, RecvError>> get_peer_info() const;
    // Ready peers of the full-relay, block-relay and manual kinds.
    rt::Task<Result<std::size_t, RecvError>> get_connection_count() const;
    // Pings every ready peer; true.
    rt::Task<Result<bool, RecvError>> ping() const;
    // Adds a peer the node keeps connected to; false when it was already added or could not be dialled.
    rt::Task<Result<bool, RecvError>> add_peer(BitcoinSocketAddr address, bool v2_only) const;
    // Forgets an added peer (an open connection stays); false when it was not added.
    rt::Task<Result<bool, RecvError>> remove_peer(BitcoinSocketAddr address) const;

private:
    // `project` of the reply of kind R; another kind breaks the node's contract and ends the process.
    template <class R, class F>
    auto ask(UserRequest request, F project) const -> rt::Task<Result<std::invoke_result_t<F, R&&>, RecvError>>;

    NodeSender node_;
};

}  // namespace tarvenix::wire
