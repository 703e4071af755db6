// How a message becomes bytes: the plain (version 1) framing with magic, command, length and
// checksum, and the contents of a BIP324 (version 2) packet with its one-byte short ids.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "wire/p2p_wire/error.hpp"
#include "wire/p2p_wire/network_message.hpp"

namespace tarvenix::wire {

inline constexpr std::size_t kV1HeaderSize = 24;
inline constexpr std::size_t kMaxMessageSize = 5'000'000;

// First four bytes of the double SHA-256 of a payload.
struct P2PV1MessageChecksum {
    std::array<std::uint8_t, 4> bytes{};
    static P2PV1MessageChecksum from_payload(ByteSpan payload);
    std::string to_string() const;  // 8 lowercase hex digits
    friend bool operator==(const P2PV1MessageChecksum&, const P2PV1MessageChecksum&) = default;
};

struct V1Header {
    std::array<std::uint8_t, 4> magic{};
    std::string command;
    std::uint32_t length = 0;
    P2PV1MessageChecksum checksum;
};

// The whole version 1 frame of a message.
Bytes frame_v1(const NetworkMessage& message, const std::array<std::uint8_t, 4>& magic);

// Checks a received 24-byte header: the length limit first, then the magic.
Result<V1Header, TransportError> parse_v1_header(ByteSpan header24, const std::array<std::uint8_t, 4>& magic);

// Checks the payload's checksum against its header and decodes the message.
Result<NetworkMessage, TransportError> decode_v1(const V1Header& header, ByteSpan payload);

// The contents of one version 2 packet (short id, then command and payload or payload).
Bytes serialize_v2(const NetworkMessage& message);
Result<NetworkMessage, V2MessageError> deserialize_v2(ByteSpan contents);

}  // namespace tarvenix::wire
