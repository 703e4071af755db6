// Why a BIP324 handshake, packet or key operation failed.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvenix::bip324 {

enum class Error : std::uint8_t {
    // We sent our key and the peer closed (or reset) the connection without sending a single
    // byte: what a node that speaks only the version 1 protocol does. The one failure after
    // which a plain-framing retry makes sense; every other kind is a protocol error.
    V1Fallback,
    // The peer closed the connection during the handshake after it had sent something.
    ConnectionClosed,
    // The peer's garbage terminator was not within 4,095 garbage bytes plus its own 16.
    NoGarbageTerminator,
    // A packet failed its authentication tag (or its associated data did not match).
    AuthenticationFailed,
    // A received packet announced contents longer than the 5,000,000 bytes we accept.
    OversizedPacket,
    // Contents longer than the 3-byte length field can describe were given to encrypt.
    ContentsTooLong,
    // A secret key was zero or not below the curve order.
    InvalidSecretKey,
    // The point that the peer's encoding decodes to was refused by libsecp256k1. Every 64-byte
    // encoding decodes to a point on the curve, so this marks a broken invariant, not a
    // hostile peer.
    InvalidPeerKey,
    // The system random number generator failed.
    RandomnessUnavailable,
};

// Fixed display text of each kind.
std::string_view to_string(Error error);
// Debugging form: the kind name.
std::string_view debug(Error error);

}  // namespace tarvenix::bip324
