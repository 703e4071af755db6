/*
 * Checks that peer messages survive encoding and decoding in the v1 framing and the v2 short-id
 * form, and that damaged input gives the expected error. The message tests go from a value to
 * bytes, then parse the header and decode the payload, as v1 needs the header's length and
 * checksum first. The block proof tests do the same for the Utreexo request and proof payloads,
 * ending with a proof that must still verify after the trip. Most inputs are built here; one test
 * uses a real block.
 */
#include "wire/p2p_wire/network_message.hpp"

#include <gtest/gtest.h>

#include "forest/forest.hpp"

#include "base/testing/vectors.hpp"
#include "bitcoin/network.hpp"
#include "wire/p2p_wire/block_proof.hpp"
#include "wire/p2p_wire/network_message_ext.hpp"

namespace tarvenix::wire {
namespace {

using bitcoin::Network;

// The input carries a witness of two items, 2 and 33 bytes long, so the transaction needs the
// segwit encoding. An encoder that dropped the witness would break the equality checks of the
// round trips.
bitcoin::Transaction sample_tx() {
    bitcoin::Transaction tx;
    bitcoin::TxIn in;
    in.prevout.txid.bytes[0] = 7;
    in.prevout.vout = 3;
    in.script_sig = bitcoin::Script{0x51};
    in.witness = {Bytes{1, 2}, Bytes(33, 4)};
    tx.inputs.push_back(in);
    tx.outputs.push_back({5000, bitcoin::Script{0x00, 0x14}});
    return tx;
}

// One value of every message kind.
std::vector<NetworkMessage> every_kind() {
    uint256 h;
    h.bytes[5] = 9;
    const auto& genesis = bitcoin::genesis_block(Network::Regtest);
    VersionMessage v;
    v.services = 0x1009;
    v.timestamp = 1700000000;
    v.receiver.ip[15] = 1;
    v.receiver.port = 8333;
    v.nonce = 42;
    v.user_agent = "/tarvenix:0.1.0/";
    v.start_height = 800000;
    v.relay = true;
    // Network id 4 with a 32-byte address is the Tor v3 form of BIP155, which the older addr
    // message has no room for.
    AddrV2Entry onion{1700000000, 9, 4, Bytes(32, 0xab), 9050};
    // The first short id is the largest that fits the 6 bytes BIP152 gives it, so losing a high
    // byte would show.
    CompactBlock cb{genesis.header, 77, {0x0000ffffffffffffULL, 1}, {{0, sample_tx()}, {3, sample_tx()}}};
    return {
        VersionMsg{v}, VerackMsg{}, AddrMsg{{{1700000000, v.receiver}}}, AddrV2Msg{{onion}}, SendAddrV2Msg{},
        InvMsg{{{kInvWitnessBlock, h}}}, GetDataMsg{{{kInvWitnessTx, h}, {kInvBlock, h}}}, NotFoundMsg{{{kInvTx, h}}},
        GetBlocksMsg{{kProtocolVersion, {h, h}, {}}}, GetHeadersMsg{{kProtocolVersion, {h}, h}},
        HeadersMsg{{genesis.header, genesis.header}}, BlockMsg{genesis}, TxMsg{sample_tx()}, PingMsg{1}, PongMsg{2},
        SendHeadersMsg{}, GetAddrMsg{}, MempoolMsg{}, FeeFilterMsg{1000}, WtxidRelayMsg{}, SendCmpctMsg{{true, 2}},
        CmpctBlockMsg{cb}, GetBlockTxnMsg{{h, {1, 2, 10}}}, BlockTxnMsg{{h, {sample_tx()}}},
        FilterLoadMsg{{Bytes{1, 2, 3}, 5, 6, 1}}, FilterAddMsg{Bytes{9}}, FilterClearMsg{},
        MerkleBlockMsg{{genesis.header, 1, {h}, Bytes{1}}}, GetCFiltersMsg{{0, 100, h}}, CFilterMsg{{0, h, Bytes{1, 2}}},
        GetCFHeadersMsg{{0, 5, h}}, CFHeadersMsg{{0, h, h, {h, h}}}, GetCFCheckptMsg{{0, h}},
        CFCheckptMsg{{0, h, {h}}}, AlertMsg{{Bytes{1, 2, 3}}}, RejectMsg{{"tx", 0x10, "bad", Bytes(32, 1)}},
        UnknownMessage{"uproof", Bytes{1, 2, 3}},
    };
}

TEST(NetworkMessage, EveryKindRoundTripsInBothFramings) {
    const auto magic = bitcoin::message_start(Network::Bitcoin);
    auto messages = every_kind();
    // Fails when a message kind is added to the variant without a sample in every_kind(). Only the
    // count is compared, so each sample must be of a different kind for the check to mean full
    // coverage.
    ASSERT_EQ(messages.size(), std::variant_size_v<NetworkMessage>);
    for (const auto& m : messages) {
        const std::string command(command_of(m));
        Bytes frame = frame_v1(m, magic);
        auto header = parse_v1_header(ByteSpan(frame).first(kV1HeaderSize), magic);
        // Must be an ASSERT, since the header is dereferenced just below; the command in the
        // output names the failing kind.
        ASSERT_TRUE(header) << command;
        EXPECT_EQ(header->command, command);
        auto decoded = decode_v1(*header, ByteSpan(frame).subspan(kV1HeaderSize));
        ASSERT_TRUE(decoded) << command << ": " << decoded.error().debug();
        EXPECT_EQ(*decoded, m) << command;

        auto v2 = deserialize_v2(serialize_v2(m));
        ASSERT_TRUE(v2) << command << ": " << v2.error().debug();
        EXPECT_EQ(*v2, m) << command;
    }
}

TEST(NetworkMessage, ShortIdsFollowTheTable) {
    // The first byte of the v2 form is the short id. UnknownMessage gets its id from the command
    // name: "uproof" is written as 29 and "getuproof" as 30. Version has no short id, so it starts
    // with 0 and its name follows.
    const std::pair<NetworkMessage, std::uint8_t> cases[] = {
        {PingMsg{1}, 18}, {BlockMsg{bitcoin::genesis_block(Network::Bitcoin)}, 2}, {AddrV2Msg{}, 28},
        {VersionMsg{}, 0}, {UnknownMessage{"uproof", {}}, 29}, {UnknownMessage{"getuproof", {}}, 30},
    };
    for (const auto& [m, id] : cases) EXPECT_EQ(serialize_v2(m)[0], id) << command_of(m);
    // Id 29 with nothing after it is an empty "uproof"; 30 and above are not read.
    auto empty_uproof = deserialize_v2(Bytes{29});
    ASSERT_TRUE(empty_uproof);
    EXPECT_EQ(std::get<UnknownMessage>(*empty_uproof), (UnknownMessage{"uproof", {}}));
    for (std::uint8_t id : {30, 31, 255}) {
        auto r = deserialize_v2(Bytes{id});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (V2MessageError{V2MessageError::UnknownShortID{id}}));
    }
    // A command byte outside printable ASCII cannot be decoded.
    Bytes bad(13, 0);
    // Byte 0 stays 0, which announces a 12-byte command name, hence 13 bytes in all. The name
    // starts with a valid letter, so it is 0x7f, one past the last printable character, that
    // causes the refusal.
    bad[1] = 'a';
    bad[2] = 0x7f;
    EXPECT_FALSE(deserialize_v2(bad));
}

TEST(NetworkMessage, V1FramingErrors) {
    const auto magic = bitcoin::message_start(Network::Bitcoin);
    Bytes frame = frame_v1(PingMsg{7}, magic);
    auto header_of = [&](Bytes f) { return parse_v1_header(ByteSpan(f).first(kV1HeaderSize), magic); };
    // The length sits after 4 magic bytes and 12 command bytes, least significant byte first. For
    // 5,000,001, which is 0x4c4b41, bytes 16 to 19 become 41 4b 4c 00.
    auto set_length = [](Bytes& f, std::uint32_t len) {
        for (int i = 0; i < 4; ++i) f[16 + i] = static_cast<std::uint8_t>(len >> (8 * i));
    };

    // The limit itself is accepted. Only the length field changes and the payload stays that of a
    // ping, which works because parse_v1_header sees nothing but the header.
    Bytes at_limit = frame;
    set_length(at_limit, 5'000'000);
    EXPECT_TRUE(header_of(at_limit));

    Bytes oversized = frame;
    set_length(oversized, 5'000'001);
    oversized[0] ^= 0xff;  // a wrong magic too: the size is checked first
    auto over = header_of(oversized);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), (TransportError{TransportError::OversizedMessage{5'000'000, 5'000'001}}));

    Bytes wrong_magic = frame;
    wrong_magic[3] ^= 1;
    auto magic_error = header_of(wrong_magic);
    ASSERT_FALSE(magic_error);
    EXPECT_EQ(magic_error.error().kind(), TransportError::Kind::BadMagicBits);

    // The damage is in the payload, so the header still parses; the mismatch is found in
    // decode_v1, where the checksum is compared with the bytes.
    Bytes corrupted = frame;
    corrupted.back() ^= 1;
    auto header = header_of(corrupted);
    ASSERT_TRUE(header);
    auto checksum_error = decode_v1(*header, ByteSpan(corrupted).subspan(kV1HeaderSize));
    ASSERT_FALSE(checksum_error);
    EXPECT_EQ(checksum_error.error().kind(), TransportError::Kind::BadChecksum);

    // A payload with a byte left over does not decode.
    Bytes payload = encode_payload(PingMsg{7});
    payload.push_back(0);
    // Length and checksum are computed over the extended 9-byte payload, so both match and the
    // leftover byte is the only thing left to reject. With the old checksum the test would stop at
    // BadChecksum.
    V1Header h{magic, "ping", static_cast<std::uint32_t>(payload.size()), P2PV1MessageChecksum::from_payload(payload)};
    auto trailing = decode_v1(h, payload);
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error(), (TransportError{TransportError::SerializationV1{bitcoin::DecodeError::TrailingBytes}}));
}

