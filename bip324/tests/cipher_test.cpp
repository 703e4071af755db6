/*
 * Checks the packet cipher against test vectors and against itself. The vector test follows the
 * whole chain from decoded keys through the shared secret and session keys to the finished packet,
 * and compares the intermediate values on the way. The other tests pair two ciphers of opposite
 * roles, so that what one encrypts the other must open. Both directions keep state, so packets
 * have to be opened in the order they were made, with the length decrypted before the rest.
 */
#include "bip324/cipher.hpp"

#include <gtest/gtest.h>

#include "base/testing/vectors.hpp"
#include "bitcoin/network.hpp"
#include "support.hpp"

namespace tarvenix::bip324 {
namespace {

using testing::array_of;
using testing::hex_bytes;
using testing::parse_csv;
using testing::test_cipher;

// Gives a Secret the same hex form as the vector columns, so a mismatch prints readable text.
template <std::size_t N>
std::string hex_of(const Secret<N>& s) {
    return to_hex(s.span());
}

// Decrypts one packet made by the peer's encryptor, checking its length field on the way.
struct Opened {
    Bytes contents;
    bool ignore;
};
// `packet` must hold one whole packet. Failures are recorded with EXPECT, so the caller's test
// goes on and sees whatever was written to `contents`.
Opened open_packet(PacketDecryptor& recv, const Bytes& packet, ByteSpan aad) {
    const std::uint32_t length =
        recv.decrypt_length(std::span<const std::uint8_t, kLengthSize>(packet.data(), kLengthSize));
    // The length field counts the contents alone; kPacketOverhead covers the length field, header
    // and tag around them.
    EXPECT_EQ(length + kPacketOverhead, packet.size());
    Opened out{Bytes(length), false};
    // The length field was handled above, so decryption starts behind it.
    auto ignore = recv.decrypt(ByteSpan(packet).subspan(kLengthSize), aad, out.contents);
    EXPECT_TRUE(ignore);
    // The flag exists only if authentication succeeded; otherwise `ignore` holds an error.
    if (ignore) out.ignore = *ignore;
    return out;
}

TEST(Cipher, PacketEncodingVectors) {
    TVX_LOAD_VECTOR_OR_SKIP(text, "packet_encoding_test_vectors.csv");
    const auto rows = parse_csv(text);
    // A cut or empty file would otherwise pass with few or no rows checked.
    ASSERT_EQ(rows.size(), 7u);
    for (const auto& row : rows) {
        SCOPED_TRACE("packet index " + row.at("in_idx"));
        const auto secret = array_of<32>(row.at("in_priv_ours"));
        const auto ours = array_of<64>(row.at("in_ellswift_ours"));
        const auto theirs = array_of<64>(row.at("in_ellswift_theirs"));
        const Role role = row.at("in_initiating") == "1" ? Role::Initiator : Role::Responder;
        const Role peer_role = role == Role::Initiator ? Role::Responder : Role::Initiator;

        // The intermediate values are compared in the order they are derived, so the first
        // mismatch points to the step that went wrong.
        EXPECT_EQ(to_hex(ellswift_decode(ours).to_bytes()), row.at("mid_x_ours"));
        EXPECT_EQ(to_hex(ellswift_decode(theirs).to_bytes()), row.at("mid_x_theirs"));
        auto x_shared = ellswift_ecdh_x(secret, theirs);
        ASSERT_TRUE(x_shared);
        EXPECT_EQ(hex_of(*x_shared), row.at("mid_x_shared"));
        // Takes both encodings and the role, because each side sees "ours" and "theirs" swapped
        // and still has to reach the same secret.
        auto shared = ellswift_shared_secret(secret, ours, theirs, role);
        ASSERT_TRUE(shared);
        EXPECT_EQ(hex_of(*shared), row.at("mid_shared_secret"));

        const SessionKeys keys = derive_session_keys(*shared, bitcoin::message_start(bitcoin::Network::Bitcoin));
        EXPECT_EQ(hex_of(keys.initiator_length), row.at("mid_initiator_l"));
        EXPECT_EQ(hex_of(keys.initiator_payload), row.at("mid_initiator_p"));
        EXPECT_EQ(hex_of(keys.responder_length), row.at("mid_responder_l"));
        EXPECT_EQ(hex_of(keys.responder_payload), row.at("mid_responder_p"));
        // The keys are named by initiator and responder, not by direction. The role decides which
        // pair sends, so two ciphers with the same keys and opposite roles fit together.
        Cipher cipher = Cipher::from_keys(keys, role);
        Cipher peer = Cipher::from_keys(keys, peer_role);
        EXPECT_EQ(to_hex(cipher.send_terminator), row.at("mid_send_garbage_terminator"));
        EXPECT_EQ(to_hex(cipher.recv_terminator), row.at("mid_recv_garbage_terminator"));
        EXPECT_EQ(peer.recv_terminator, cipher.send_terminator);
        EXPECT_EQ(to_hex(cipher.session_id), row.at("out_session_id"));

        // Packets before the vector's index move both sides' counters, across rekeys.
        const int index = std::stoi(row.at("in_idx"));
        // For index 3, three empty packets are sent and opened first, which makes the vector's
        // packet the fourth on both sides.
        for (int i = 0; i < index; ++i) {
            auto dummy = cipher.send.encrypt({});
            ASSERT_TRUE(dummy);
            open_packet(peer.recv, *dummy, {});
        }

        const Bytes unit = hex_bytes(row.at("in_contents"));
        Bytes contents;
        // Long contents are given as a short unit and a repeat count: a unit of 2 bytes and a
        // count of 3 give 6 bytes.
        for (int i = std::stoi(row.at("in_multiply")); i > 0; --i)
            contents.insert(contents.end(), unit.begin(), unit.end());
        const Bytes aad = hex_bytes(row.at("in_aad"));
        const bool ignore = row.at("in_ignore") == "1";
        auto packet = cipher.send.encrypt(contents, aad, ignore);
        ASSERT_TRUE(packet);
        // A row holds either the full ciphertext or, if that column is empty, just its end.
        if (!row.at("out_ciphertext").empty()) {
            EXPECT_EQ(to_hex(*packet), row.at("out_ciphertext"));
        } else {
            const Bytes tail = hex_bytes(row.at("out_ciphertext_endswith"));
            // Must stop the test here, since a shorter packet would put the iterator below before
            // its beginning.
            ASSERT_GE(packet->size(), tail.size());
            EXPECT_TRUE(std::equal(tail.begin(), tail.end(), packet->end() - static_cast<std::ptrdiff_t>(tail.size())));
        }

        const Opened opened = open_packet(peer.recv, *packet, aad);
        EXPECT_EQ(opened.ignore, ignore);
        EXPECT_TRUE(opened.contents == contents);
    }
}

// The packet is sealed with associated data 9 and opened with 8, so nothing but the associated
// data differs.
TEST(Cipher, WrongAssociatedDataFailsAuthentication) {
    Cipher ours = test_cipher(Role::Initiator);
    Cipher peer = test_cipher(Role::Responder);
    const Bytes contents = {1, 2, 3};
    auto packet = ours.send.encrypt(contents, Bytes{9});
    ASSERT_TRUE(packet);
    // The length itself is not needed, but the call keeps to the order the decryptor is used in:
    // length first, then the packet.
    peer.recv.decrypt_length(std::span<const std::uint8_t, kLengthSize>(packet->data(), kLengthSize));
    Bytes out(contents.size());
    auto result = peer.recv.decrypt(ByteSpan(*packet).subspan(kLengthSize), Bytes{8}, out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::AuthenticationFailed);
    // `out` began as zeros too, so this shows that none of the plaintext 1, 2, 3 was left in it
    // after the failure.
    EXPECT_EQ(out, Bytes(3, 0));
}

// PacketReader depends on this: the output span lies inside the ciphertext that is being read.
TEST(Cipher, DecryptsInPlace) {
    Cipher ours = test_cipher(Role::Responder);
    Cipher peer = test_cipher(Role::Initiator);
    const Bytes contents = {'h', 'e', 'l', 'l', 'o'};
    auto packet = ours.send.encrypt(contents);
    ASSERT_TRUE(packet);
    std::span<std::uint8_t> rest = std::span<std::uint8_t>(*packet).subspan(kLengthSize);
    ASSERT_EQ(peer.recv.decrypt_length(std::span<const std::uint8_t, kLengthSize>(packet->data(), kLengthSize)), 5u);
    // The output starts behind the header, exactly over the encrypted contents, and stops before
    // the tag.
    auto ignore = peer.recv.decrypt(rest, {}, rest.subspan(kHeaderSize, contents.size()));
    ASSERT_TRUE(ignore);
    EXPECT_FALSE(*ignore);
    EXPECT_TRUE(std::equal(contents.begin(), contents.end(), rest.begin() + kHeaderSize));
}

TEST(Cipher, RefusesContentsBeyondTheLengthField) {
    Cipher ours = test_cipher(Role::Initiator);
    Cipher peer = test_cipher(Role::Responder);
    // One byte more than the longest contents allowed.
    auto too_long = ours.send.encrypt(Bytes(kMaxContentsLength + 1));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), Error::ContentsTooLong);
    // Nothing was consumed: the next packet is still the peer's first.
    auto packet = ours.send.encrypt(Bytes{7});
    ASSERT_TRUE(packet);
    EXPECT_EQ(open_packet(peer.recv, *packet, {}).contents, Bytes{7});
}

}  // namespace
}  // namespace tarvenix::bip324
