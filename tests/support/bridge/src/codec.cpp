/*
 * Turns messages into bytes and back for the two peer-to-peer transports, and encodes the Utreexo
 * payloads they carry. A plain message gets a 24-byte header whose length and checksum are parsed
 * first and checked against the payload later; an encrypted one gets a short id or a spelled-out
 * command inside the packet. The readers take a view of the input, move it forward past what they
 * consumed, and answer nullopt for malformed bytes.
 */
#include "bridge/codec.hpp"

#include <algorithm>

#include "bitcoin/hash.hpp"

namespace tarvenix::bridge {

namespace {

// BIP324 short ids 1 to 28, then the two Utreexo ones.
constexpr std::array<const char*, 31> kShortIds = {
    "",           "addr",        "block",     "blocktxn",     "cmpctblock", "feefilter",   "filteradd",
    "filterclear", "filterload", "getblocks", "getblocktxn",  "getdata",    "getheaders",  "headers",
    "inv",        "mempool",     "merkleblock", "notfound",   "ping",       "pong",        "sendcmpct",
    "tx",         "getcfilters", "cfilter",   "getcfheaders", "cfheaders",  "getcfcheckpt", "cfcheckpt",
    "addrv2",     "uproof",      "getuproof"};

// Writes the n lowest bytes of v, lowest first, so 0x0102 with n = 2 becomes 02 01. Higher bytes
// are dropped, so the caller must pick an n that holds the value.
void put_le(Bytes& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_hash(Bytes& out, const bitcoin::uint256& h) { out.insert(out.end(), h.bytes.begin(), h.bytes.end()); }

// The command field is 12 bytes wide: a shorter name is padded with zeros and a longer one is cut.
void put_command(Bytes& out, const std::string& command) {
    for (std::size_t i = 0; i < 12; ++i) out.push_back(i < command.size() ? static_cast<std::uint8_t>(command[i]) : 0);
}

// Reads a compact size in its shortest form.
std::optional<std::uint64_t> read_compact_size(ByteSpan& in) {
    if (in.empty()) return std::nullopt;
    const std::uint8_t b = in[0];
    const std::size_t n = b < 0xfd ? 0 : b == 0xfd ? 2 : b == 0xfe ? 4 : 8;
    if (in.size() < 1 + n) return std::nullopt;
    std::uint64_t v = b;
    if (n > 0) {
        v = 0;
        // Works from the last byte back to the first because the lowest byte comes first on the
        // wire: fd 00 01 gives 0x0100, or 256.
        for (std::size_t i = n; i-- > 0;) v = (v << 8) | in[1 + i];
        // Each width has a smallest value that needs it. fd fc 00 would be 252, which fits the
        // single-byte form, so it is refused and every number has one encoding.
        const std::uint64_t min = n == 2 ? 0xfd : n == 4 ? 0x10000 : 0x100000000ULL;
        if (v < min) return std::nullopt;
    }
    in = in.subspan(1 + n);
    return v;
}

std::optional<Bytes> read_var_bytes(ByteSpan& in) {
    const auto n = read_compact_size(in);
    // Compared with the bytes that are really there before anything is allocated, so a huge
    // claimed length costs no memory. On this failure the view has already moved past the size,
    // which is harmless only if the caller gives up.
    if (!n || *n > in.size()) return std::nullopt;
    Bytes out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*n));
    in = in.subspan(static_cast<std::size_t>(*n));
    return out;
}

// Needs at least 12 bytes. The name is printable ASCII up to the first zero, and after that zero
// the rest must be zero too, so a name that goes on after a gap is refused.
std::optional<std::string> command_of(ByteSpan twelve) {
    std::string out;
    std::size_t i = 0;
    for (; i < 12 && twelve[i] != 0; ++i) {
        if (twelve[i] < 32 || twelve[i] > 126) return std::nullopt;
        out.push_back(static_cast<char>(twelve[i]));
    }
    for (; i < 12; ++i)
        if (twelve[i] != 0) return std::nullopt;
    return out;
}

}  // namespace

// The inverse of read_compact_size, choosing the shortest form it accepts: 252 is the byte fc,
// while 253 is fd fd 00.
void put_compact_size(Bytes& out, std::uint64_t v) {
    if (v < 0xfd) put_le(out, v, 1);
    else if (v <= 0xffff) { out.push_back(0xfd); put_le(out, v, 2); }
    else if (v <= 0xffffffff) { out.push_back(0xfe); put_le(out, v, 4); }
    else { out.push_back(0xff); put_le(out, v, 8); }
}

UproofContent uproof_of(const BlockRecord& record) {
    return {record.hash, record.proof.hashes, record.proof.targets, record.leaf_data};
}

