/*
 * Pins the texts and kind numbers of the wire layer's errors, from a socket failure up to the
 * error a caller sees. TransportError is wrapped in PeerError and that in WireError; debug() shows
 * the nested structure, while to_string() gives a sentence or a prefix followed by that structure.
 * Expected strings are spelled out, so a change of wording, field order or nesting fails a row.
 * The last test follows the inner error through the conversions.
 */
#include "wire/p2p_wire/error.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace tarvenix::wire {
namespace {

using TE = TransportError;

// Wrapping nests in the text: a PeerError around a TransportError around a Socks5Error reads
// Transport(Proxy(ReadError)). Four-byte arrays print as hex in array order with leading zeros
// kept, so {0, 1, 2, 3} becomes 00010203. The 111 for a refused connection is the Linux errno
// value, which ties that row to Linux.
TEST(PeerLayerErrors, DebugForms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {TE{TE::Proxy{Socks5Error::ConnectionFailed}}.debug(), "Proxy(ConnectionFailed)"},
        {TE{TE::OversizedMessage{5'000'000, 6'000'000}}.debug(),
         "OversizedMessage { max_size: 5000000, message_size: 6000000 }"},
        {TE{TE::BadChecksum{{0xde, 0xad, 0xbe, 0xef}, {0, 1, 2, 3}}}.debug(),
         "BadChecksum { expected: deadbeef, provided: 00010203 }"},
        {TE{TE::BadMagicBits{{0xf9, 0xbe, 0xb4, 0xd9}, {0x0b, 0x11, 0x09, 0x07}}}.debug(),
         "BadMagicBits { expected: f9beb4d9, provided: 0b110907 }"},
        {TE{TE::SerializationV2{{V2MessageError::UnknownShortID{200}}}}.debug(), "SerializationV2(UnknownShortID(200))"},
        {TE{TE::SerializationV2{{V2MessageError::Deserialize{bitcoin::DecodeError::UnexpectedEof}}}}.debug(),
         "SerializationV2(Deserialize(UnexpectedEof))"},
        {TE{TE::SerializationV1{bitcoin::DecodeError::TrailingBytes}}.debug(), "SerializationV1(TrailingBytes)"},
        {TE{TE::InvalidAddress{}}.debug(), "InvalidAddress"},
        {TE{TE::Io{std::make_error_code(std::errc::connection_refused)}}.debug(),
         "Io(Os { code: 111, message: \"Connection refused\" })"},
        {PeerError{PeerError::PingTimeout{}}.debug(), "PingTimeout"},
        {PeerError{PeerError::Parse{bitcoin::DecodeError::OversizedLength}}.debug(), "Parse(OversizedLength)"},
        {PeerError{TE{TE::Proxy{Socks5Error::ReadError}}}.debug(), "Transport(Proxy(ReadError))"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// The error category, not the number alone, decides the form. ae::eof has value 2 in asio.misc,
// while 2 in the system category means "No such file or directory", so an Os form would mislead.
// The aborted and reset codes are system errors, with the Linux numbers 125 and 104.
TEST(PeerLayerErrors, SocketErrorsKeepTheirOwnTexts) {
    namespace ae = boost::asio::error;
    const std::vector<std::pair<boost::system::error_code, std::string>> cases = {
        // A clean close: Asio's own code, not the OS error number 2.
        {ae::eof, "Io(Custom { category: \"asio.misc\", code: 2, message: \"End of file\" })"},
        {ae::operation_aborted, "Io(Os { code: 125, message: \"Operation canceled\" })"},
        {ae::connection_reset, "Io(Os { code: 104, message: \"Connection reset by peer\" })"},
    };
    for (const auto& [code, want] : cases) {
        const TE e = TE::io(code);
        EXPECT_EQ(e.debug(), want);
        // Display text puts a prefix before the debug form of the PeerError, which is why want
        // reappears unchanged inside Transport( ).
        EXPECT_EQ(WireError(PeerError{e}).to_string(), "Peer error: Transport(" + want + ")");
    }
}

TEST(PeerLayerErrors, KindsAreNumberedInOrder) {
    EXPECT_EQ(TE{TE::InvalidAddress{}}.kind(), TE::Kind::InvalidAddress);
    // The integers pin the enum order: a reordering that moves InvalidAddress from 8, Proxy from 4
    // or Channel from 5 fails here, although code using the names would still compile.
    EXPECT_EQ(static_cast<int>(TE{TE::InvalidAddress{}}.kind()), 8);
    EXPECT_EQ(static_cast<int>(TE{TE::Proxy{Socks5Error::ReadError}}.kind()), 4);
    EXPECT_EQ(static_cast<int>(PeerError{PeerError::Channel{}}.kind()), 5);
}

TEST(WireErrorText, DisplayTexts) {
    using K = WireError::Kind;
    // One address has two forms: as a LocalAddress it prints 2001:db8::1:8333 without brackets,
    // while its address member, given to peer_not_found_at, prints [2001:db8::1]:8333.
    const LocalAddress v6{BitcoinSocketAddr{AddrV2::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                                            8333}};
    // For a Tor v3 address the host is printed as the word unknown and the port still follows,
    // giving unknown:9050.
    const LocalAddress onion{BitcoinSocketAddr{AddrV2::tor_v3({}), 9050}};
    const std::vector<std::pair<WireError, std::string>> cases = {
        {WireError(TE{TE::Proxy{Socks5Error::ConnectionFailed}}), "Transport error: Proxy(ConnectionFailed)"},
        {WireError(TE{TE::OversizedMessage{5'000'000, 6'000'000}}),
         "Transport error: OversizedMessage { max_size: 5000000, message_size: 6000000 }"},
        {WireError(PeerError{PeerError::PingTimeout{}}), "Peer error: PingTimeout"},
        {WireError(BitcoinSocketAddrError::TrailingColon),
         "We couldn't parse the provided address due to: TrailingColon"},
        {WireError::peer_already_exists(v6), "Peer 2001:db8::1:8333 already exists"},
        {WireError::peer_already_exists(onion), "Peer unknown:9050 already exists"},
        {WireError::peer_not_found_at(v6.address), "Peer [2001:db8::1]:8333 not found"},
        {WireError(K::ChannelSend), "Error while writing into channel: SendError { .. }"},
        {WireError(K::AnchorFileNotFound), "Failed to init Utreexo peers: anchors.json does not exist yet"},
        {WireError(K::NoUtreexoPeersAvailable), "Failed to save Utreexo peers: no peers to save to anchors.json"},
        {WireError(K::BlockProofNotFound), "We tried to work on a block that we don't have a proof for yet"},
        {WireError(K::LeafDataNotFound), "Couldn't find the leaf data for a block"},
        {WireError(std::make_error_code(std::errc::no_such_file_or_directory)),
         "Generic IO error: Os { code: 2, message: \"No such file or directory\" }"},
        {WireError::blockchain("BlockNotPresent"), "Blockchain error: BlockNotPresent"},
        {WireError::compact_block_filters("Io"), "Compact block filters error: Io"},
    };
    for (const auto& [err, want] : cases) EXPECT_EQ(err.to_string(), want);
}

// These kinds carry no data and are built from the enum value alone. ChannelSend,
// AnchorFileNotFound, NoUtreexoPeersAvailable, BlockProofNotFound and LeafDataNotFound are built
// the same way but have their rows in DisplayTexts.
TEST(WireErrorText, EveryUnitKindHasItsText) {
    using K = WireError::Kind;
    const std::vector<std::pair<K, std::string>> unit = {
        {K::UnreachableNetwork, "The provided network is invalid or unreachable"},
        {K::CoinbaseNotMatured, "Coinbase isn't mature yet"},
        {K::PeerNotFound, "Peer not found in our current connections list"},
        {K::NoPeersAvailable, "We don't have peers to send a given request"},
        {K::PeerMisbehaving, "Our peer is misbehaving"},
        {K::NoPeerToSendRequest, "We couldn't find a peer to send the request"},
        {K::PeerTimeout, "Peer timed out"},
        {K::PoisonedLock, "Poisoned lock"},
        {K::ResponseSendError, "Can't send back response for user request"},
        {K::NoAddressesAvailable, "No addresses available to connect to"},
        {K::BlockNotFound, "We tried to work on a block we don't have"},
    };
    for (const auto& [kind, want] : unit) {
        const WireError e(kind);
        EXPECT_EQ(e.kind(), kind);
        EXPECT_EQ(e.to_string(), want);
    }
}

TEST(WireErrorText, ConversionsKeepTheInnerError) {
    const TE inner{TE::BadChecksum{{1, 2, 3, 4}, {5, 6, 7, 8}}};
    const WireError from_peer(PeerError{inner});
    // ASSERT ends the test on null, because the next line dereferences the pointer.
    ASSERT_NE(from_peer.peer_error(), nullptr);
    EXPECT_EQ(from_peer.peer_error()->kind(), PeerError::Kind::Transport);
    const WireError from_transport(inner);
    ASSERT_NE(from_transport.transport_error(), nullptr);
    EXPECT_EQ(*from_transport.transport_error(), inner);
    EXPECT_EQ(WireError::serialization("x").kind(), WireError::Kind::Serialization);
    const auto chain_error = chain::BlockchainError::invalid_tip("tip");
    const WireError from_chain(chain_error);
    EXPECT_EQ(from_chain.kind(), WireError::Kind::Blockchain);
    // Taking the tail from chain_error.debug() checks that the conversion keeps the text without
    // fixing the chain module's own wording here.
    EXPECT_EQ(from_chain.to_string(), "Blockchain error: " + chain_error.debug());
}

}  // namespace
}  // namespace tarvenix::wire
