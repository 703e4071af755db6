// What the node engine asks of one peer task, and why a connection the node opened exists.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "bitcoin/uint256.hpp"
#include "wire/p2p_wire/block_proof.hpp"
#include "wire/p2p_wire/network_message.hpp"

namespace tarvenix::wire {

namespace node_request {
// One request can name several blocks. Equality covers `plain` too, so asking for the same hashes
// with and without witness data gives two unequal requests.
struct GetBlock {
    std::vector<bitcoin::uint256> hashes;
    bool plain = false;  // true: blocks without witness data
    friend bool operator==(const GetBlock&, const GetBlock&) = default;
};
struct GetHeaders {
    std::vector<bitcoin::uint256> locator;
    friend bool operator==(const GetHeaders&, const GetHeaders&) = default;
};
struct GetAddresses {
    friend bool operator==(const GetAddresses&, const GetAddresses&) = default;
};
// Ends the peer task: `run_peer` then returns success, where other endings return a `PeerError`.
struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
// Carries only the id, unlike `user_request::BroadcastTransaction`, which holds the whole
// transaction.
struct BroadcastTransaction {
    bitcoin::uint256 txid;
    friend bool operator==(const BroadcastTransaction&, const BroadcastTransaction&) = default;
};
struct GetTransaction {
    bitcoin::uint256 txid;
    friend bool operator==(const GetTransaction&, const GetTransaction&) = default;
};
struct SendAddresses {
    std::vector<AddrV2Entry> entries;
    friend bool operator==(const SendAddresses&, const SendAddresses&) = default;
};
struct GetUtreexoState {
    bitcoin::uint256 block_hash;
    std::uint32_t height = 0;
    friend bool operator==(const GetUtreexoState&, const GetUtreexoState&) = default;
};
// A range with its start given by height and its end by hash, which also fixes the branch the
// heights refer to. Each `peer_message::BlockFilter` that comes back holds the filter of a single
// block.
struct GetFilter {
    bitcoin::uint256 stop_hash;
    std::uint32_t start_height = 0;
    friend bool operator==(const GetFilter&, const GetFilter&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
// Both bitmaps have the same type, so swapping them in an aggregate initializer still compiles;
// keep the declared order.
struct GetBlockProof {
    bitcoin::uint256 block_hash;
    Bitmap first;
    Bitmap second;
    friend bool operator==(const GetBlockProof&, const GetBlockProof&) = default;
};
// Same fields as `GetFilter`; only the variant alternative tells the two requests apart.
struct GetFilterHeaders {
    bitcoin::uint256 stop_hash;
    std::uint32_t start_height = 0;
    friend bool operator==(const GetFilterHeaders&, const GetFilterHeaders&) = default;
};
}  // namespace node_request

// Numbered 0 to 11 in this order.
using NodeRequest =
    std::variant<node_request::GetBlock, node_request::GetHeaders, node_request::GetAddresses, node_request::Shutdown,
                 node_request::BroadcastTransaction, node_request::GetTransaction, node_request::SendAddresses,
                 node_request::GetUtreexoState, node_request::GetFilter, node_request::Ping,
                 node_request::GetBlockProof, node_request::GetFilterHeaders>;

// Numbered 0 to 5; Regular and BlockRelay carry the service flags the peer must offer.
struct PeerConnectionKind {
    enum class Kind : std::uint8_t { Regular = 0, Manual = 1, Feeler = 2, AddrFetch = 3, BlockRelay = 4, Extra = 5 };
    Kind kind = Kind::Regular;
    // A bit mask; 0 demands nothing. For example, `regular(8)` demands WITNESS.
    std::uint64_t services = 0;

    static PeerConnectionKind regular(std::uint64_t required) { return {Kind::Regular, required}; }
    static PeerConnectionKind block_relay(std::uint64_t services) { return {Kind::BlockRelay, services}; }
    // For kinds without a service demand. `of(Kind::Regular)` equals `regular(0)` but not
    // `regular(8)`, because equality compares the mask as well.
    static PeerConnectionKind of(Kind k) { return {k, 0}; }

    // The connection-type text of the peer listing.
    std::string_view text() const {
        // No default case, so a compiler that checks enum switches can point out a newly added
        // kind.
        switch (kind) {
            case Kind::Regular: return "outbound-full-relay";
            case Kind::Manual: return "manual";
            case Kind::Feeler: return "feeler";
            case Kind::AddrFetch: return "addr-fetch";
            // Both kinds give one text, so the kind cannot be recovered from it.
            case Kind::BlockRelay:
            case Kind::Extra: return "block-relay-only";
        }
        // Reached only when `kind` holds a value outside the enumerators, such as a cast 6;
        // without this return the function would run off its end, which is undefined behaviour.
        return "outbound-full-relay";
    }
    friend bool operator==(const PeerConnectionKind&, const PeerConnectionKind&) = default;
};

}  // namespace tarvenix::wire
