/*
 * Gives each Error two texts: to_string explains it in a sentence, debug names the enumerator.
 * Both return views of string literals, so the text stays valid for the whole run of the program.
 */
#include "bip324/error.hpp"

namespace tarvenix::bip324 {

std::string_view to_string(Error error) {
    // With no default label, compilers that check enum switches can point out an enumerator
    // without a text.
    switch (error) {
        case Error::V1Fallback:
            return "the peer closed the connection without answering our key; it may speak only the version 1 protocol";
        case Error::ConnectionClosed: return "the peer closed the connection during the handshake";
        case Error::NoGarbageTerminator: return "no garbage terminator within 4095 bytes of garbage";
        case Error::AuthenticationFailed: return "packet authentication failed";
        // The number is written out, so it has to change together with kMaxPacketContents.
        case Error::OversizedPacket: return "packet contents longer than 5000000 bytes";
        // 16777215 is 2^24 - 1, the most a 3-byte length can hold.
        case Error::ContentsTooLong: return "packet contents longer than 16777215 bytes";
        case Error::InvalidSecretKey: return "secret key out of range";
        case Error::InvalidPeerKey: return "the peer's public key could not be used";
        case Error::RandomnessUnavailable: return "the system random number generator failed";
    }
    // Reached only by a value that matches none of the cases, such as one cast from an integer.
    return "unknown BIP324 error";
}

std::string_view debug(Error error) {
    switch (error) {
        case Error::V1Fallback: return "V1Fallback";
        case Error::ConnectionClosed: return "ConnectionClosed";
        case Error::NoGarbageTerminator: return "NoGarbageTerminator";
        case Error::AuthenticationFailed: return "AuthenticationFailed";
        case Error::OversizedPacket: return "OversizedPacket";
        case Error::ContentsTooLong: return "ContentsTooLong";
        case Error::InvalidSecretKey: return "InvalidSecretKey";
        case Error::InvalidPeerKey: return "InvalidPeerKey";
        case Error::RandomnessUnavailable: return "RandomnessUnavailable";
    }
    return "Unknown";
}

}  // namespace tarvenix::bip324
