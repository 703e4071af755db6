// The bridge's own encodings of what the Utreexo protocol pins, written from the message
// layouts and kept apart from the node's codec: "uproof", "getuproof", the accumulator
// state answered to "getcfilters" of filter type 1, and the version 1 frame and version 2
// packet contents (command or short id) around every payload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge/chain.hpp"

namespace tarvenix::bridge {

inline constexpr std::size_t kFrameHeaderSize = 24;
inline constexpr std::uint32_t kMaxPayload = 5'000'000;

// One message as it travels: its command and its payload bytes.
struct RawMessage {
    std::string command;
    Bytes payload;
};

void put_compact_size(Bytes& out, std::uint64_t v);

// "uproof": block hash, proof hashes, targets (compact sizes), then per leaf the header
// code (u32), the amount (u64) and the script type (with the script for Other).
struct UproofContent {
    bitcoin::uint256 block_hash;
    std::vector<Hash> hashes;
    std::vector<std::uint64_t> targets;
    std::vector<chain::CompactLeafData> leaf_data;
};
UproofContent uproof_of(const BlockRecord& record);
Bytes encode_uproof(const UproofContent& proof);

// "getuproof": block hash, one flag byte, then two length-prefixed bitmaps.
struct GetUproofRequest {
    bitcoin::uint256 block_hash;
    std::uint8_t flags = 0;
    Bytes first;
    Bytes second;
};
std::optional<GetUproofRequest> decode_getuproof(ByteSpan payload);

// The accumulator state: the leaf count (u64) then each root's 32 bytes, zero for Empty.
Bytes encode_acc_state(std::uint64_t leaves, std::span<const Hash> roots);

// Version 1 frame: magic, command padded to 12 bytes, length, checksum, payload.
Bytes frame_v1(const std::array<std::uint8_t, 4>& magic, const RawMessage& m);
struct FrameHeader {
    std::string command;
    std::uint32_t length = 0;
    std::array<std::uint8_t, 4> checksum{};
};
// nullopt for a wrong magic, an oversized payload or a command that is not ASCII.
std::optional<FrameHeader> parse_frame_header(const std::array<std::uint8_t, 4>& magic, ByteSpan header24);
bool checksum_matches(const FrameHeader& header, ByteSpan payload);

// Version 2 contents: a BIP324 short id (29 "uproof", 30 "getuproof") or 0 and the command.
Bytes v2_contents(const RawMessage& m);
std::optional<RawMessage> parse_v2_contents(ByteSpan contents);

}  // namespace tarvenix::bridge
