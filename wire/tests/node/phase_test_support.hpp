// Driving one phase's own operations on a node that is not running: each coroutine runs on
// the harness's runtime while the test thread waits for it.
#pragma once

#include <future>
#include <memory>

#include "bridge/chain.hpp"
#include "node_test_support.hpp"

namespace tarvenix::wire::node::testing {

template <class Ctx>
rt::Task<bool> handled(Ctx* ctx, NodeCore* node, node_notification::FromPeer message) {
    co_await ctx->handle_message(*node, std::move(message));
    co_return true;
}

// Hands `message` from `peer` to the phase, as the loop does after the shared handling.
template <ContextKind K, class Ctx>
void deliver(EngineHarness<K>& h, Ctx& ctx, PeerId peer, PeerMessages message) {
    EXPECT_TRUE(h.call(handled(&ctx, &h.core(), node_notification::FromPeer{peer, std::move(message), h.clock.now()})));
}

template <ContextKind K, class Ctx>
rt::LoopControl tick(EngineHarness<K>& h, Ctx& ctx) {
    return h.call(ctx.tick(h.core()));
}

// The blocks a peer was asked for since its queue was last drained, in request order.
inline std::vector<bitcoin::uint256> asked(TestPeer& p) {
    std::vector<bitcoin::uint256> hashes;
    for (const NodeRequest& r : p.drain())
        if (const auto* get = std::get_if<node_request::GetBlock>(&r)) {
            EXPECT_FALSE(get->plain) << "blocks are asked for with their witnesses";
            hashes.insert(hashes.end(), get->hashes.begin(), get->hashes.end());
        }
    return hashes;
}

// Headers of `chain` from height `from` to `to`, accepted by the harness's chain state.
template <ContextKind K>
void accept_headers(EngineHarness<K>& h, const bridge::Chain& chain, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t height = from; height <= to; ++height)
        ASSERT_TRUE(h.chain_state->accept_header(chain.at(height).block.header));
}

}  // namespace tarvenix::wire::node::testing
