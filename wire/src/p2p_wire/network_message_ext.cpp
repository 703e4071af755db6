/*
 * Converts peer messages to and from the bytes of both transports. A v1 frame is a header of
 * magic, command, length and checksum followed by the payload, while v2 contents start with a
 * one-byte short id, or a zero byte and the full command. Both directions leave the payload itself
 * to encode_payload and decode_payload, so only the envelope differs. Reading v1 takes two steps:
 * parse_v1_header yields the V1Header, and decode_v1 then needs that header together with the
 * payload. No state is kept between calls.
 */
#include "wire/p2p_wire/network_message_ext.hpp"

#include <algorithm>
#include <cstring>

#include "bitcoin/hash.hpp"

namespace tarvenix::wire {

namespace {

constexpr std::size_t kCommandSize = 12;
constexpr std::uint8_t kUproofShortId = 29;
constexpr std::uint8_t kGetUproofShortId = 30;

// BIP324 short ids 1..28, in id order.
constexpr std::array<std::string_view, 28> kShortIds = {
    "addr", "block", "blocktxn", "cmpctblock", "feefilter", "filteradd", "filterclear", "filterload",
    "getblocks", "getblocktxn", "getdata", "getheaders", "headers", "inv", "mempool", "merkleblock",
    "notfound", "ping", "pong", "sendcmpct", "tx", "getcfilters", "cfilter", "getcfheaders",
    "cfheaders", "getcfcheckpt", "cfcheckpt", "addrv2",
};

// Table index i stands for id i + 1, so "addr" gives 1 and "addrv2", at index 27, gives 28. That
// keeps 0 free to mean that the command has no short id and must be written out.
std::uint8_t short_id_of(std::string_view command) {
    for (std::size_t i = 0; i < kShortIds.size(); ++i)
        if (kShortIds[i] == command) return static_cast<std::uint8_t>(i + 1);
    if (command == "uproof") return kUproofShortId;
    if (command == "getuproof") return kGetUproofShortId;
    return 0;
}

void write_command(bitcoin::ByteWriter& w, std::string_view command) {
    std::array<std::uint8_t, kCommandSize> padded{};
    // The array starts zeroed, so "ping" becomes four letters and eight zero bytes; a name longer
    // than 12 bytes is cut, not written past the end.
    std::memcpy(padded.data(), command.data(), std::min(command.size(), kCommandSize));
    w.bytes(padded);
}

}  // namespace

P2PV1MessageChecksum P2PV1MessageChecksum::from_payload(ByteSpan payload) {
    const auto hash = bitcoin::sha256d(payload);
    P2PV1MessageChecksum c;
    std::copy_n(hash.bytes.begin(), 4, c.bytes.begin());
    return c;
}

std::string P2PV1MessageChecksum::to_string() const { return to_hex(bytes); }

Bytes frame_v1(const NetworkMessage& message, const std::array<std::uint8_t, 4>& magic) {
    bitcoin::ByteWriter w;
    w.bytes(magic);
    write_command(w, command_of(message));
    // Length and checksum are known only once the payload is encoded, so two zero words hold their
    // place. With 4 magic and 12 command bytes before them, length_at is 16 and the checksum
    // starts at 20.
    const std::size_t length_at = w.size();
    w.u32(0);
    w.u32(0);
    encode_payload(message, w);
    Bytes out = w.take();
    ByteSpan payload(out.data() + kV1HeaderSize, out.size() - kV1HeaderSize);
    const auto len = static_cast<std::uint32_t>(payload.size());
    // Little-endian: a length of 258 is stored as 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) out[length_at + i] = static_cast<std::uint8_t>(len >> (8 * i));
    const auto checksum = P2PV1MessageChecksum::from_payload(payload);
    std::copy(checksum.bytes.begin(), checksum.bytes.end(), out.begin() + length_at + 4);
    return out;
}

Result<V1Header, TransportError> parse_v1_header(ByteSpan header24, const std::array<std::uint8_t, 4>& magic) {
    bitcoin::ByteReader r(header24);
    V1Header h;
    r.read_into(h.magic.data(), 4);
    ByteSpan command = r.take(kCommandSize);
    h.length = r.u32();
    r.read_into(h.checksum.bytes.data(), 4);
    // The reads above are not checked one by one; a header that is too short is caught here,
    // before its fields are used.
    if (!r.ok()) return fail(TransportError{TransportError::Io{std::make_error_code(std::errc::io_error)}});
    if (h.length > kMaxMessageSize)
        return fail(TransportError{TransportError::OversizedMessage{kMaxMessageSize, h.length}});
    if (h.magic != magic) return fail(TransportError{TransportError::BadMagicBits{magic, h.magic}});
    // The command ends at its first zero byte, or takes all 12 bytes when there is none.
    const auto end = std::find(command.begin(), command.end(), std::uint8_t{0});
    h.command.assign(command.begin(), end);
    return h;
}

Result<NetworkMessage, TransportError> decode_v1(const V1Header& header, ByteSpan payload) {
    const auto checksum = P2PV1MessageChecksum::from_payload(payload);
    if (checksum != header.checksum)
        return fail(TransportError{TransportError::BadChecksum{checksum.bytes, header.checksum.bytes}});
    auto message = decode_payload(header.command, payload);
    if (!message) return fail(TransportError{TransportError::SerializationV1{message.error()}});
    return std::move(*message);
}

Bytes serialize_v2(const NetworkMessage& message) {
    bitcoin::ByteWriter w;
    const std::string_view command = command_of(message);
    const std::uint8_t id = short_id_of(command);
    w.u8(id);
    if (id == 0) write_command(w, command);
    encode_payload(message, w);
    return w.take();
}

Result<NetworkMessage, V2MessageError> deserialize_v2(ByteSpan contents) {
    auto deserialize_error = [](bitcoin::DecodeError e) {
        return fail(V2MessageError{V2MessageError::Deserialize{e}});
    };
    if (contents.empty()) return deserialize_error(bitcoin::DecodeError::UnexpectedEof);
    const std::uint8_t id = contents[0];
    ByteSpan rest = contents.subspan(1);
    std::string command;
    if (id == 0) {
        if (rest.size() < kCommandSize) return deserialize_error(bitcoin::DecodeError::UnexpectedEof);
        ByteSpan raw = rest.first(kCommandSize);
        const auto end = std::find(raw.begin(), raw.end(), std::uint8_t{0});
        // Only printable ASCII is accepted before the first zero byte.
        for (auto it = raw.begin(); it != end; ++it)
            if (*it < 32 || *it > 126) return deserialize_error(bitcoin::DecodeError::InvalidData);
        command.assign(raw.begin(), end);
        rest = rest.subspan(kCommandSize);
    } else if (id <= kShortIds.size()) {
        // Reverses short_id_of: id 1 reads index 0. Id 0 was handled above, so the subtraction
        // cannot wrap.
        command = kShortIds[id - 1];
    } else if (id == kUproofShortId) {
        // The payload is handed on as raw bytes, without going through decode_payload.
        return NetworkMessage(UnknownMessage{"uproof", Bytes(rest.begin(), rest.end())});
    } else {
        return fail(V2MessageError{V2MessageError::UnknownShortID{id}});
    }
    auto message = decode_payload(command, rest);
    if (!message) return deserialize_error(message.error());
    return std::move(*message);
}

}  // namespace tarvenix::wire
