// The BIP324 packet cipher: session keys from the ECDH secret, and packet encryption and
// decryption. A packet on the wire is the encrypted 3-byte contents length, then the
// ChaCha20-Poly1305 sealing of a header byte (bit 7: ignore, the packet is a decoy) and the
// contents, with its 16-byte tag.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "bip324/ellswift.hpp"
#include "bip324/error.hpp"
#include "bip324/fschacha20.hpp"
#include "bip324/secret.hpp"

namespace tarvenix::bip324 {

using MessageStart = std::array<std::uint8_t, 4>;
using GarbageTerminator = std::array<std::uint8_t, 16>;
using SessionId = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kLengthSize = 3;
inline constexpr std::size_t kHeaderSize = 1;
// Bytes a packet adds to its contents: length, header and tag.
inline constexpr std::size_t kPacketOverhead = kLengthSize + kHeaderSize + FSChaCha20Poly1305::kTagSize;
inline constexpr std::uint8_t kIgnoreBit = 0x80;
// The longest contents the 3-byte length can describe.
inline constexpr std::size_t kMaxContentsLength = (1U << 24) - 1;

// Everything HKDF-SHA256 derives from the shared secret, with the salt
// "bitcoin_v2_shared_secret" followed by the network's message-start bytes.
struct SessionKeys {
    Secret<32> initiator_length;
    Secret<32> initiator_payload;
    Secret<32> responder_length;
    Secret<32> responder_payload;
    GarbageTerminator initiator_terminator;
    GarbageTerminator responder_terminator;
    SessionId session_id;
};

SessionKeys derive_session_keys(const Secret<32>& shared_secret, const MessageStart& message_start);

// The sending half: encrypts packets in order.
class PacketEncryptor {
public:
    PacketEncryptor(std::span<const std::uint8_t, 32> length_key, std::span<const std::uint8_t, 32> payload_key)
        : length_(length_key), payload_(payload_key) {}

    // Encrypts one packet into `out`, of exactly contents.size() + kPacketOverhead bytes.
    // `aad` is authenticated but not sent. Fails with ContentsTooLong above kMaxContentsLength
    // (nothing is encrypted then and the counters stay).
    Result<void, Error> encrypt(ByteSpan contents, ByteSpan aad, bool ignore, std::span<std::uint8_t> out);
    Result<Bytes, Error> encrypt(ByteSpan contents, ByteSpan aad = {}, bool ignore = false);

private:
    FSChaCha20 length_;
    FSChaCha20Poly1305 payload_;
};

// The receiving half: the length of a packet is decrypted first, to learn how many more
// bytes belong to it, and then the rest.
class PacketDecryptor {
public:
    PacketDecryptor(std::span<const std::uint8_t, 32> length_key, std::span<const std::uint8_t, 32> payload_key)
        : length_(length_key), payload_(payload_key) {}

    // The contents length of the next packet from its first 3 bytes. Unauthenticated until the
    // rest of the packet has been decrypted.
    std::uint32_t decrypt_length(std::span<const std::uint8_t, kLengthSize> encrypted);
    // Decrypts the rest of the packet (header, contents, tag: the announced length plus 17
    // bytes) into `contents`, which holds the announced length and may be the very bytes of
    // `input` after its header (decryption in place). Returns the ignore bit, or
    // AuthenticationFailed (the contents are then zeroed).
    Result<bool, Error> decrypt(ByteSpan input, ByteSpan aad, std::span<std::uint8_t> contents);

private:
    FSChaCha20 length_;
    FSChaCha20Poly1305 payload_;
};

// Both directions of one session with its terminators and id.
struct Cipher {
    PacketEncryptor send;
    PacketDecryptor recv;
    GarbageTerminator send_terminator;
    GarbageTerminator recv_terminator;
    SessionId session_id;

    // The cipher of the side `role` of a session with these keys.
    static Cipher from_keys(const SessionKeys& keys, Role role);
    // ECDH with the peer's encoding, key derivation and the cipher of our side.
    static Result<Cipher, Error> create(const EllSwiftKey& ours, const EllSwiftPubKey& theirs, Role role,
                                        const MessageStart& message_start);
};

}  // namespace tarvenix::bip324
