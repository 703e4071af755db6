// Turns the received byte stream of a BIP324 session into packets, with bounded memory: a
// packet may announce up to 16 MiB, so the announced length is checked against the limit of
// version 1 framing and the buffer grows only as the packet's bytes arrive.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/hex.hpp"
#include "base/result.hpp"
#include "bip324/cipher.hpp"
#include "bip324/error.hpp"

namespace tarvenix::bip324 {

// Largest contents accepted from a peer: what version 1 framing allows for a payload.
inline constexpr std::uint32_t kMaxPacketContents = 5'000'000;

// The decrypted contents of one genuine (not decoy) packet.
class Packet {
public:
    ByteSpan contents() const { return ByteSpan(data_).subspan(kHeaderSize, size_); }

private:
    friend class PacketReader;
    Packet(Bytes data, std::size_t size) : data_(std::move(data)), size_(size) {}

    Bytes data_;  // the packet after its length, decrypted in place
    std::size_t size_;
};

class PacketReader {
public:
    // `first_aad` authenticates the first packet only (in the handshake: the garbage the peer
    // sent before its terminator).
    explicit PacketReader(PacketDecryptor decryptor, Bytes first_aad = {})
        : decryptor_(std::move(decryptor)), aad_(std::move(first_aad)) {}

    // Consumes bytes from the front of `input` until one genuine packet is complete (decoys are
    // authenticated and dropped) or `input` is used up. Fails with OversizedPacket or
    // AuthenticationFailed; after a failure every call fails the same way.
    Result<std::optional<Packet>, Error> read(ByteSpan& input);

    // Memory held for the packet being received.
    std::size_t buffered_capacity() const { return buffer_.capacity(); }

private:
    PacketDecryptor decryptor_;
    Bytes aad_;
    std::array<std::uint8_t, kLengthSize> length_bytes_{};
    std::size_t length_have_ = 0;
    std::optional<std::size_t> contents_size_;  // known once the length is decrypted
    Bytes buffer_;
    std::optional<Error> failed_;
};

}  // namespace tarvenix::bip324
