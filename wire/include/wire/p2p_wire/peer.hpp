// One connected peer: the reader task (`MessageActor`), which only reads and deframes, and
// the peer task (`Peer`), which owns the writing half, runs the version handshake, answers
// the peer on its own, enforces the connection's limits, turns the node's requests into
// messages and reports what the peer sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "domain/mempool.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/random.hpp"
#include "rt/time.hpp"
#include "wire/p2p_wire/address_man.hpp"
#include "wire/p2p_wire/block_proof.hpp"
#include "wire/p2p_wire/error.hpp"
#include "wire/p2p_wire/node_request.hpp"
#include "wire/p2p_wire/transport.hpp"

namespace tarvenix::wire {

using PeerId = std::uint32_t;

// Own services in "version": WITNESS, P2P_V2 and UTREEXO.
inline constexpr std::uint64_t kOwnServices = 0x1808;

namespace peer_message {
struct NewBlock {
    bitcoin::uint256 hash;
};
struct Block {
    bitcoin::Block block;
};
struct Headers {
    std::vector<bitcoin::BlockHeader> headers;
};
struct Addr {
    std::vector<AddrV2Entry> entries;
};
struct PeerReady {
    std::size_t address_id = 0;
    PeerConnectionKind kind;
    std::string user_agent;
    std::uint64_t services = 0;
    std::int64_t clock_offset = 0;
    std::uint32_t version = 0;
    std::uint32_t height = 0;  // the absolute value of their start height
    PeerId peer_id = 0;
    TransportProtocol transport = TransportProtocol::V2;
};
struct Disconnected {
    std::size_t address_id = 0;
};
struct NotFound {
    Inventory item;
};
struct Transaction {
    bitcoin::Transaction tx;
};
struct UtreexoState {
    Bytes state;
};
struct BlockFilter {
    bitcoin::uint256 block_hash;
    Bytes filter;
};
struct UtreexoProofMsg {
    UtreexoProof proof;
};
struct FilterHeaders {
    CFHeaders headers;
};
}  // namespace peer_message

// Numbered 0 to 11 in this order.
using PeerMessages =
    std::variant<peer_message::NewBlock, peer_message::Block, peer_message::Headers, peer_message::Addr,
                 peer_message::PeerReady, peer_message::Disconnected, peer_message::NotFound,
                 peer_message::Transaction, peer_message::UtreexoState, peer_message::BlockFilter,
                 peer_message::UtreexoProofMsg, peer_message::FilterHeaders>;

// What a peer task reports, with the monotonic time the message was read.
struct PeerNotification {
    PeerId peer_id = 0;
    PeerMessages message;
    rt::SteadyTime time;
};
// Puts a report on the node's inbound queue; false once the node is gone (ignored).
using NodeSink = std::function<bool(PeerNotification)>;

// A message read by the reader task, with its receive time, or the error that stopped it.
struct ReaderMessage {
    std::variant<NetworkMessage, PeerError> value;
    rt::SteadyTime time;
};

// Reader items in flight towards the peer task; a full queue stops reading the socket.
inline constexpr std::size_t kReaderQueueCapacity = 16;

class MessageActor {
public:
    MessageActor(ReadTransport reader, rt::BoundedSender<ReaderMessage> to_peer, const rt::Clock& clock)
        : reader_(std::move(reader)), to_peer_(std::move(to_peer)), clock_(&clock) {}
    // The reader task's body: reads until the socket fails or the peer task is gone.
    rt::Task<void> run();

private:
    ReadTransport reader_;
    rt::BoundedSender<ReaderMessage> to_peer_;
    const rt::Clock* clock_;
};

std::pair<MessageActor, rt::Receiver<ReaderMessage>> create_actors(ReadTransport reader, const rt::Clock& clock);

// The reader task raced against its stop signal: whichever ends first ends the task.
rt::Task<void> run_reader(MessageActor actor, rt::OneshotReceiver<bool> stop);

// Time limits and periods; tests shorten them.
struct PeerTimings {
    std::chrono::steady_clock::duration tick = std::chrono::seconds(2);
    std::chrono::steady_clock::duration ping_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration idle_before_ping = std::chrono::seconds(60);
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
};

struct PeerConfig {
    PeerId peer_id = 0;
    LocalAddress address;
    PeerConnectionKind kind;
    std::string user_agent;
    std::uint32_t own_height = 0;
    TransportProtocol transport = TransportProtocol::V2;
    PeerTimings timings;
};

struct PeerChannels {
    domain::SharedMempool mempool;
    NodeSink node;
    rt::Receiver<NodeRequest> requests;
    rt::Receiver<ReaderMessage> reader;
    rt::OneshotSender<bool> reader_stop;
};

// Builds the peer task and returns its body; the caller spawns it on a strand of its own.
// The clock must outlive the task.
rt::Task<void> create_peer(PeerConfig config, PeerChannels channels, WriteTransport writer, const rt::Clock& clock,
                           std::uint64_t seed);
// The same body, returning why the task ended (success after a Shutdown request).
rt::Task<Result<void, PeerError>> run_peer(PeerConfig config, PeerChannels channels, WriteTransport writer,
                                           const rt::Clock& clock, std::uint64_t seed);

}  // namespace tarvenix::wire
