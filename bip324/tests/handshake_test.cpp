#include "bip324/handshake.hpp"

#include <random>

#include <gtest/gtest.h>

#include "bitcoin/network.hpp"

namespace tarvenix::bip324 {
namespace {

const MessageStart kMagic = bitcoin::message_start(bitcoin::Network::Regtest);

EllSwiftKey new_key() { return std::move(EllSwiftKey::generate().value()); }

void append(Bytes& out, ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Delivers `bytes` to a handshake in chunks, as a socket would. What is left once it completes
// belongs to the session; it is returned.
Result<Bytes, Error> deliver(Handshake& side, const Bytes& bytes, std::size_t chunk) {
    std::size_t pos = 0;
    while (pos < bytes.size() && !side.is_complete()) {
        const std::size_t n = std::min(chunk, bytes.size() - pos);
        auto used = side.receive(ByteSpan(bytes).subspan(pos, n));
        if (!used) return fail(used.error());
        pos += *used;
    }
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end());
}

// Reads every packet in `bytes`, fed in chunks.
std::vector<Bytes> read_all(PacketReader& reader, const Bytes& bytes, std::size_t chunk) {
    std::vector<Bytes> out;
    for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
        ByteSpan input = ByteSpan(bytes).subspan(pos, std::min(chunk, bytes.size() - pos));
        while (!input.empty()) {
            auto packet = reader.read(input);
            EXPECT_TRUE(packet) << debug(packet.error());
            if (!packet) return out;
            if (*packet) out.emplace_back((*packet)->contents().begin(), (*packet)->contents().end());
        }
    }
    return out;
}

// Sends `count` messages of varied sizes from one session to the other and checks them.
void exchange(Session& from, Session& to, int count, std::size_t chunk) {
    Bytes wire;
    std::vector<Bytes> sent;
    for (int i = 0; i < count; ++i) {
        Bytes message(static_cast<std::size_t>((i * 37) % 300), static_cast<std::uint8_t>(i));
        append(wire, from.send.encrypt(message).value());
        sent.push_back(std::move(message));
    }
    EXPECT_EQ(read_all(to.reader, wire, chunk), sent);
}

struct Case {
    const char* name;
    std::size_t chunk;
    std::size_t garbage;
    std::vector<Bytes> decoys;
    Bytes version_contents;
};

TEST(Handshake, InitiatorAndResponderTalkAcrossRekeys) {
    const Case cases[] = {
        {"plain, whole writes", 1 << 20, 0, {}, {}},
        {"plain, single bytes", 1, 0, {}, {}},
        {"most garbage, decoys, version contents", 7, kMaxGarbageLength, {Bytes{}, Bytes(300, 1)}, Bytes{'x', 't'}},
        {"some garbage, one decoy", 1000, 100, {Bytes(5, 2)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes garbage(c.garbage);
        for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 13);
        Initiator initiator(kMagic, new_key());
        Responder responder(kMagic, new_key(), {garbage, c.decoys, c.version_contents});

        const Bytes our_key = initiator.take_output();
        ASSERT_EQ(our_key.size(), 64u);
        ASSERT_TRUE(deliver(responder, our_key, c.chunk));
        EXPECT_FALSE(responder.is_complete());
        auto rest = deliver(initiator, responder.take_output(), c.chunk);
        ASSERT_TRUE(rest) << debug(rest.error());
        EXPECT_TRUE(rest->empty());
        ASSERT_TRUE(initiator.is_complete());
        Bytes to_responder = initiator.take_output();
        Session ours = std::move(initiator).into_session();

        // A message sent right after our version packet reaches the responder in the same
        // bytes as the end of its handshake.
        const Bytes early = {'e', 'a', 'r', 'l', 'y'};
        append(to_responder, ours.send.encrypt(early).value());
        auto leftover = deliver(responder, to_responder, c.chunk);
        ASSERT_TRUE(leftover) << debug(leftover.error());
        ASSERT_TRUE(responder.is_complete());
        Session theirs = std::move(responder).into_session();
        EXPECT_EQ(ours.session_id, theirs.session_id);
        EXPECT_EQ(read_all(theirs.reader, *leftover, c.chunk), std::vector<Bytes>{early});

        exchange(ours, theirs, 500, c.chunk);
        exchange(theirs, ours, 500, c.chunk);
    }
}

TEST(Handshake, FallbackOnlyWhenThePeerSentNothing) {
    {
        Initiator initiator(kMagic, new_key());
        (void)initiator.take_output();
        EXPECT_EQ(initiator.peer_closed(), Error::V1Fallback);
    }
    for (std::size_t received : {std::size_t{1}, std::size_t{64}, std::size_t{99}}) {
        Initiator initiator(kMagic, new_key());
        Responder responder(kMagic, new_key());
        ASSERT_TRUE(deliver(responder, initiator.take_output(), 64));
        const Bytes answer = responder.take_output();
        ASSERT_GT(answer.size(), received);  // key, terminator and version packet: 100 bytes
        const Bytes part(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(received));
        ASSERT_TRUE(deliver(initiator, part, 64));
        EXPECT_EQ(initiator.peer_closed(), Error::ConnectionClosed) << received << " bytes";
    }
    Responder responder(kMagic, new_key());
    EXPECT_EQ(responder.peer_closed(), Error::ConnectionClosed);
}

TEST(Handshake, GarbageWithoutTerminatorIsAProtocolError) {
    // One garbage byte over the limit pushes the terminator out of the window.
    {
        Initiator initiator(kMagic, new_key());
        Responder responder(kMagic, new_key(), {Bytes(kMaxGarbageLength + 1, 0x61), {}, {}});
        ASSERT_TRUE(deliver(responder, initiator.take_output(), 64));
        auto result = deliver(initiator, responder.take_output(), 1);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::NoGarbageTerminator);
        // The failure sticks, and a close afterwards is no fallback.
        EXPECT_FALSE(initiator.receive(Bytes{1}));
        EXPECT_EQ(initiator.peer_closed(), Error::NoGarbageTerminator);
    }
    // Random bytes never contain the terminator.
    std::mt19937 rng(5);
    Bytes junk(64 + kMaxGarbageLength + 16 + 100);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    Initiator initiator(kMagic, new_key());
    (void)initiator.take_output();
    auto result = deliver(initiator, junk, 333);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::NoGarbageTerminator);
}

TEST(Handshake, TamperedGarbageOrVersionFailsAuthentication) {
    // Offsets into the responder's answer: a garbage byte (authenticated as associated data
    // of the first packet) and the last byte (the version packet's tag).
    for (const bool in_garbage : {true, false}) {
        Initiator initiator(kMagic, new_key());
        Responder responder(kMagic, new_key(), {Bytes(10, 0x33), {}, {}});
        ASSERT_TRUE(deliver(responder, initiator.take_output(), 64));
        Bytes answer = responder.take_output();
        answer[in_garbage ? 64 + 3 : answer.size() - 1] ^= 0x01;
        auto result = deliver(initiator, answer, answer.size());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::AuthenticationFailed);
    }
}

TEST(Handshake, DifferentNetworksDoNotConnect) {
    Initiator initiator(kMagic, new_key());
    Responder responder(bitcoin::message_start(bitcoin::Network::Bitcoin), new_key());
    ASSERT_TRUE(deliver(responder, initiator.take_output(), 64));
    // The terminators differ too, so the initiator never finds the responder's.
    Bytes answer = responder.take_output();
    answer.resize(64 + kMaxGarbageLength + 16, 0);
    auto result = deliver(initiator, answer, answer.size());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::NoGarbageTerminator);
}

}  // namespace
}  // namespace tarvenix::bip324
