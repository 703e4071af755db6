// Peers put straight into a node's tables, for tests of the shared operations without
// connections: each has a request queue whose receiving side the test reads.
#pragma once

#include <optional>
#include <vector>

#include "engine_harness.hpp"

namespace tarvenix::wire::node::testing {

// Services of a full Utreexo peer as the address book keeps them.
inline constexpr std::uint64_t kPeerServices = 0x1 | 0x8 | 0x400 | 0x1000;

struct TestPeer {
    PeerId id = 0;
    std::size_t address_id = 0;
    rt::Receiver<NodeRequest> requests;

    std::vector<NodeRequest> drain() {
        std::vector<NodeRequest> out;
        while (auto r = requests.try_receive()) out.push_back(std::move(*r));
        return out;
    }
    template <class R>
    std::size_t count(const std::vector<NodeRequest>& seen) const {
        std::size_t n = 0;
        for (const auto& r : seen) n += std::holds_alternative<R>(r);
        return n;
    }
};

// An onion address: without a proxy the node never dials it, so no test reaches the network.
inline LocalAddress routable(std::uint32_t n, std::uint64_t services = kPeerServices) {
    LocalAddress a = loopback(8333, 5000 + n);
    std::array<std::uint8_t, 32> key{};
    key[0] = static_cast<std::uint8_t>(n);
    key[1] = static_cast<std::uint8_t>(n >> 8);
    key[31] = 0x5a;
    a.address.address = AddrV2::tor_v3(key);
    a.services = services;
    a.state = AddressState::tried(1);
    return a;
}

// A peer registered as a connection attempt, then (unless `ready` is false) through its
// handshake; the requests the handshake sent are drained.
inline TestPeer add_peer(NodeCore& node, PeerConnectionKind kind, std::uint64_t services = kPeerServices,
                         std::optional<double> latency = 50.0, bool ready = true) {
    auto [tx, rx] = rt::unbounded_queue<NodeRequest>();
    const PeerId id = node.next_peer_id++;
    const LocalAddress address = routable(id, services);
    node.address_man.push_addresses(std::span(&address, 1));
    node.peers.insert_or_assign(id, LocalPeerView(std::move(tx), address, kind, node.now()));
    node.inflight.insert_or_assign(InflightRequests::connect(id), InflightEntry{id, node.now()});
    TestPeer peer{id, address.id, std::move(rx)};
    if (ready) {
        peer_message::PeerReady r{.address_id = address.id,
                                  .kind = kind,
                                  .user_agent = "/test:1/",
                                  .services = services,
                                  .clock_offset = 0,
                                  .version = 70016,
                                  .height = 5,
                                  .peer_id = id,
                                  .transport = TransportProtocol::V2};
        EXPECT_TRUE(node.handle_peer_ready(id, r));
        if (latency) node.peers.at(id).latency.add(*latency);
    }
    peer.drain();
    return peer;
}

}  // namespace tarvenix::wire::node::testing
