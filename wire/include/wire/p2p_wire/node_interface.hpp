// What the node task and its users exchange: the node's configuration, the requests a
// `NodeHandle` posts and the replies it waits for, the peer listing, and the one item type
// of the node's inbound queue.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "accumulator/node_hash.hpp"
#include "accumulator/proof.hpp"
#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/network.hpp"
#include "bitcoin/transaction.hpp"
#include "chain/pruned_utreexo/chainparams.hpp"
#include "chain/pruned_utreexo/error.hpp"
#include "domain/mempool.hpp"
#include "rt/oneshot.hpp"
#include "rt/time.hpp"
#include "wire/p2p_wire/address_man.hpp"
#include "wire/p2p_wire/bitcoin_socket_addr.hpp"
#include "wire/p2p_wire/node_request.hpp"
#include "wire/p2p_wire/peer.hpp"
#include "wire/p2p_wire/transport.hpp"

namespace tarvenix::wire {

// The node's configuration, kept for the node's whole life.
struct UtreexoNodeConfig {
    std::vector<std::string> connect;  // when not empty, the only peers dialled
    std::string datadir = ".tarvenix-node";
    std::string user_agent = "tarvenix:0.6.0";
    std::optional<chain::AssumeUtreexoValue> assume_utreexo;
    std::optional<std::int32_t> filter_start_height;  // negative: counted back from the tip
    std::optional<BitcoinSocketAddr> proxy;           // SOCKS5 proxy for every connection
    std::uint32_t max_banscore = 100;
    bool compare_peer_accumulators = false;
    bool cfilters = false;
    bool backfill = false;
    bool allow_v1_fallback = true;
    bool disable_dns_seeds = false;
    bitcoin::Network network = bitcoin::Network::Bitcoin;
};

// Numbered 0 to 2.
enum class PeerStatus : std::uint8_t { Awaiting = 0, Ready = 1, Banned = 2 };

// One ready peer as the peer listing shows it.
struct PeerInfo {
    std::uint32_t id = 0;
    BitcoinSocketAddr address;
    std::string services;  // 16 zero-padded lowercase hexadecimal digits
    std::vector<std::string> services_names;
    bool relay_transactions = false;
    std::uint32_t version = 0;
    std::string user_agent;
    bool inbound = false;
    bool bip152_hb_to = false;
    bool bip152_hb_from = false;
    std::uint32_t initial_height = 0;
    std::int64_t time_offset = 0;
    PeerConnectionKind kind;
    PeerStatus state = PeerStatus::Awaiting;
    std::vector<std::string> permissions;
    TransportProtocol transport_protocol = TransportProtocol::V2;
};

namespace user_request {
struct NodeConfig {
    friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};
struct Block {
    bitcoin::uint256 hash;
    friend bool operator==(const Block&, const Block&) = default;
};
struct UtreexoProof {
    bitcoin::uint256 hash;
    friend bool operator==(const UtreexoProof&, const UtreexoProof&) = default;
};
struct GetTransaction {
    bitcoin::uint256 txid;
    friend bool operator==(const GetTransaction&, const GetTransaction&) = default;
};
struct GetPeerInfo {
    friend bool operator==(const GetPeerInfo&, const GetPeerInfo&) = default;
};
struct ConnectionCount {
    friend bool operator==(const ConnectionCount&, const ConnectionCount&) = default;
};
struct Add {
    BitcoinSocketAddr address;
    bool v2_only = false;
    friend bool operator==(const Add&, const Add&) = default;
};
struct Remove {
    BitcoinSocketAddr address;
    friend bool operator==(const Remove&, const Remove&) = default;
};
struct Onetry {
    BitcoinSocketAddr address;
    bool v2_only = false;
    friend bool operator==(const Onetry&, const Onetry&) = default;
};
struct Disconnect {
    BitcoinSocketAddr address;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct BroadcastTransaction {
    bitcoin::Transaction tx;
    friend bool operator==(const BroadcastTransaction&, const BroadcastTransaction&) = default;
};
struct AddrManInfo {
    friend bool operator==(const AddrManInfo&, const AddrManInfo&) = default;
};
struct FilterHeaders {
    bitcoin::uint256 stop_hash;
    std::uint32_t start_height = 0;
    friend bool operator==(const FilterHeaders&, const FilterHeaders&) = default;
};
}  // namespace user_request

// Numbered 0 to 13 in this order. Values: copied, compared and hashed (kind and payload).
using UserRequest =
    std::variant<user_request::NodeConfig, user_request::Block, user_request::UtreexoProof,
                 user_request::GetTransaction, user_request::GetPeerInfo, user_request::ConnectionCount,
                 user_request::Add, user_request::Remove, user_request::Onetry, user_request::Disconnect,
                 user_request::Ping, user_request::BroadcastTransaction, user_request::AddrManInfo,
                 user_request::FilterHeaders>;

struct UserRequestHash {
    std::size_t operator()(const UserRequest& request) const noexcept;
};

namespace node_response {
struct NodeConfig {
    UtreexoNodeConfig config;
};
struct Block {
    std::optional<bitcoin::Block> block;  // absent: the peer does not have it
};
struct UtreexoProof {
    std::optional<accumulator::Proof> proof;
};
struct GetTransaction {
    std::optional<bitcoin::Transaction> tx;
};
struct GetPeerInfo {
    std::vector<PeerInfo> peers;
};
struct ConnectionCount {
    std::size_t count = 0;
};
struct Add {
    bool ok = false;
};
struct Remove {
    bool ok = false;
};
struct Disconnect {
    bool ok = false;
};
struct Onetry {
    bool ok = false;
};
struct Ping {
    bool ok = false;
};
struct BroadcastTransaction {
    Result<bitcoin::uint256, domain::MempoolError> result;
};
struct AddrManInfo {
    std::array<ConnectionCounts, 5> counts;  // per ReachableNetwork, in its order
};
struct FilterHeaders {
    std::vector<bitcoin::uint256> filter_hashes;
};
}  // namespace node_response

// Numbered 0 to 13: the order of UserRequest, with Disconnect before Onetry.
using NodeResponse =
    std::variant<node_response::NodeConfig, node_response::Block, node_response::UtreexoProof,
                 node_response::GetTransaction, node_response::GetPeerInfo, node_response::ConnectionCount,
                 node_response::Add, node_response::Remove, node_response::Disconnect, node_response::Onetry,
                 node_response::Ping, node_response::BroadcastTransaction, node_response::AddrManInfo,
                 node_response::FilterHeaders>;

using ResponseSender = rt::OneshotSender<NodeResponse>;

// What one block checked without proofs adds to the SwiftSync state: one leaf-list entry per
// output that takes a position or is one of the two historical coinbases' (a leaf hash for an
// output the hints keep, Empty otherwise), its created-minus-spent aggregate words, and the
// value of what it keeps unspent or burns.
struct SwiftSyncContribution {
    std::vector<accumulator::BitcoinNodeHash> leaves;
    std::array<std::uint64_t, 2> aggregate{};  // each word modulo 2^64
    std::uint64_t value_sum = 0;               // saturating

    friend bool operator==(const SwiftSyncContribution&, const SwiftSyncContribution&) = default;
};

namespace node_notification {
// The outcome of one SwiftSync block check.
struct SwiftSyncResult {
    Result<SwiftSyncContribution, chain::BlockchainError> result;
    bitcoin::uint256 block_hash;
    std::uint32_t height = 0;
};
struct DnsSeedAddresses {
    std::vector<LocalAddress> addresses;
};
struct FromPeer {
    PeerId peer = 0;
    PeerMessages message;
    rt::SteadyTime time;
};
struct FromUser {
    UserRequest request;
    ResponseSender reply;
};
// Carries nothing: it only wakes a phase waiting on its queue, once the kill signal is set or
// SwiftSync's accumulator builder has finished.
struct Wake {};
}  // namespace node_notification

// The only item type of the node's inbound queue (unbounded, many senders, one reader).
using NodeNotification =
    std::variant<node_notification::SwiftSyncResult, node_notification::DnsSeedAddresses, node_notification::FromPeer,
                 node_notification::FromUser, node_notification::Wake>;

using NodeSender = rt::Sender<NodeNotification>;

}  // namespace tarvenix::wire
