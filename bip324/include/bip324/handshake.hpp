// The BIP324 handshake as a state machine without I/O: it is fed the bytes received from the
// peer, hands out the bytes to send, and ends in a `Session` for the rest of the connection.
//
// Each side sends its 64-byte key and garbage (0 to 4,095 bytes), derives the keys from the
// peer's key, then sends its garbage terminator, any decoy packets and a version packet; the
// first of these packets carries its garbage as associated data. Each side finds the peer's
// terminator within 4,095 garbage bytes plus the terminator's own 16, then reads packets up to
// the peer's version packet, whose contents are ignored (reserved for future extensions).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "bip324/cipher.hpp"
#include "bip324/ellswift.hpp"
#include "bip324/error.hpp"
#include "bip324/packet_reader.hpp"

namespace tarvenix::bip324 {

inline constexpr std::size_t kMaxGarbageLength = 4095;

// An established connection: the sending cipher, the packet reader and the session id.
struct Session {
    PacketEncryptor send;
    PacketReader reader;
    SessionId session_id;
};

// The steps shared by both sides; the two constructible sides are Initiator and Responder.
class Handshake {
public:
    // Feeds received bytes. Returns how many were used: once the handshake is complete the
    // rest belongs to the session (give it to its reader). After a failure every call fails
    // the same way.
    Result<std::size_t, Error> receive(ByteSpan data);
    // The bytes to send now (empty when there are none); they must be sent in order.
    Bytes take_output() { return std::exchange(output_, Bytes()); }
    bool is_complete() const { return state_ == State::Complete; }
    // What it means that the peer closed or reset the connection before completion:
    // V1Fallback for an initiator that received nothing at all, else ConnectionClosed (or the
    // failure already reported).
    Error peer_closed() const;
    // The session; only once is_complete() (aborts otherwise: a caller bug).
    Session into_session() &&;

protected:
    Handshake(Role role, const MessageStart& message_start, EllSwiftKey key, Bytes garbage, std::vector<Bytes> decoys,
              Bytes version_contents);

private:
    enum class State : std::uint8_t { AwaitKey, AwaitTerminator, AwaitVersion, Complete };

    Result<void, Error> receive_key(ByteSpan& data);
    Result<void, Error> receive_garbage(ByteSpan& data);
    Result<void, Error> receive_version(ByteSpan& data);

    Role role_;
    MessageStart message_start_;
    std::optional<EllSwiftKey> key_;  // wiped once the keys are derived
    Bytes own_garbage_;
    std::vector<Bytes> decoys_;
    Bytes version_contents_;

    State state_ = State::AwaitKey;
    bool received_any_ = false;
    EllSwiftPubKey peer_key_{};
    std::size_t peer_key_have_ = 0;
    std::optional<PacketEncryptor> send_;
    std::optional<PacketDecryptor> recv_;
    GarbageTerminator recv_terminator_{};
    SessionId session_id_{};
    Bytes garbage_;  // received so far while looking for the terminator
    std::optional<PacketReader> reader_;
    Bytes output_;
    std::optional<Error> failed_;
};

// The side that opened the connection, as this node uses it: no garbage, no decoys. The first
// output is our key; once it is sent, a peer that closes without a byte gives V1Fallback.
class Initiator : public Handshake {
public:
    Initiator(const MessageStart& message_start, EllSwiftKey key);
};

// What a responder sends beyond the minimum. BIP324 allows at most 4,095 garbage bytes; more
// makes a conforming initiator fail, which is what tests use it for.
struct ResponderOptions {
    Bytes garbage;
    std::vector<Bytes> decoys;
    Bytes version_contents;
};

// The accepting side. This node never accepts connections: it serves tests and simulated
// test peers, so it can send garbage, decoys and version contents to exercise an initiator.
// It answers once the initiator's 64-byte key has arrived.
class Responder : public Handshake {
public:
    Responder(const MessageStart& message_start, EllSwiftKey key, ResponderOptions options = {});
};

}  // namespace tarvenix::bip324
