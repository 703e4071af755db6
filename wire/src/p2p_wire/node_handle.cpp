/*
 * Turns node operations into awaitable calls: a typed method builds a UserRequest, ask posts it
 * through send_request, and the matching reply is unpacked for the caller. The answer comes back
 * through a oneshot channel made for that one request. When the node drops the sending end unused,
 * the wait ends empty and the caller gets RecvError.
 */
#include "wire/p2p_wire/node_handle.hpp"

#include <exception>

namespace tarvenix::wire {

// RecvError covers a closed node queue, a request the node declined, no suitable peer, a lost peer
// and a request that timed out. The handle must live until the request has been posted.
rt::Task<Result<NodeResponse, RecvError>> NodeHandle::send_request(UserRequest request) const {
    auto [reply, answer] = rt::oneshot<NodeResponse>();
    // A closed queue drops the notification and its reply sender, which the wait below sees.
    node_.send(node_notification::FromUser{std::move(request), std::move(reply)});
    std::optional<NodeResponse> response = co_await answer.receive();
    if (!response) co_return fail(RecvError{});
    co_return std::move(*response);
}

// R names the expected reply and project picks the value out of it. Both parameters are taken by
// value, so they live in the coroutine frame across the wait.
template <class R, class F>
auto NodeHandle::ask(UserRequest request, F project) const
    -> rt::Task<Result<std::invoke_result_t<F, R&&>, RecvError>> {
    auto response = co_await send_request(std::move(request));
    if (!response) co_return fail(response.error());
    R* reply = std::get_if<R>(&*response);
    // The node answers every request with the reply of its own kind.
    if (reply == nullptr) std::terminate();
    co_return project(std::move(*reply));
}

rt::Task<Result<std::optional<bitcoin::Block>, RecvError>> NodeHandle::get_block(const bitcoin::uint256& hash) const {
    // The hash is copied into the request before the task is returned. The lambda's return type is
    // deduced without a reference, so the block is moved out and does not refer to the dying
    // reply.
    return ask<node_response::Block>(user_request::Block{hash}, [](auto r) { return std::move(r.block); });
}

// The outer result fails when no reply came; the inner one carries the pool's verdict.
rt::Task<Result<Result<bitcoin::uint256, domain::MempoolError>, RecvError>> NodeHandle::broadcast_transaction(
    bitcoin::Transaction tx) const {
    return ask<node_response::BroadcastTransaction>(user_request::BroadcastTransaction{std::move(tx)},
                                                    [](auto r) { return std::move(r.result); });
}

rt::Task<Result<std::vector<PeerInfo>, RecvError>> NodeHandle::get_peer_info() const {
    return ask<node_response::GetPeerInfo>(user_request::GetPeerInfo{}, [](auto r) { return std::move(r.peers); });
}

rt::Task<Result<std::size_t, RecvError>> NodeHandle::get_connection_count() const {
    return ask<node_response::ConnectionCount>(user_request::ConnectionCount{}, [](auto r) { return r.count; });
}

rt::Task<Result<bool, RecvError>> NodeHandle::ping() const {
    return ask<node_response::Ping>(user_request::Ping{}, [](auto r) { return r.ok; });
}

rt::Task<Result<bool, RecvError>> NodeHandle::add_peer(BitcoinSocketAddr address, bool v2_only) const {
    return ask<node_response::Add>(user_request::Add{std::move(address), v2_only}, [](auto r) { return r.ok; });
}

rt::Task<Result<bool, RecvError>> NodeHandle::remove_peer(BitcoinSocketAddr address) const {
    return ask<node_response::Remove>(user_request::Remove{std::move(address)}, [](auto r) { return r.ok; });
}

}  // namespace tarvenix::wire
