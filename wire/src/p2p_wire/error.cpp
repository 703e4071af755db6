/*
 * Builds the error values of the peer-to-peer code and renders them as text. Errors nest: a
 * WireError can hold a PeerError, which can hold a TransportError, which can hold a decode, proxy
 * or I/O error. Each level's debug wraps the text of the level below, and WireError::to_string
 * puts a readable prefix in front, as in "Peer error: Transport(Proxy(ReadError))". A WireError's
 * kind and payload must agree, because to_string picks the payload type from the kind; the
 * constructors and factories here keep the two in step.
 */
#include "wire/p2p_wire/error.hpp"

#include <cstdlib>

namespace tarvenix::wire {
namespace {

// Merges several lambdas into one callable for std::visit by inheriting from them all and exposing
// each call operator. With no catch-all lambda in the set, a variant alternative that nothing
// accepts is a compile error.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Deduces F from the arguments, since the types of lambdas can't be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

// For name "BadMagicBits" and the expected bytes 1, 2, 3, 4 the text starts "BadMagicBits {
// expected: 01020304, provided: ".
std::string expected_provided(std::string_view name, const std::array<std::uint8_t, 4>& expected,
                              const std::array<std::uint8_t, 4>& provided) {
    return std::string(name) + " { expected: " + to_hex(expected) + ", provided: " + to_hex(provided) + " }";
}

std::string wrap(std::string_view name, std::string_view inner) {
    return std::string(name) + "(" + std::string(inner) + ")";
}

}  // namespace

// fields already ends with the closing brace, so each return adds only the opening part. On Linux,
// system error 111 gives: Os { code: 111, message: "Connection refused" }.
std::string debug_io(const std::error_code& ec) {
    const std::string fields = "code: " + std::to_string(ec.value()) + ", message: \"" + ec.message() + "\" }";
    // Categories compare by identity, so only the two standard objects count as "Os"; any other
    // category is printed with its name.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) return "Os { " + fields;
    return "Custom { category: \"" + std::string(ec.category().name()) + "\", " + fields;
}

// The switch has no default, which lets compilers warn about an enumerator without a case. The
// return after it serves only values outside the enum.
std::string_view debug(bitcoin::DecodeError e) {
    switch (e) {
        case bitcoin::DecodeError::UnexpectedEof: return "UnexpectedEof";
        case bitcoin::DecodeError::NonCanonicalSize: return "NonCanonicalSize";
        case bitcoin::DecodeError::OversizedLength: return "OversizedLength";
        case bitcoin::DecodeError::InvalidData: return "InvalidData";
        case bitcoin::DecodeError::TrailingBytes: return "TrailingBytes";
    }
    return "InvalidData";
}

std::string_view debug(Socks5Error e) {
    switch (e) {
        case Socks5Error::InvalidVersion: return "InvalidVersion";
        case Socks5Error::InvalidAuthMethod: return "InvalidAuthMethod";
        case Socks5Error::ConnectionFailed: return "ConnectionFailed";
        case Socks5Error::ReadError: return "ReadError";
        case Socks5Error::DomainNameTooLong: return "DomainNameTooLong";
    }
    return "ReadError";
}

// wire::debug must be qualified in these members: a plain debug would find the member function,
// which hides the free overloads.
std::string V2MessageError::debug() const {
    return std::visit(Overload{
                          [](const Deserialize& d) { return wrap("Deserialize", wire::debug(d.error)); },
                          [](const UnknownShortID& u) { return wrap("UnknownShortID", std::to_string(u.id)); },
                      },
                      value);
}

TransportError TransportError::io(const boost::system::error_code& ec) {
    // Boost's conversion maps its system and generic categories to the standard ones and
    // wraps any other category, keeping its name and texts.
    return TransportError{Io{ec}};
}

// Io, SerializationV2, SerializationV1 and Proxy show their inner error through that error's own
// debug function, while Protocol already holds text, which is inserted unchanged.
std::string TransportError::debug() const {
    return std::visit(
        Overload{
            [](const Io& e) { return wrap("Io", debug_io(e.error)); },
            [](const Protocol& e) { return wrap("Protocol", e.error); },
            [](const SerializationV2& e) { return wrap("SerializationV2", e.error.debug()); },
            [](const SerializationV1& e) { return wrap("SerializationV1", wire::debug(e.error)); },
            [](const Proxy& e) { return wrap("Proxy", wire::debug(e.error)); },
            [](const OversizedMessage& e) {
                return "OversizedMessage { max_size: " + std::to_string(e.max_size) +
                       ", message_size: " + std::to_string(e.message_size) + " }";
            },
            [](const BadChecksum& e) { return expected_provided("BadChecksum", e.expected, e.provided); },
            [](const BadMagicBits& e) { return expected_provided("BadMagicBits", e.expected, e.provided); },
            [](const InvalidAddress&) { return std::string("InvalidAddress"); },
        },
        value);
}

// Only Parse and Transport carry their inner error into the text; the others print just their
// name, even if the alternative has data.
std::string PeerError::debug() const {
    return std::visit(Overload{
                          [](const Parse& e) { return wrap("Parse", wire::debug(e.error)); },
                          [](const UnexpectedMessage&) { return std::string("UnexpectedMessage"); },
                          [](const MessageTooBig&) { return std::string("MessageTooBig"); },
                          [](const TooManyMessages&) { return std::string("TooManyMessages"); },
                          [](const PingTimeout&) { return std::string("PingTimeout"); },
                          [](const Channel&) { return std::string("Channel"); },
                          [](const Transport& e) { return wrap("Transport", e.error.debug()); },
                      },
                      value);
}

// For kinds that need no payload. The listed kinds abort, because to_string would later call
// std::get for a payload that was never set and throw. A new kind with a payload belongs in this
// list as well.
WireError::WireError(Kind kind) : kind_(kind) {
    switch (kind) {
        case Kind::Blockchain:
        case Kind::PeerError:
        case Kind::PeerAlreadyExists:
        case Kind::PeerNotFoundAtAddress:
        case Kind::Io:
        case Kind::Serialization:
        case Kind::CompactBlockFiltersError:
        case Kind::InvalidAddress:
        case Kind::Transport: std::abort();
        default: break;
    }
}

// These constructors delegate to the one taking a kind and a payload, not to the aborting one
// above, so each error type is tied to its matching kind.
WireError::WireError(PeerError e) : WireError(Kind::PeerError, std::move(e)) {}
WireError::WireError(TransportError e) : WireError(Kind::Transport, std::move(e)) {}
WireError::WireError(BitcoinSocketAddrError e) : WireError(Kind::InvalidAddress, e) {}
WireError::WireError(std::error_code io) : WireError(Kind::Io, io) {}
// Only the debug text is kept; the BlockchainError itself can't be recovered from the WireError.
WireError::WireError(const chain::BlockchainError& e) : WireError(Kind::Blockchain, e.debug()) {}

// Factories cover the kinds whose payload type alone doesn't settle the kind or wouldn't make it
// plain to the caller. Three of them hold a plain std::string, so the name of the factory is what
// tells those apart.
WireError WireError::peer_already_exists(LocalAddress address) { return {Kind::PeerAlreadyExists, std::move(address)}; }
WireError WireError::peer_not_found_at(BitcoinSocketAddr address) {
    return {Kind::PeerNotFoundAtAddress, std::move(address)};
}
WireError WireError::serialization(std::string json_error) { return {Kind::Serialization, std::move(json_error)}; }
// Gives the same kind as the constructor from BlockchainError, for callers that already have the
// text.
WireError WireError::blockchain(std::string debug) { return {Kind::Blockchain, std::move(debug)}; }
WireError WireError::compact_block_filters(std::string debug) {
    return {Kind::CompactBlockFiltersError, std::move(debug)};
}

// Each case reads exactly the payload type that its kind is built with. Changing a payload type
// means changing the constructor or factory and the case here together, or std::get throws.
std::string WireError::to_string() const {
    // Valid only for the Blockchain, Serialization and CompactBlockFiltersError kinds. The
    // explicit return type hands back a reference and avoids a copy of the stored string.
    auto text = [this]() -> const std::string& { return std::get<std::string>(payload_); };
    switch (kind_) {
        case Kind::Blockchain: return "Blockchain error: " + text();
        case Kind::ChannelSend: return "Error while writing into channel: SendError { .. }";
        case Kind::UnreachableNetwork: return "The provided network is invalid or unreachable";
        case Kind::PeerError: return "Peer error: " + std::get<PeerError>(payload_).debug();
        case Kind::CoinbaseNotMatured: return "Coinbase isn't mature yet";
        case Kind::PeerNotFound: return "Peer not found in our current connections list";
        case Kind::NoPeersAvailable: return "We don't have peers to send a given request";
        case Kind::PeerMisbehaving: return "Our peer is misbehaving";
        case Kind::AnchorFileNotFound: return "Failed to init Utreexo peers: anchors.json does not exist yet";
        case Kind::PeerAlreadyExists: return "Peer " + std::get<LocalAddress>(payload_).to_string() + " already exists";
        case Kind::PeerNotFoundAtAddress:
            return "Peer " + std::get<BitcoinSocketAddr>(payload_).to_string() + " not found";
        case Kind::Io: return "Generic IO error: " + debug_io(std::get<std::error_code>(payload_));
        case Kind::Serialization: return "Serialization error: " + text();
        case Kind::NoUtreexoPeersAvailable: return "Failed to save Utreexo peers: no peers to save to anchors.json";
        case Kind::NoPeerToSendRequest: return "We couldn't find a peer to send the request";
        case Kind::PeerTimeout: return "Peer timed out";
        case Kind::CompactBlockFiltersError: return "Compact block filters error: " + text();
        case Kind::PoisonedLock: return "Poisoned lock";
        case Kind::InvalidAddress:
            // debug returns a string_view, which is turned into a std::string so that it can be
            // joined with +.
            return "We couldn't parse the provided address due to: " +
                   std::string(debug(std::get<BitcoinSocketAddrError>(payload_)));
        case Kind::Transport: return "Transport error: " + std::get<TransportError>(payload_).debug();
        case Kind::ResponseSendError: return "Can't send back response for user request";
        case Kind::NoAddressesAvailable: return "No addresses available to connect to";
        case Kind::BlockNotFound: return "We tried to work on a block we don't have";
        case Kind::BlockProofNotFound: return "We tried to work on a block that we don't have a proof for yet";
        case Kind::LeafDataNotFound: return "Couldn't find the leaf data for a block";
    }
    // Reached only when kind_ holds a value outside the enum; the text is then empty.
    return {};
}

}  // namespace tarvenix::wire
