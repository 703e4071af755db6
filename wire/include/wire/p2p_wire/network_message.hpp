// The P2P protocol's messages (protocol version 70016, with addrv2, sendaddrv2 and
// wtxidrelay) and their payload encodings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/serialize.hpp"
#include "bitcoin/transaction.hpp"

namespace tarvenix::wire {

using bitcoin::uint256;

// Serves both as the signed default of VersionMessage::version and as the unsigned one of
// BlockLocatorMessage::version; it is positive, so both hold the same value.
inline constexpr std::int32_t kProtocolVersion = 70016;

// The address form of "version" and "addr": services, IPv6 (or IPv4-mapped) bytes and port.
struct NetAddress {
    std::uint64_t services = 0;
    std::array<std::uint8_t, 16> ip{};
    // 8333 is 0x208D and is sent as 20 8D, while the protocol's other integers are little-endian.
    std::uint16_t port = 0;  // big-endian on the wire
    friend bool operator==(const NetAddress&, const NetAddress&) = default;
};

struct VersionMessage {
    std::int32_t version = kProtocolVersion;
    std::uint64_t services = 0;
    std::int64_t timestamp = 0;
    NetAddress receiver;
    NetAddress sender;
    // A random value per connection: a node that receives its own nonce back has connected to
    // itself.
    std::uint64_t nonce = 0;
    std::string user_agent;
    std::int32_t start_height = 0;
    // False asks the peer, under BIP37, to announce no transactions until a filter is loaded or
    // cleared.
    bool relay = false;
    friend bool operator==(const VersionMessage&, const VersionMessage&) = default;
};

struct AddrEntry {
    // Kept here and not in NetAddress because the two addresses inside "version" travel without a
    // time.
    std::uint32_t time = 0;
    NetAddress address;
    friend bool operator==(const AddrEntry&, const AddrEntry&) = default;
};

// One BIP155 entry; the address bytes are interpreted by the address layer.
struct AddrV2Entry {
    std::uint32_t time = 0;
    std::uint64_t services = 0;
    // A raw byte and not an AddrKind, so an id outside the known networks is kept as received;
    // AddrV2::from_bip155 checks it against the address length.
    std::uint8_t network_id = 0;
    Bytes address;
    std::uint16_t port = 0;
    friend bool operator==(const AddrV2Entry&, const AddrV2Entry&) = default;
};

// Unscoped, so its values convert directly to the plain integer in Inventory::type, which can also
// hold a type not listed here.
enum InventoryType : std::uint32_t {
    kInvError = 0,
    kInvTx = 1,
    kInvBlock = 2,
    kInvFilteredBlock = 3,
    kInvCompactBlock = 4,
    kInvWtx = 5,
    // Bit 30 asks for the witness form of the base type: kInvBlock (2) with the flag is
    // 0x40000002.
    kInvWitnessFlag = 1u << 30,
    kInvWitnessTx = kInvTx | kInvWitnessFlag,
    kInvWitnessBlock = kInvBlock | kInvWitnessFlag,
    kInvWitnessFilteredBlock = kInvFilteredBlock | kInvWitnessFlag,
};

struct Inventory {
    std::uint32_t type = 0;
    uint256 hash;
    friend bool operator==(const Inventory&, const Inventory&) = default;
};

struct BlockLocatorMessage {  // getblocks and getheaders
    std::uint32_t version = kProtocolVersion;
    // Hashes run from the newest block back towards genesis; the peer answers from the first one
    // it finds on its own chain.
    std::vector<uint256> locator;
    uint256 stop_hash;
    friend bool operator==(const BlockLocatorMessage&, const BlockLocatorMessage&) = default;
};

struct SendCmpct {
    bool high_bandwidth = false;
    std::uint64_t version = 0;
    friend bool operator==(const SendCmpct&, const SendCmpct&) = default;
};

struct PrefilledTransaction {
    // Each wire value is the gap after the previous index, less one: 0, 3, 4 is sent as 0, 2, 0.
    // Indexes must therefore be strictly ascending, since a repeat or a step back has no encoding.
    std::uint64_t index = 0;  // differentially encoded on the wire
    bitcoin::Transaction tx;
    friend bool operator==(const PrefilledTransaction&, const PrefilledTransaction&) = default;
};

struct CompactBlock {
    bitcoin::BlockHeader header;
    // Hashed together with the header to key the short ids, so the ids of one compact block mean
    // nothing in another.
    std::uint64_t nonce = 0;
    // Only the low 48 bits fit on the wire, so a value must stay below 2^48.
    std::vector<std::uint64_t> short_ids;  // 6 bytes each
    std::vector<PrefilledTransaction> prefilled;
    friend bool operator==(const CompactBlock&, const CompactBlock&) = default;
};

struct GetBlockTxn {
    uint256 block_hash;
    // Follows the same gap rule as PrefilledTransaction::index, so the order must be strictly
    // ascending here too.
    std::vector<std::uint64_t> indexes;  // differentially encoded on the wire
    friend bool operator==(const GetBlockTxn&, const GetBlockTxn&) = default;
};

struct BlockTxn {
    uint256 block_hash;
    std::vector<bitcoin::Transaction> transactions;
    friend bool operator==(const BlockTxn&, const BlockTxn&) = default;
};

struct FilterLoad {
    Bytes filter;
    std::uint32_t hash_funcs = 0;
    std::uint32_t tweak = 0;
    std::uint8_t flags = 0;
    friend bool operator==(const FilterLoad&, const FilterLoad&) = default;
};

struct MerkleBlockMessage {
    bitcoin::BlockHeader header;
    // Fixes the shape of the merkle tree, without which the hashes and flags cannot be placed.
    std::uint32_t total_transactions = 0;
    std::vector<uint256> hashes;
    // Bits of a depth-first walk through the partial tree, eight to a byte, least significant bit
    // first.
    Bytes flags;
    friend bool operator==(const MerkleBlockMessage&, const MerkleBlockMessage&) = default;
};

struct GetCFilters {  // getcfilters and getcfheaders
    std::uint8_t filter_type = 0;
    // The range runs from this height up to and including the block named by stop_hash.
    std::uint32_t start_height = 0;
    uint256 stop_hash;
    friend bool operator==(const GetCFilters&, const GetCFilters&) = default;
};

struct CFilter {
    std::uint8_t filter_type = 0;
    uint256 block_hash;
    Bytes filter;
    friend bool operator==(const CFilter&, const CFilter&) = default;
};

struct CFHeaders {
    std::uint8_t filter_type = 0;
    uint256 stop_hash;
    // The starting link for the chain: each filter header is the double SHA-256 of a filter hash
    // followed by the previous header, so the headers can be recomputed from filter_hashes.
    uint256 previous_filter_header;
    std::vector<uint256> filter_hashes;
    friend bool operator==(const CFHeaders&, const CFHeaders&) = default;
};

struct GetCFCheckpt {
    std::uint8_t filter_type = 0;
    uint256 stop_hash;
    friend bool operator==(const GetCFCheckpt&, const GetCFCheckpt&) = default;
};

struct CFCheckpt {
    std::uint8_t filter_type = 0;
    uint256 stop_hash;
    // One header for every 1,000th block up to stop_hash.
    std::vector<uint256> filter_headers;
    friend bool operator==(const CFCheckpt&, const CFCheckpt&) = default;
};

struct Reject {
    std::string message;
    std::uint8_t code = 0;
    std::string reason;
    Bytes data;  // the rejected object's hash, when given
    friend bool operator==(const Reject&, const Reject&) = default;
};

// A command this codec does not decode, with its raw payload ("uproof", "getuproof", ...).
struct UnknownMessage {
    // Held at run time because this one type stands for many commands, whereas the type alone
    // identifies the others.
    std::string command;
    Bytes payload;
    friend bool operator==(const UnknownMessage&, const UnknownMessage&) = default;
};

// Each message kind is a distinct type so the variant can tell them apart.
template <class Tag, class T>
struct Tagged {
    // Tag appears in no member and only separates types: InvMsg and GetDataMsg hold the same
    // vector, and std::get by type would not compile if one type occurred twice in the variant.
    T value;
    friend bool operator==(const Tagged&, const Tagged&) = default;
};
struct EmptyPayload {
    friend bool operator==(const EmptyPayload&, const EmptyPayload&) = default;
};
// A payload kept as its bytes (the retired "alert").
struct RawPayload {
    Bytes bytes;
    friend bool operator==(const RawPayload&, const RawPayload&) = default;
};

// Declares an empty tag and the alias built on it, so PingMsg gets PingMsgTag. The final semicolon
// comes from the use. A payload type with a top-level comma would be split into two macro
// arguments and needs an alias first. A new message must also be added to the NetworkMessage
// variant below.
#define TVX_MESSAGE(Name, Payload) \
    struct Name##Tag {};           \
    using Name = Tagged<Name##Tag, Payload>
TVX_MESSAGE(VersionMsg, VersionMessage);
TVX_MESSAGE(VerackMsg, EmptyPayload);
TVX_MESSAGE(AddrMsg, std::vector<AddrEntry>);
TVX_MESSAGE(AddrV2Msg, std::vector<AddrV2Entry>);
// BIP155 has this sent before "verack", so it belongs to the handshake; the same holds for
// WtxidRelayMsg under BIP339.
TVX_MESSAGE(SendAddrV2Msg, EmptyPayload);
TVX_MESSAGE(InvMsg, std::vector<Inventory>);
TVX_MESSAGE(GetDataMsg, std::vector<Inventory>);
TVX_MESSAGE(NotFoundMsg, std::vector<Inventory>);
TVX_MESSAGE(GetBlocksMsg, BlockLocatorMessage);
TVX_MESSAGE(GetHeadersMsg, BlockLocatorMessage);
TVX_MESSAGE(HeadersMsg, std::vector<bitcoin::BlockHeader>);
TVX_MESSAGE(BlockMsg, bitcoin::Block);
TVX_MESSAGE(TxMsg, bitcoin::Transaction);
TVX_MESSAGE(PingMsg, std::uint64_t);
// Carries back the value of the ping it answers, which is how the two are matched.
TVX_MESSAGE(PongMsg, std::uint64_t);
TVX_MESSAGE(SendHeadersMsg, EmptyPayload);
TVX_MESSAGE(GetAddrMsg, EmptyPayload);
TVX_MESSAGE(MempoolMsg, EmptyPayload);
// A fee rate in satoshis per 1,000 virtual bytes, below which the peer should not announce
// transactions.
TVX_MESSAGE(FeeFilterMsg, std::int64_t);
TVX_MESSAGE(WtxidRelayMsg, EmptyPayload);
TVX_MESSAGE(SendCmpctMsg, SendCmpct);
TVX_MESSAGE(CmpctBlockMsg, CompactBlock);
TVX_MESSAGE(GetBlockTxnMsg, GetBlockTxn);
TVX_MESSAGE(BlockTxnMsg, BlockTxn);
TVX_MESSAGE(FilterLoadMsg, FilterLoad);
TVX_MESSAGE(FilterAddMsg, Bytes);
TVX_MESSAGE(FilterClearMsg, EmptyPayload);
TVX_MESSAGE(MerkleBlockMsg, MerkleBlockMessage);
TVX_MESSAGE(GetCFiltersMsg, GetCFilters);
TVX_MESSAGE(CFilterMsg, CFilter);
TVX_MESSAGE(GetCFHeadersMsg, GetCFilters);
TVX_MESSAGE(CFHeadersMsg, CFHeaders);
TVX_MESSAGE(GetCFCheckptMsg, GetCFCheckpt);
TVX_MESSAGE(CFCheckptMsg, CFCheckpt);
TVX_MESSAGE(AlertMsg, RawPayload);
TVX_MESSAGE(RejectMsg, Reject);
#undef TVX_MESSAGE

using NetworkMessage =
    std::variant<VersionMsg, VerackMsg, AddrMsg, AddrV2Msg, SendAddrV2Msg, InvMsg, GetDataMsg, NotFoundMsg, GetBlocksMsg, GetHeadersMsg, HeadersMsg,
                 BlockMsg, TxMsg, PingMsg, PongMsg, SendHeadersMsg, GetAddrMsg, MempoolMsg, FeeFilterMsg, WtxidRelayMsg, SendCmpctMsg,
                 CmpctBlockMsg, GetBlockTxnMsg, BlockTxnMsg, FilterLoadMsg, FilterAddMsg, FilterClearMsg, MerkleBlockMsg,
                 GetCFiltersMsg, CFilterMsg, GetCFHeadersMsg, CFHeadersMsg, GetCFCheckptMsg, CFCheckptMsg, AlertMsg,
                 RejectMsg, UnknownMessage>;

// The message's command ("version", "block", ...; an unknown message's own command).
std::string_view command_of(const NetworkMessage& message);

// Covers the payload alone; the command and framing are added by frame_v1 or serialize_v2.
void encode_payload(const NetworkMessage& message, bitcoin::ByteWriter& w);
// Gives the payload as a buffer of its own, useful where its length and checksum must be known
// before a header can be written.
Bytes encode_payload(const NetworkMessage& message);

// Decodes a payload by command. An unknown command gives an UnknownMessage; a payload that
// does not decode, or is not consumed entirely, is an error.
Result<NetworkMessage, bitcoin::DecodeError> decode_payload(std::string_view command, ByteSpan payload);

}  // namespace tarvenix::wire