TEST(NetworkMessage, RealBlockFramesBothWays) {
    TVX_LOAD_VECTOR_OR_SKIP(raw, "block413567.raw");
    auto block = bitcoin::decode_block(ByteSpan(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    ASSERT_TRUE(block);
    const auto magic = bitcoin::message_start(Network::Bitcoin);
    NetworkMessage m = BlockMsg{*block};
    Bytes frame = frame_v1(m, magic);
    // The frame must be exactly the raw block plus a header, so decoding and encoding again
    // neither adds nor loses a byte.
    EXPECT_EQ(frame.size(), raw.size() + kV1HeaderSize);
    auto header = parse_v1_header(ByteSpan(frame).first(kV1HeaderSize), magic);
    ASSERT_TRUE(header);
    auto v1 = decode_v1(*header, ByteSpan(frame).subspan(kV1HeaderSize));
    ASSERT_TRUE(v1);
    EXPECT_EQ(std::get<BlockMsg>(*v1).value.hash().to_hex(),
              "0000000000000000025aff8be8a55df8f89c77296db6198f272d6577325d4069");
    Bytes contents = serialize_v2(m);
    // In v2 the command shrinks to a single short-id byte, and there is no length or checksum in
    // the contents.
    EXPECT_EQ(contents.size(), raw.size() + 1);
    auto v2 = deserialize_v2(contents);
    ASSERT_TRUE(v2);
    EXPECT_EQ(*v2, m);
}

TEST(BlockProof, GetUproofLayout) {
    GetUtreexoProof g;
    g.block_hash.bytes[0] = 0xaa;
    Bytes bytes = encode_get_utreexo_proof(g);
    // 35 bytes are the 32-byte block hash, one byte that defaults to 7, and a zero length for each
    // of the two empty bitmaps.
    ASSERT_EQ(bytes.size(), 35u);
    EXPECT_EQ(bytes[0], 0xaa);
    EXPECT_EQ(bytes[32], 7);
    EXPECT_EQ(bytes[33], 0);
    EXPECT_EQ(bytes[34], 0);
    g.first.bytes = {1, 2};
    auto back = decode_get_utreexo_proof(encode_get_utreexo_proof(g));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first.bytes, g.first.bytes);
}

TEST(BlockProof, UproofRoundTripAndFaults) {
    UtreexoProof p;
    p.block_hash.bytes[1] = 3;
    accumulator::BitcoinNodeHash::Bytes32 hb{};
    hb[0] = 1;
    p.hashes = {accumulator::BitcoinNodeHash(hb)};
    // 1 << 40 does not fit in 32 bits, so a target narrowed on either side would break the round
    // trip.
    p.targets = {5, 300, 1ULL << 40};
    // One leaf has a script type that stands for itself and the other carries its script bytes, so
    // both encodings of SpkType are covered.
    p.leaf_data = {{10, 5000, chain::SpkType::of(chain::SpkType::Kind::PubKeyHash)},
                   {21, 1, chain::SpkType::other(bitcoin::Script{0x6a, 0x01, 0x02})}};
    Bytes bytes = encode_utreexo_proof(p);
    auto back = decode_utreexo_proof(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);

    Bytes trailing = bytes;
    trailing.push_back(0);
    EXPECT_EQ(decode_utreexo_proof(trailing).error(), bitcoin::DecodeError::TrailingBytes);

    // Script type 5 is not a type.
    UtreexoProof one;
    one.leaf_data = {{2, 1, chain::SpkType::of(chain::SpkType::Kind::ScriptHash)}};
    Bytes bad_type = encode_utreexo_proof(one);
    // With a single leaf whose type has no script bytes after it, the last byte of the message is
    // the type, and overwriting it touches nothing else.
    bad_type.back() = 5;
    EXPECT_EQ(decode_utreexo_proof(bad_type).error(), bitcoin::DecodeError::InvalidData);

    // 24,387 targets are refused before any target is read.
    bitcoin::ByteWriter w;
    w.hash({});
    w.compact_size(0);
    w.compact_size(24'387);
    Bytes too_many = w.take();
    // Adds one zero byte for each claimed target, so the buffer is not short for the count and the
    // error has to come from the limit, not from running out of input.
    too_many.resize(too_many.size() + 24'387, 0);
    EXPECT_EQ(decode_utreexo_proof(too_many).error(), bitcoin::DecodeError::OversizedLength);

    // Every truncation fails cleanly.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) EXPECT_FALSE(decode_utreexo_proof(ByteSpan(bytes).first(cut)));
}

TEST(BlockProof, ForestProofSurvivesTheWireAndVerifies) {
    // 100 leaves, 7 of them proven at once, as a bridge peer would answer a getuproof.
    testing::ReferenceForest forest;
    std::vector<accumulator::BitcoinNodeHash> leaves;
    // The index in the first byte makes the leaves distinct, and 0x5a keeps leaf 0 from being all
    // zeros.
    for (std::uint8_t i = 0; i < 100; ++i) {
        accumulator::BitcoinNodeHash::Bytes32 b{};
        b[0] = i;
        b[1] = 0x5a;
        leaves.emplace_back(b);
    }
    forest.add(leaves);
    // 100 leaves form trees of 64, 32 and 4. Leaves 3, 0, 41 and 42 fall in the first, 64 and 77
    // in the second and 99 in the third, so the proof spans every tree. The order is deliberately
    // not sorted, and verify() below gets the same vector that prove() got.
    const std::vector<accumulator::BitcoinNodeHash> spent = {leaves[3], leaves[64], leaves[99], leaves[0],
                                                             leaves[41], leaves[42], leaves[77]};
    const accumulator::Proof proof = forest.prove(spent);
    UtreexoProof message;
    message.block_hash.bytes[0] = 9;
    message.targets = proof.targets;
    message.hashes = proof.hashes;
    // One entry per spent leaf. The contents are filler for the encoding: verification below uses
    // only targets and hashes.
    message.leaf_data = std::vector<chain::CompactLeafData>(
        spent.size(), {2, 1000, chain::SpkType::of(chain::SpkType::Kind::WitnessV0PubKeyHash)});
    auto back = decode_utreexo_proof(encode_utreexo_proof(message));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, message);
    const accumulator::Stump acc{forest.roots(), forest.leaves()};
    // The proof is rebuilt from the decoded message, so this passes only if targets and hashes
    // came through in usable order. The Stump holds just the roots and the leaf count.
    EXPECT_TRUE(acc.verify(accumulator::Proof{back->targets, back->hashes}, spent));

    // The bitmaps differ in length, two bytes against one, so swapping them or misreading a length
    // would show in the comparisons.
    GetUtreexoProof request{message.block_hash, 7, Bitmap{{0b1010'0101, 1}}, Bitmap{{0xff}}};
    auto asked = decode_get_utreexo_proof(encode_get_utreexo_proof(request));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->block_hash, request.block_hash);
    EXPECT_EQ(asked->first.bytes, request.first.bytes);
    EXPECT_EQ(asked->second.bytes, request.second.bytes);
}

}  // namespace
}  // namespace tarvenix::wire
