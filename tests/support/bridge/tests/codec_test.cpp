/*
 * Checks the bridge's own encoders and decoders against the node's codec, mostly by writing with
 * one side and reading with the other, so that a mistake shared by a single implementation cannot
 * hide. Block proofs and message contents come from a generated chain that the tests share
 * read-only. Requests are also damaged on purpose to see them refused, and the accumulator state,
 * which has no decoder here, is compared byte by byte.
 */
#include "bridge/codec.hpp"

#include <gtest/gtest.h>

#include "wire/p2p_wire/block_proof.hpp"
#include "wire/p2p_wire/network_message_ext.hpp"

#include "test_chain.hpp"

namespace tarvenix::bridge {
namespace {

const Chain& chain() { return *testing::test_chain(11, 4, 130); }

TEST(BridgeCodec, UproofDecodesThroughTheNodeIntoTheGeneratedValues) {
    std::size_t with_leaves = 0;
    for (const BlockRecord& r : chain().blocks()) {
        const auto decoded = wire::decode_utreexo_proof(encode_uproof(uproof_of(r)));
        ASSERT_TRUE(decoded) << r.height;
        EXPECT_EQ(decoded->block_hash, r.hash);
        EXPECT_EQ(decoded->hashes, r.proof.hashes);
        EXPECT_EQ(decoded->targets, r.proof.targets);
        EXPECT_EQ(decoded->leaf_data, r.leaf_data);
        with_leaves += r.leaf_data.empty() ? 0 : 1;
    }
    // Blocks that spend nothing have empty leaf data and would pass the comparisons trivially, so
    // enough blocks with real leaves must have been seen.
    EXPECT_GT(with_leaves, 10u);
}

TEST(BridgeCodec, GetUproofFromTheNodeDecodes) {
    wire::GetUtreexoProof request;
    request.block_hash = chain().tip().hash;
    // 32 bytes of block hash, one of flags and a zero length byte for each of the two empty
    // bitmaps make 35.
    EXPECT_EQ(wire::encode_get_utreexo_proof(request).size(), 35u);
    request.first.bytes = {1, 2, 3};
    // 300 bytes is past 252, the largest length that fits a one-byte compact size, so the
    // three-byte form is exercised as well.
    request.second.bytes = Bytes(300, 0xaa);
    const auto decoded = decode_getuproof(wire::encode_get_utreexo_proof(request));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->block_hash, request.block_hash);
    EXPECT_EQ(decoded->flags, 7);
    EXPECT_EQ(decoded->first, request.first.bytes);
    EXPECT_EQ(decoded->second, request.second.bytes);
    // A truncated bitmap and a trailing byte are refused.
    Bytes bad = wire::encode_get_utreexo_proof(request);
    bad.pop_back();
    EXPECT_FALSE(decode_getuproof(bad));
    // The byte put back equals the one removed, which restores the valid message; the zero after
    // it is then the only thing wrong.
    bad.push_back(0xaa);
    bad.push_back(0);
    EXPECT_FALSE(decode_getuproof(bad));
}

TEST(BridgeCodec, AccumulatorStateIsLeafCountThenBareRoots) {
    const Hash root(Hash::Bytes32{0x11});
    const std::vector<Hash> roots = {root, Hash::empty(), root};
    // 0b1011 is 11 leaves with three bits set, hence three roots. They start at bytes 8, 40 and
    // 72, and the empty one in the middle still takes its 32 bytes, as zeros.
    const Bytes state = encode_acc_state(0b1011, roots);
    ASSERT_EQ(state.size(), 8u + 3 * 32);
    EXPECT_EQ(state[0], 0b1011);
    // The leaf count is eight bytes with the lowest first, so a count below 256 leaves the other
    // seven at zero.
    EXPECT_EQ(Bytes(state.begin() + 1, state.begin() + 8), Bytes(7, 0));
    EXPECT_EQ(state[8], 0x11);
    EXPECT_EQ(Bytes(state.begin() + 40, state.begin() + 72), Bytes(32, 0));
    EXPECT_EQ(state[72], 0x11);
    EXPECT_EQ(encode_acc_state(0, {}), Bytes(8, 0));
}

TEST(BridgeCodec, FramesAgreeWithTheNodeCodec) {
    const auto magic = bitcoin::message_start(bitcoin::Network::Regtest);
    const wire::NetworkMessage ping = wire::PingMsg{0x0102030405060708};
    const RawMessage raw_ping{"ping", wire::encode_payload(ping)};
    EXPECT_EQ(frame_v1(magic, raw_ping), wire::frame_v1(ping, magic));
    const auto header = parse_frame_header(magic, wire::frame_v1(ping, magic));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->command, "ping");
    // A ping carries only its 8-byte nonce.
    EXPECT_EQ(header->length, 8u);

    // Short ids: a BIP324 kind, a command without one, and the two Utreexo messages.
    const std::vector<RawMessage> cases = {raw_ping, {"version", wire::encode_payload(wire::VersionMsg{})},
                                           {"uproof", encode_uproof(uproof_of(chain().tip()))}};
    for (const auto& m : cases) {
        // The node reads what the bridge wrote, then the bridge reads its own contents back, which
        // covers short ids and spelled-out commands in both directions.
        const auto node = wire::deserialize_v2(v2_contents(m));
        ASSERT_TRUE(node) << m.command;
        EXPECT_EQ(wire::command_of(*node), m.command);
        const auto back = parse_v2_contents(v2_contents(m));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->command, m.command);
        EXPECT_EQ(back->payload, m.payload);
    }
    wire::GetUtreexoProof request;
    request.block_hash = chain().tip().hash;
    const auto getuproof = parse_v2_contents(wire::serialize_v2(wire::UnknownMessage{"getuproof", wire::encode_get_utreexo_proof(request)}));
    ASSERT_TRUE(getuproof);
    EXPECT_EQ(getuproof->command, "getuproof");
    EXPECT_TRUE(decode_getuproof(getuproof->payload));
}

}  // namespace
}  // namespace tarvenix::bridge
