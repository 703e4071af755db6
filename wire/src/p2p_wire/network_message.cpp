/*
 * Converts between NetworkMessage values and the payload bytes of Bitcoin's peer-to-peer messages.
 * The position of a command in kCommands equals the index of its variant alternative, and
 * command_of and decode_indexed both depend on that. Encoding visits the variant and picks a write
 * overload by type; decoding finds the command, default-constructs the alternative and fills it
 * with the matching read overload. The readers return nothing: they leave errors on the
 * ByteReader, which decode_indexed checks once at the end. A write and its read must keep the same
 * field order.
 */
#include "wire/p2p_wire/network_message.hpp"

#include <type_traits>

namespace tarvenix::wire {

using bitcoin::ByteReader;
using bitcoin::ByteWriter;
using bitcoin::DecodeError;

namespace {

// Commands in the order of the NetworkMessage alternatives (UnknownMessage last).
constexpr std::array<std::string_view, std::variant_size_v<NetworkMessage> - 1> kCommands = {
    "version", "verack", "addr", "addrv2", "sendaddrv2", "inv", "getdata", "notfound", "getblocks", "getheaders",
    "headers", "block", "tx", "ping", "pong", "sendheaders", "getaddr", "mempool", "feefilter", "wtxidrelay",
    "sendcmpct", "cmpctblock", "getblocktxn", "blocktxn", "filterload", "filteradd", "filterclear",
    "merkleblock", "getcfilters", "cfilter", "getcfheaders", "cfheaders", "getcfcheckpt", "cfcheckpt", "alert",
    "reject",
};

// Smallest encodings of list elements, to bound counts by the bytes left.
constexpr std::size_t kMinTxSize = 10;

// ---- writers ----
void write(ByteWriter&, const EmptyPayload&) {}
// No length prefix is written, so raw bytes must be the last thing in a payload; the matching read
// takes everything that is left.
void write(ByteWriter& w, const RawPayload& p) { w.bytes(p.bytes); }
void write(ByteWriter& w, std::uint64_t v) { w.u64(v); }
void write(ByteWriter& w, std::int64_t v) { w.i64(v); }
void write(ByteWriter& w, const Bytes& b) { w.var_bytes(b); }
void write(ByteWriter& w, const std::string& s) {
    w.var_bytes(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
void write(ByteWriter& w, const bitcoin::Block& b) { b.serialize(w, true); }
void write(ByteWriter& w, const bitcoin::Transaction& t) { t.serialize(w, true); }

// Ports go in network byte order, unlike every other integer of the protocol.
void write_port(ByteWriter& w, std::uint16_t port) {
    // The high byte goes first: 8333 is 0x208d and is sent as 20 8d.
    w.u8(static_cast<std::uint8_t>(port >> 8));
    w.u8(static_cast<std::uint8_t>(port));
}
void write_net_address(ByteWriter& w, const NetAddress& a) {
    w.u64(a.services);
    w.bytes(a.ip);
    write_port(w, a.port);
}
// The relay byte is written every time, although the reader also accepts a message without it.
void write(ByteWriter& w, const VersionMessage& v) {
    w.i32(v.version);
    w.u64(v.services);
    w.i64(v.timestamp);
    write_net_address(w, v.receiver);
    write_net_address(w, v.sender);
    w.u64(v.nonce);
    write(w, v.user_agent);
    w.i32(v.start_height);
    w.u8(v.relay ? 1 : 0);
}
void write(ByteWriter& w, const AddrEntry& e) {
    w.u32(e.time);
    write_net_address(w, e.address);
}
// Unlike AddrEntry, services is a compact size and the address has a length prefix, because its
// size depends on the network id.
void write(ByteWriter& w, const AddrV2Entry& e) {
    w.u32(e.time);
    w.compact_size(e.services);
    w.u8(e.network_id);
    w.var_bytes(e.address);
    write_port(w, e.port);
}
void write(ByteWriter& w, const Inventory& i) {
    w.u32(i.type);
    w.hash(i.hash);
}
void write(ByteWriter& w, const BlockLocatorMessage& m) {
    w.u32(m.version);
    w.compact_size(m.locator.size());
    for (const auto& h : m.locator) w.hash(h);
    w.hash(m.stop_hash);
}
void write(ByteWriter& w, const SendCmpct& s) {
    w.u8(s.high_bandwidth ? 1 : 0);
    w.u64(s.version);
}
void write(ByteWriter& w, const CompactBlock& c) {
    c.header.serialize(w);
    w.u64(c.nonce);
    w.compact_size(c.short_ids.size());
    // Only the low 48 bits of an id are sent, lowest byte first: 0x060504030201 becomes 01 02 03
    // 04 05 06.
    for (auto id : c.short_ids)
        for (int i = 0; i < 6; ++i) w.u8(static_cast<std::uint8_t>(id >> (8 * i)));
    w.compact_size(c.prefilled.size());
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < c.prefilled.size(); ++i) {
        // Sends the gap since the previous index: 0, 1, 5 go out as 0, 0, 3. Indexes must strictly
        // ascend, or the unsigned subtraction wraps to a huge value.
        w.compact_size(c.prefilled[i].index - (i == 0 ? 0 : previous + 1));
        previous = c.prefilled[i].index;
        c.prefilled[i].tx.serialize(w, true);
    }
}
void write(ByteWriter& w, const GetBlockTxn& g) {
    w.hash(g.block_hash);
    w.compact_size(g.indexes.size());
    // Same gap coding as for prefilled transactions, with the same need for ascending order: 2, 3,
    // 7 become 2, 0, 3.
    for (std::size_t i = 0; i < g.indexes.size(); ++i)
        w.compact_size(g.indexes[i] - (i == 0 ? 0 : g.indexes[i - 1] + 1));
}
void write(ByteWriter& w, const BlockTxn& b) {
    w.hash(b.block_hash);
    w.compact_size(b.transactions.size());
    for (const auto& tx : b.transactions) tx.serialize(w, true);
}
void write(ByteWriter& w, const FilterLoad& f) {
    w.var_bytes(f.filter);
    w.u32(f.hash_funcs);
    w.u32(f.tweak);
    w.u8(f.flags);
}
void write(ByteWriter& w, const MerkleBlockMessage& m) {
    m.header.serialize(w);
    w.u32(m.total_transactions);
    w.compact_size(m.hashes.size());
    for (const auto& h : m.hashes) w.hash(h);
    w.var_bytes(m.flags);
}
void write(ByteWriter& w, const GetCFilters& g) {
    w.u8(g.filter_type);
    w.u32(g.start_height);
    w.hash(g.stop_hash);
}
void write(ByteWriter& w, const CFilter& f) {
    w.u8(f.filter_type);
    w.hash(f.block_hash);
    w.var_bytes(f.filter);
}
void write(ByteWriter& w, const CFHeaders& c) {
    w.u8(c.filter_type);
    w.hash(c.stop_hash);
    w.hash(c.previous_filter_header);
    w.compact_size(c.filter_hashes.size());
    for (const auto& h : c.filter_hashes) w.hash(h);
}
void write(ByteWriter& w, const GetCFCheckpt& g) {
    w.u8(g.filter_type);
    w.hash(g.stop_hash);
}
void write(ByteWriter& w, const CFCheckpt& c) {
    w.u8(c.filter_type);
    w.hash(c.stop_hash);
    w.compact_size(c.filter_headers.size());
    for (const auto& h : c.filter_headers) w.hash(h);
}
// data has no length prefix and runs to the end of the payload, so it has to stay last.
void write(ByteWriter& w, const Reject& r) {
    write(w, r.message);
    w.u8(r.code);
    write(w, r.reason);
    w.bytes(r.data);
}
// The element's write overload must be declared above this template: ordinary lookup sees only
// earlier declarations, and argument-dependent lookup doesn't find functions in the unnamed
// namespace.
template <class T>
void write(ByteWriter& w, const std::vector<T>& list) {
    w.compact_size(list.size());
    for (const auto& item : list) write(w, item);
}
// Headers travel with a transaction count of zero after each.
void write(ByteWriter& w, const std::vector<bitcoin::BlockHeader>& headers) {
    // As a non-template this overload is preferred over the generic list, which would leave out
    // the zero counts.
    w.compact_size(headers.size());
    for (const auto& h : headers) {
        h.serialize(w);
        w.u8(0);
    }
}

// ---- readers ----
void read(ByteReader&, EmptyPayload&) {}
// Consumes the rest of the payload, so the trailing-bytes check in decode_indexed can't fail for
// these messages.
void read(ByteReader& r, RawPayload& p) {
    ByteSpan rest = r.take(r.remaining());
    p.bytes.assign(rest.begin(), rest.end());
}
void read(ByteReader& r, std::uint64_t& v) { v = r.u64(); }
void read(ByteReader& r, std::int64_t& v) { v = r.i64(); }
void read(ByteReader& r, Bytes& b) { b = r.var_bytes(); }
void read(ByteReader& r, std::string& s) {
    Bytes b = r.var_bytes();
    s.assign(b.begin(), b.end());
}
void read(ByteReader& r, bitcoin::Block& b) { b = bitcoin::Block::read(r); }
void read(ByteReader& r, bitcoin::Transaction& t) { t = bitcoin::Transaction::read(r); }

std::uint16_t read_port(ByteReader& r) {
    const std::uint8_t hi = r.u8();  // network byte order; two statements fix the read order
    return static_cast<std::uint16_t>((hi << 8) | r.u8());
}
NetAddress read_net_address(ByteReader& r) {
    NetAddress a;
    a.services = r.u64();
    r.read_into(a.ip.data(), a.ip.size());
    a.port = read_port(r);
    return a;
}
void read(ByteReader& r, VersionMessage& v) {
    v.version = r.i32();
    v.services = r.u64();
    v.timestamp = r.i64();
    v.receiver = read_net_address(r);
    // Older peers end the message early; every field from here on is optional.
    if (r.at_end()) return;
    // From here to start_height the fields come together: a message that ends in the middle is an
    // error. Only one that stops right after receiver leaves them at their defaults.
    v.sender = read_net_address(r);
    v.nonce = r.u64();
    read(r, v.user_agent);
    v.start_height = r.i32();
    // A missing relay byte leaves the default of VersionMessage in place. ok() is tested first so
    // that a failed read above isn't followed by another.
    if (r.ok() && !r.at_end()) v.relay = r.u8() != 0;
}
void read(ByteReader& r, AddrEntry& e) {
    e.time = r.u32();
    e.address = read_net_address(r);
}
// The address length isn't compared with network_id here; AddrV2::from_bip155 makes that
// comparison when an AddrV2 is built.
void read(ByteReader& r, AddrV2Entry& e) {
    e.time = r.u32();
    e.services = r.compact_size();
    e.network_id = r.u8();
    e.address = r.var_bytes(512);  // BIP155: addresses longer than 512 bytes are refused
    e.port = read_port(r);
}
void read(ByteReader& r, Inventory& i) {
    i.type = r.u32();
    i.hash = r.hash();
}
void read_hashes(ByteReader& r, std::vector<uint256>& out) {
    // The second argument is the smallest size of one element, so the count is bounded by the
    // bytes left before resize allocates memory.
    out.resize(r.length(bitcoin::kMaxCompactSize, 32));
    for (auto& h : out) h = r.hash();
}
void read(ByteReader& r, BlockLocatorMessage& m) {
    m.version = r.u32();
    read_hashes(r, m.locator);
    m.stop_hash = r.hash();
}
void read(ByteReader& r, SendCmpct& s) {
    s.high_bandwidth = r.u8() != 0;
    s.version = r.u64();
}
// BIP152 sends each index as its distance from the one after the previous index (`next`);
// indexes past 16 bits are refused.
std::uint64_t read_index(ByteReader& r, std::uint64_t& next) {
    const std::uint64_t offset = r.compact_size();
    // offset is tested on its own first, so next + offset can't overflow when a peer sends a value
    // near the 64-bit limit. After index 0xffff, next is 0x10000 and any further index is refused.
    if (offset > 0xffff || next + offset > 0xffff) r.set_error(DecodeError::InvalidData);
    // With next at 2 and an offset of 3, the index is 5 and next becomes 6. A value is returned
    // even after an error, so callers must check the reader.
    const std::uint64_t index = next + offset;
    next = index + 1;
    return index;
}
void read(ByteReader& r, CompactBlock& c) {
    c.header = bitcoin::BlockHeader::read(r);
    c.nonce = r.u64();
    c.short_ids.resize(r.length(bitcoin::kMaxCompactSize, 6));
    for (auto& id : c.short_ids) {
        std::uint64_t v = 0;
        // Rebuilds the 48-bit value from its lowest byte upwards, the reverse of the loop in the
        // writer.
        for (int i = 0; i < 6; ++i) v |= static_cast<std::uint64_t>(r.u8()) << (8 * i);
        id = v;
    }
    // An entry takes at least 11 bytes: one for the index and 10 for a transaction, made of a
    // 4-byte version, two one-byte counts and a 4-byte lock time.
    c.prefilled.resize(r.length(bitcoin::kMaxCompactSize, 1 + kMinTxSize));
    std::uint64_t next = 0;
    for (auto& p : c.prefilled) {
        p.index = read_index(r, next);
        p.tx = bitcoin::Transaction::read(r);
        // Stops at the first error, so a short payload with a large count isn't looped over to the
        // end. The half-filled message is dropped by decode_indexed.
        if (!r.ok()) return;
    }
}
void read(ByteReader& r, GetBlockTxn& g) {
    g.block_hash = r.hash();
    // A compact size takes at least one byte, hence the 1. next starts at 0, so the first value is
    // the index itself.
    g.indexes.resize(r.length(bitcoin::kMaxCompactSize, 1));
    std::uint64_t next = 0;
    for (auto& index : g.indexes) {
        index = read_index(r, next);
        if (!r.ok()) return;
    }
}
void read(ByteReader& r, BlockTxn& b) {
    b.block_hash = r.hash();
    b.transactions.resize(r.length(bitcoin::kMaxCompactSize, kMinTxSize));
    for (auto& tx : b.transactions) {
        tx = bitcoin::Transaction::read(r);
        if (!r.ok()) return;
    }
}
void read(ByteReader& r, FilterLoad& f) {
    f.filter = r.var_bytes(36000);  // the BIP37 maximum filter size
    f.hash_funcs = r.u32();
    f.tweak = r.u32();
    f.flags = r.u8();
}
void read(ByteReader& r, MerkleBlockMessage& m) {
    m.header = bitcoin::BlockHeader::read(r);
    m.total_transactions = r.u32();
    read_hashes(r, m.hashes);
    m.flags = r.var_bytes();
}
void read(ByteReader& r, GetCFilters& g) {
    g.filter_type = r.u8();
    g.start_height = r.u32();
    g.stop_hash = r.hash();
}
void read(ByteReader& r, CFilter& f) {
    f.filter_type = r.u8();
    f.block_hash = r.hash();
    f.filter = r.var_bytes();
}
void read(ByteReader& r, CFHeaders& c) {
    c.filter_type = r.u8();
    c.stop_hash = r.hash();
    c.previous_filter_header = r.hash();
    read_hashes(r, c.filter_hashes);
}
void read(ByteReader& r, GetCFCheckpt& g) {
    g.filter_type = r.u8();
    g.stop_hash = r.hash();
}
void read(ByteReader& r, CFCheckpt& c) {
    c.filter_type = r.u8();
    c.stop_hash = r.hash();
    read_hashes(r, c.filter_headers);
}
// The two strings have length prefixes; what follows reason is taken whole as data, which may be
// empty.
void read(ByteReader& r, Reject& j) {
    read(r, j.message);
    j.code = r.u8();
    read(r, j.reason);
    ByteSpan rest = r.take(r.remaining());
    j.data.assign(rest.begin(), rest.end());
}

template <class T>
constexpr std::size_t min_size() {
    // The values add up from the writers: 4 + 32 for an inventory item, 4 + 8 + 16 + 2 for an
    // address entry, and 4 + 1 + 1 + 1 + 2 for an addrv2 entry with one-byte services and an empty
    // address. They must not exceed the true minimum, or valid lists would be refused.
    if constexpr (std::is_same_v<T, Inventory>) return 36;
    else if constexpr (std::is_same_v<T, AddrEntry>) return 30;
    else if constexpr (std::is_same_v<T, AddrV2Entry>) return 9;
    else return 1;
}
template <class T>
void read(ByteReader& r, std::vector<T>& list) {
    list.resize(r.length(bitcoin::kMaxCompactSize, min_size<T>()));
    for (auto& item : list) {
        read(r, item);
        if (!r.ok()) return;
    }
}
void read(ByteReader& r, std::vector<bitcoin::BlockHeader>& headers) {
    // The extra byte is the transaction count that follows each header.
    headers.resize(r.length(bitcoin::kMaxCompactSize, bitcoin::BlockHeader::kSize + 1));
    for (auto& h : headers) {
        h = bitcoin::BlockHeader::read(r);
        if (r.compact_size() != 0) r.set_error(DecodeError::InvalidData);  // headers carry no transactions
        if (!r.ok()) return;
    }
}

// Recurses over the command table at compile time, one instantiation per alternative, and compares
// names in table order at run time. A command that matches none isn't an error: it becomes an
// UnknownMessage with a copy of its name and payload.
template <std::size_t I = 0>
Result<NetworkMessage, DecodeError> decode_indexed(std::string_view command, ByteSpan payload) {
    if constexpr (I == kCommands.size()) {
        return NetworkMessage(UnknownMessage{std::string(command), Bytes(payload.begin(), payload.end())});
    } else {
        if (command != kCommands[I]) return decode_indexed<I + 1>(command, payload);
        using M = std::variant_alternative_t<I, NetworkMessage>;
        ByteReader r(payload);
        M message;
        read(r, message.value);
        // A read error is reported ahead of leftover bytes, since a reader that stopped early may
        // well have some left.
        if (!r.ok()) return fail(r.error());
        // The payload must be used up exactly. A message with EmptyPayload, whose read consumes
        // nothing, is therefore accepted only at length zero.
        if (!r.at_end()) return fail(DecodeError::TrailingBytes);
        return NetworkMessage(std::in_place_index<I>, std::move(message));
    }
}

}  // namespace

// For an unknown message the view points into the message itself and is valid only while that
// lives; the other names are literals with static lifetime.
std::string_view command_of(const NetworkMessage& message) {
    if (const auto* unknown = std::get_if<UnknownMessage>(&message)) return unknown->command;
    // UnknownMessage is the last alternative and has been handled above, so index() stays within
    // kCommands.
    return kCommands[message.index()];
}

// Appends to w only the payload. The bytes of an unknown message go out as they were received, so
// decoding and encoding it again gives the same payload.
void encode_payload(const NetworkMessage& message, ByteWriter& w) {
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, UnknownMessage>) w.bytes(m.payload);
            else write(w, m.value);
        },
        message);
}

Bytes encode_payload(const NetworkMessage& message) {
    ByteWriter w;
    encode_payload(message, w);
    return w.take();
}

Result<NetworkMessage, DecodeError> decode_payload(std::string_view command, ByteSpan payload) {
    return decode_indexed(command, payload);
}

}  // namespace tarvenix::wire