// Counts and targets are compact sizes, while header code and amount have fixed widths of 4 and 8
// bytes. The order of fields is the format, so it can't be changed on its own.
Bytes encode_uproof(const UproofContent& p) {
    Bytes out;
    put_hash(out, p.block_hash);
    put_compact_size(out, p.hashes.size());
    for (const auto& h : p.hashes) out.insert(out.end(), h.bytes().begin(), h.bytes().end());
    put_compact_size(out, p.targets.size());
    for (const auto t : p.targets) put_compact_size(out, t);
    put_compact_size(out, p.leaf_data.size());
    for (const auto& leaf : p.leaf_data) {
        put_le(out, leaf.header_code, 4);
        put_le(out, leaf.amount, 8);
        out.push_back(static_cast<std::uint8_t>(leaf.spk_ty.kind));
        // Only this kind carries its script; for the others the kind byte is all that is sent.
        if (leaf.spk_ty.kind == chain::SpkType::Kind::Other) {
            put_compact_size(out, leaf.spk_ty.script.size());
            out.insert(out.end(), leaf.spk_ty.script.bytes().begin(), leaf.spk_ty.script.bytes().end());
        }
    }
    return out;
}

// Expects a 32-byte hash, one flag byte and two length-prefixed byte strings, with nothing after
// them. The two strings are handed on undecoded.
std::optional<GetUproofRequest> decode_getuproof(ByteSpan in) {
    if (in.size() < 33) return std::nullopt;
    GetUproofRequest r;
    std::copy(in.begin(), in.begin() + 32, r.block_hash.bytes.begin());
    r.flags = in[32];
    in = in.subspan(33);
    auto first = read_var_bytes(in);
    if (!first) return std::nullopt;
    auto second = read_var_bytes(in);
    if (!second || !in.empty()) return std::nullopt;
    r.first = std::move(*first);
    r.second = std::move(*second);
    return r;
}

// An absent root still takes 32 zero bytes, so the later roots keep their places: three roots
// always give 8 + 96 = 104 bytes.
Bytes encode_acc_state(std::uint64_t leaves, std::span<const Hash> roots) {
    Bytes out;
    put_le(out, leaves, 8);
    for (const auto& r : roots) {
        if (r.is_present()) out.insert(out.end(), r.bytes().begin(), r.bytes().end());
        else out.insert(out.end(), 32, 0);
    }
    return out;
}

Bytes frame_v1(const std::array<std::uint8_t, 4>& magic, const RawMessage& m) {
    Bytes out(magic.begin(), magic.end());
    put_command(out, m.command);
    put_le(out, m.payload.size(), 4);
    const bitcoin::uint256 check = bitcoin::sha256d(m.payload);
    out.insert(out.end(), check.bytes.begin(), check.bytes.begin() + 4);
    out.insert(out.end(), m.payload.begin(), m.payload.end());
    return out;
}

// Looks only at the header. The length limit is applied here so that a caller can refuse an
// oversized message before it starts to collect the payload.
std::optional<FrameHeader> parse_frame_header(const std::array<std::uint8_t, 4>& magic, ByteSpan h) {
    if (h.size() < kFrameHeaderSize || !std::equal(magic.begin(), magic.end(), h.begin())) return std::nullopt;
    FrameHeader out;
    const auto command = command_of(h.subspan(4, 12));
    if (!command) return std::nullopt;
    out.command = *command;
    for (int i = 3; i >= 0; --i) out.length = (out.length << 8) | h[16 + static_cast<std::size_t>(i)];
    if (out.length > kMaxPayload) return std::nullopt;
    std::copy(h.begin() + 20, h.begin() + 24, out.checksum.begin());
    return out;
}

bool checksum_matches(const FrameHeader& header, ByteSpan payload) {
    const bitcoin::uint256 check = bitcoin::sha256d(payload);
    return std::equal(header.checksum.begin(), header.checksum.end(), check.bytes.begin());
}

Bytes v2_contents(const RawMessage& m) {
    Bytes out;
    // The search starts at index 1 because a leading zero byte marks the long form. "ping" is sent
    // as the single byte 18, while "version" is not in the table and takes 13 bytes.
    const auto it = std::find(kShortIds.begin() + 1, kShortIds.end(), m.command);
    if (it != kShortIds.end()) {
        out.push_back(static_cast<std::uint8_t>(it - kShortIds.begin()));
    } else {
        out.push_back(0);
        put_command(out, m.command);
    }
    out.insert(out.end(), m.payload.begin(), m.payload.end());
    return out;
}

std::optional<RawMessage> parse_v2_contents(ByteSpan c) {
    if (c.empty()) return std::nullopt;
    if (c[0] == 0) {
        if (c.size() < 13) return std::nullopt;
        auto command = command_of(c.subspan(1, 12));
        if (!command) return std::nullopt;
        return RawMessage{*command, Bytes(c.begin() + 13, c.end())};
    }
    if (c[0] >= kShortIds.size()) return std::nullopt;
    return RawMessage{kShortIds[c[0]], Bytes(c.begin() + 1, c.end())};
}

}  // namespace tarvenix::bridge
