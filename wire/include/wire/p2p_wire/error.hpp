// Errors of the peer layer and of the node engine above it.
//
// Only WireError has display texts; the other types appear in messages in their debug form:
// the kind name, carried values in parentheses, named fields as "Name { a: 1, b: 2 }".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <boost/system/error_code.hpp>

#include "bitcoin/serialize.hpp"
#include "chain/pruned_utreexo/error.hpp"
#include "wire/p2p_wire/address_man.hpp"
#include "wire/p2p_wire/bitcoin_socket_addr.hpp"

namespace tarvenix::wire {

// Debug form of an I/O error: Os { code: 111, message: "Connection refused" } for an
// operating-system error, Custom { category: "asio.misc", code: 2, message: "End of file" } for
// an error of a library's own category.
std::string debug_io(const std::error_code& ec);
std::string_view debug(bitcoin::DecodeError e);

enum class Socks5Error : std::uint8_t {
    InvalidVersion = 0,     // a reply not starting with version 5
    InvalidAuthMethod = 1,  // the proxy refused the no-authentication method
    ConnectionFailed = 2,   // non-zero reply status or unknown bound-address type
    ReadError = 3,          // reading from or writing to the proxy failed
    DomainNameTooLong = 4,  // a destination name does not fit the one-byte length
};
std::string_view debug(Socks5Error e);

struct V2MessageError {
    struct Deserialize {
        bitcoin::DecodeError error;
        bool operator==(const Deserialize&) const = default;
    };
    struct UnknownShortID {
        std::uint8_t id;
        bool operator==(const UnknownShortID&) const = default;
    };
    std::variant<Deserialize, UnknownShortID> value;

    std::string debug() const;
    bool operator==(const V2MessageError&) const = default;
};

struct TransportError {
    enum class Kind : std::uint8_t {
        Io = 0,
        Protocol = 1,
        SerializationV2 = 2,
        SerializationV1 = 3,
        Proxy = 4,
        OversizedMessage = 5,
        BadChecksum = 6,
        BadMagicBits = 7,
        InvalidAddress = 8,
    };
    struct Io {
        std::error_code error;
        bool operator==(const Io&) const = default;
    };
    // The encrypted-transport library's error, by its text; `retry_v1` is its hint that the peer
    // answered like a plain-protocol node.
    struct Protocol {
        std::string error;
        bool retry_v1 = false;
        bool operator==(const Protocol&) const = default;
    };
    struct SerializationV2 {
        V2MessageError error;
        bool operator==(const SerializationV2&) const = default;
    };
    struct SerializationV1 {
        bitcoin::DecodeError error;
        bool operator==(const SerializationV1&) const = default;
    };
    struct Proxy {
        Socks5Error error;
        bool operator==(const Proxy&) const = default;
    };
    struct OversizedMessage {
        std::size_t max_size;
        std::size_t message_size;
        bool operator==(const OversizedMessage&) const = default;
    };
    struct BadChecksum {
        std::array<std::uint8_t, 4> expected;
        std::array<std::uint8_t, 4> provided;
        bool operator==(const BadChecksum&) const = default;
    };
    struct BadMagicBits {
        std::array<std::uint8_t, 4> expected;
        std::array<std::uint8_t, 4> provided;
        bool operator==(const BadMagicBits&) const = default;
    };
    struct InvalidAddress {
        bool operator==(const InvalidAddress&) const = default;
    };

    std::variant<Io, Protocol, SerializationV2, SerializationV1, Proxy, OversizedMessage, BadChecksum, BadMagicBits,
                 InvalidAddress>
        value;

    // A socket operation's failure as `Io`. The error keeps its own category: Asio's codes
    // (its end of file among them) are not operating-system error numbers.
    static TransportError io(const boost::system::error_code& ec);

    Kind kind() const { return static_cast<Kind>(value.index()); }
    std::string debug() const;
    bool operator==(const TransportError&) const = default;
};

struct PeerError {
    enum class Kind : std::uint8_t {
        Parse = 0,
        UnexpectedMessage = 1,
        MessageTooBig = 2,
        TooManyMessages = 3,
        PingTimeout = 4,
        Channel = 5,
        Transport = 6,
    };
    struct Parse {
        bitcoin::DecodeError error;
        bool operator==(const Parse&) const = default;
    };
    struct UnexpectedMessage {
        bool operator==(const UnexpectedMessage&) const = default;
    };
    struct MessageTooBig {
        bool operator==(const MessageTooBig&) const = default;
    };
    struct TooManyMessages {
        bool operator==(const TooManyMessages&) const = default;
    };
    struct PingTimeout {
        bool operator==(const PingTimeout&) const = default;
    };
    struct Channel {
        bool operator==(const Channel&) const = default;
    };
    struct Transport {
        TransportError error;
        bool operator==(const Transport&) const = default;
    };

    std::variant<Parse, UnexpectedMessage, MessageTooBig, TooManyMessages, PingTimeout, Channel, Transport> value;

    PeerError(decltype(value) v) : value(std::move(v)) {}
    PeerError(TransportError e) : value(Transport{std::move(e)}) {}

    Kind kind() const { return static_cast<Kind>(value.index()); }
    std::string debug() const;
    bool operator==(const PeerError&) const = default;
};

class WireError {
public:
    enum class Kind : std::uint8_t {
        Blockchain = 0,
        ChannelSend = 1,
        UnreachableNetwork = 2,
        PeerError = 3,
        CoinbaseNotMatured = 4,
        PeerNotFound = 5,
        NoPeersAvailable = 6,
        PeerMisbehaving = 7,
        AnchorFileNotFound = 8,
        PeerAlreadyExists = 9,
        PeerNotFoundAtAddress = 10,
        Io = 11,
        Serialization = 12,
        NoUtreexoPeersAvailable = 13,
        NoPeerToSendRequest = 14,
        PeerTimeout = 15,
        CompactBlockFiltersError = 16,
        PoisonedLock = 17,
        InvalidAddress = 18,
        Transport = 19,
        ResponseSendError = 20,
        NoAddressesAvailable = 21,
        BlockNotFound = 22,
        BlockProofNotFound = 23,
        LeafDataNotFound = 24,
    };

    // A kind that carries nothing; a kind that carries a value must come from the other
    // constructors (a broken invariant otherwise).
    explicit WireError(Kind kind);
    WireError(PeerError e);
    WireError(TransportError e);
    WireError(BitcoinSocketAddrError e);
    WireError(std::error_code io);
    WireError(const chain::BlockchainError& e);

    static WireError peer_already_exists(LocalAddress address);
    static WireError peer_not_found_at(BitcoinSocketAddr address);
    // A JSON reading or writing failure, by the JSON library's text.
    static WireError serialization(std::string json_error);
    // The chain state's error in its debug form.
    static WireError blockchain(std::string debug);
    // The filter store's error in its debug form.
    static WireError compact_block_filters(std::string debug);

    Kind kind() const { return kind_; }
    std::string to_string() const;

    const PeerError* peer_error() const { return std::get_if<PeerError>(&payload_); }
    const TransportError* transport_error() const { return std::get_if<TransportError>(&payload_); }
    const std::error_code* io_error() const { return std::get_if<std::error_code>(&payload_); }

    bool operator==(const WireError&) const = default;

private:
    using Payload = std::variant<std::monostate, std::string, PeerError, TransportError, BitcoinSocketAddrError,
                                 std::error_code, LocalAddress, BitcoinSocketAddr>;
    WireError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

}  // namespace tarvenix::wire
