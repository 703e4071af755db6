/*
 * Drives a packet reader with byte streams encrypted by the opposite end of a session and checks
 * what comes out, how it fails and how much it buffers. Both ends derive from the same fixed keys,
 * so a fresh pair always starts in step. Their cipher state then advances with every packet, so
 * packets must be fed in the order they were encrypted. Most tests build a stream through the
 * sending half, push it through the chunking helper and compare the collected contents and error.
 */
#include "bip324/packet_reader.hpp"

#include <random>

#include <gtest/gtest.h>

#include "support.hpp"

namespace tarvenix::bip324 {
namespace {

using testing::test_cipher;

// Encryptor of one side and a reader of what it sends, as both ends of one session.
struct Link {
    Cipher sender = test_cipher(Role::Initiator);
    // Only the receiving half is taken from the responder's cipher; it matches the initiator's
    // sending half above.
    PacketReader reader{std::move(test_cipher(Role::Responder).recv)};

    Bytes packet(ByteSpan contents, bool ignore = false, ByteSpan aad = {}) {
        return sender.send.encrypt(contents, aad, ignore).value();
    }
};

// Feeds `bytes` in chunks; returns the packets read, stopping at the first failure.
struct Outcome {
    std::vector<Bytes> packets;
    // Empty also when the stream ends in the middle of a packet: an incomplete packet is not an
    // error.
    std::optional<Error> error;
};
Outcome feed(PacketReader& reader, const Bytes& bytes, std::size_t chunk) {
    Outcome out;
    for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
        ByteSpan input = ByteSpan(bytes).subspan(pos, std::min(chunk, bytes.size() - pos));
        // One chunk can hold several packets. The loop relies on read() advancing `input` past
        // what it consumed; otherwise it would not end.
        while (!input.empty()) {
            auto packet = reader.read(input);
            if (!packet) {
                out.error = packet.error();
                return out;
            }
            // A success without a packet means more bytes are needed, so nothing is recorded.
            if (*packet) out.packets.emplace_back((*packet)->contents().begin(), (*packet)->contents().end());
        }
    }
    return out;
}

TEST(PacketReader, ReadsPacketsInAnyChunkingAndSkipsDecoys) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{17}, std::size_t{1} << 20}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        Link link;
        Bytes stream;
        std::vector<Bytes> genuine;
        for (int i = 0; i < 600; ++i) {  // across two rekeys of both ciphers
            // Lengths cycle through 0 to 49, so empty genuine packets must be reported too: i =
            // 300 gives no bytes, i = 301 one byte of value 45.
            Bytes contents(static_cast<std::size_t>(i % 50), static_cast<std::uint8_t>(i));
            const bool decoy = i % 7 == 3;
            const Bytes packet = link.packet(contents, decoy);
            stream.insert(stream.end(), packet.begin(), packet.end());
            if (!decoy) genuine.push_back(contents);
        }
        const Outcome out = feed(link.reader, stream, chunk);
        EXPECT_FALSE(out.error);
        EXPECT_EQ(out.packets, genuine);
    }
}

TEST(PacketReader, FirstAssociatedDataAuthenticatesOnlyTheFirstPacket) {
    Link link;
    const Bytes garbage = {1, 2, 3};
    // Replaces the link's own reader, with the same keys but expecting `garbage` as associated
    // data.
    PacketReader reader(std::move(test_cipher(Role::Responder).recv), garbage);
    // The first packet is a decoy: it is not reported, yet it uses up the associated data, so the
    // second must verify without any.
    Bytes stream = link.packet(Bytes{}, true, garbage);
    const Bytes second = link.packet(Bytes{42});
    stream.insert(stream.end(), second.begin(), second.end());
    const Outcome out = feed(reader, stream, stream.size());
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.packets, std::vector<Bytes>{Bytes{42}});
}

TEST(PacketReader, EveryFlippedBitFails) {
    const Bytes contents(20, 0xab);
    const std::size_t packet_size = contents.size() + kPacketOverhead;
    for (std::size_t bit = 0; bit < packet_size * 8; ++bit) {
        // A new pair for each bit, since a failed reader stays failed.
        Link link;
        Bytes stream = link.packet(contents);
        stream[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        Error want = Error::AuthenticationFailed;
        if (bit < kLengthSize * 8) {
            // A changed length reads a packet of another size: pad the stream so that it
            // completes, unless the length is beyond the limit.
            const std::size_t length = contents.size() ^ (std::size_t{1} << bit);
            if (length > kMaxPacketContents) want = Error::OversizedPacket;
            else if (length > contents.size()) stream.resize(length + kPacketOverhead);
        }
        const Outcome out = feed(link.reader, stream, stream.size());
        ASSERT_TRUE(out.error) << "bit " << bit;
        EXPECT_EQ(*out.error, want) << "bit " << bit;
        EXPECT_TRUE(out.packets.empty());
    }
}

TEST(PacketReader, LengthLimitAndBoundedGrowth) {
    Link link;
    // The longest accepted packet arrives in small pieces; the buffer follows the bytes.
    const Bytes largest = link.packet(Bytes(kMaxPacketContents, 5));
    std::size_t received = 0;
    std::size_t packets = 0;
    for (std::size_t pos = 0; pos < largest.size(); pos += 65536) {
        ByteSpan input = ByteSpan(largest).subspan(pos, std::min<std::size_t>(65536, largest.size() - pos));
        received += input.size();
        auto packet = link.reader.read(input);
        ASSERT_TRUE(packet);
        if (*packet) {
            ++packets;
            EXPECT_EQ((*packet)->contents().size(), kMaxPacketContents);
        } else {
            // Allows a buffer that doubles as bytes arrive, but not one sized at once from the
            // announced length.
            EXPECT_LE(link.reader.buffered_capacity(), std::max<std::size_t>(2 * received, 4096));
        }
    }
    EXPECT_EQ(packets, 1u);

    // One byte more is refused as soon as its length is read, before anything is allocated.
    const Bytes oversized = link.packet(Bytes(kMaxPacketContents + 1));
    ByteSpan input = ByteSpan(oversized).first(kLengthSize + 100);
    auto refused = link.reader.read(input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::OversizedPacket);
    // Zero also shows that the buffer of the large packet before is no longer held.
    EXPECT_EQ(link.reader.buffered_capacity(), 0u);
    // The failure sticks.
    ByteSpan more = ByteSpan(largest);
    ASSERT_FALSE(link.reader.read(more));
}

TEST(PacketReader, RandomBytesFailWithinBounds) {
    // A fixed seed makes every run use the same junk.
    std::mt19937 rng(324);
    for (int round = 0; round < 50; ++round) {
        Link link;
        Bytes junk(1 + rng() % 20000);
        for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
        const Outcome out = feed(link.reader, junk, 1 + rng() % 300);
        EXPECT_TRUE(out.packets.empty());
        // No error is also valid: the junk may decrypt to a length longer than itself, leaving the
        // reader waiting.
        if (out.error) {
            EXPECT_TRUE(*out.error == Error::AuthenticationFailed || *out.error == Error::OversizedPacket);
        }
        EXPECT_LE(link.reader.buffered_capacity(), std::max<std::size_t>(2 * junk.size(), 4096));
    }
}

}  // namespace
}  // namespace tarvenix::bip324
