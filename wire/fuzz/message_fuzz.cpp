// Arbitrary bytes from a peer: as the contents of a version 2 packet, as a version 1 command
// and payload (the checksum made to match, so decoding is reached), and as a version 1 header.
// Whatever decodes must encode again and decode once more.
#include <cstdlib>

#include "wire/p2p_wire/network_message_ext.hpp"

using namespace tarvenix;
using namespace tarvenix::wire;

namespace {

void require(bool property) {
    if (!property) std::abort();
}

constexpr std::array<std::uint8_t, 4> kMagic = {0xfa, 0xbf, 0xb5, 0xda};

void fuzz_v2(ByteSpan contents) {
    auto message = deserialize_v2(contents);
    if (!message) return;
    require(deserialize_v2(serialize_v2(*message)).has_value());
}

void fuzz_v1_payload(ByteSpan input) {
    // The first 12 bytes are the header's command field as a peer would send it; the checksum
    // and length are made to match the rest, the payload.
    if (input.size() < 12) return;
    const ByteSpan payload = input.subspan(12);
    bitcoin::ByteWriter w;
    w.bytes(kMagic);
    w.bytes(input.first(12));
    w.u32(static_cast<std::uint32_t>(payload.size()));
    w.bytes(P2PV1MessageChecksum::from_payload(payload).bytes);
    const Bytes header_bytes = w.take();
    auto header = parse_v1_header(header_bytes, kMagic);
    if (!header) return;
    auto message = decode_v1(*header, payload);
    if (!message) return;
    const Bytes frame = frame_v1(*message, kMagic);
    require(frame.size() >= kV1HeaderSize);
    auto again = parse_v1_header(ByteSpan(frame).first(kV1HeaderSize), kMagic);
    require(again.has_value());
    require(decode_v1(*again, ByteSpan(frame).subspan(kV1HeaderSize)).has_value());
}

void fuzz_v1_header(ByteSpan input) {
    if (input.size() < kV1HeaderSize) return;
    auto header = parse_v1_header(input.first(kV1HeaderSize), kMagic);
    if (header) require(header->length <= kMaxMessageSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const ByteSpan rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: fuzz_v2(rest); break;
        case 1: fuzz_v1_payload(rest); break;
        default: fuzz_v1_header(rest); break;
    }
    return 0;
}
