// Feeds hostile bytes to the receiving side of a session, in chunks the input chooses.
// First byte even: the bytes go to an initiator's handshake (and, should it complete, to its
// packet reader). First byte odd: the input describes genuine packets, one byte of their
// stream is changed, and the reader must return exactly the packets before the damage and
// fail at it. Either way memory must follow the bytes received, never an announced length.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "bip324/cipher.hpp"
#include "bip324/handshake.hpp"
#include "bip324/packet_reader.hpp"

namespace {
using namespace tarvenix;
using namespace tarvenix::bip324;

constexpr MessageStart kMagic = {0xfa, 0xbf, 0xb5, 0xda};

void require(bool ok) {
    if (!ok) std::abort();
}

// The most a reader may hold after `received` bytes: twice what arrived, or one small step.
void require_bounded(const PacketReader& reader, std::size_t received) {
    require(reader.buffered_capacity() <= std::max<std::size_t>(2 * received, 4096));
}

void handshake(ByteSpan input, std::size_t chunk) {
    std::array<std::uint8_t, 32> secret{};
    secret[31] = 1;
    const std::array<std::uint8_t, 32> aux{};
    Initiator initiator(kMagic, std::move(EllSwiftKey::create(secret, aux).value()));
    require(initiator.take_output().size() == 64);
    std::size_t received = 0;
    while (!input.empty() && !initiator.is_complete()) {
        const ByteSpan piece = input.first(std::min(chunk, input.size()));
        auto used = initiator.receive(piece);
        if (!used) {
            // A failure sticks and is never the version 1 hint.
            require(!initiator.receive(piece) && initiator.peer_closed() == used.error());
            require(used.error() != Error::V1Fallback);
            return;
        }
        received += *used;
        input = input.subspan(*used);
    }
    require(initiator.peer_closed() != Error::V1Fallback || received == 0);
    if (!initiator.is_complete()) return;
    Session session = std::move(initiator).into_session();
    while (!input.empty()) {
        ByteSpan piece = input.first(std::min(chunk, input.size()));
        const std::size_t before = piece.size();
        auto packet = session.reader.read(piece);
        if (!packet) return;
        input = input.subspan(before - piece.size());
    }
}

Cipher session_cipher(Role role) {
    Secret<32> shared;
    shared.mutable_span()[0] = 9;
    return Cipher::from_keys(derive_session_keys(shared, kMagic), role);
}

// Input: a position to damage (2 bytes) and its xor mask, then per packet a length byte and
// a flags byte (bit 0: decoy; bit 1: 4,000 more contents bytes).
void damaged_stream(ByteSpan input, std::size_t chunk) {
    if (input.size() < 3) return;
    const std::size_t position = static_cast<std::size_t>(input[0]) << 8 | input[1];
    const std::uint8_t mask = input[2];
    input = input.subspan(3);

    Cipher sender = session_cipher(Role::Initiator);
    PacketReader reader(std::move(session_cipher(Role::Responder).recv));
    Bytes stream;
    std::vector<std::size_t> ends;  // stream offset after each packet
    std::vector<std::optional<Bytes>> sent;  // contents of the genuine ones
    for (; input.size() >= 2; input = input.subspan(2)) {
        const bool decoy = (input[1] & 1) != 0;
        Bytes contents(input[0] + ((input[1] & 2) ? 4000U : 0U), input[1]);
        const Bytes packet = sender.send.encrypt(contents, {}, decoy).value();
        stream.insert(stream.end(), packet.begin(), packet.end());
        ends.push_back(stream.size());
        sent.push_back(decoy ? std::nullopt : std::optional<Bytes>(std::move(contents)));
    }
    const bool damaged = mask != 0 && position < stream.size();
    if (damaged) stream[position] ^= mask;

    std::vector<Bytes> want;
    for (std::size_t i = 0; i < ends.size() && (!damaged || ends[i] <= position); ++i)
        if (sent[i]) want.push_back(*sent[i]);

    std::vector<Bytes> got;
    std::optional<Error> error;
    ByteSpan rest(stream);
    std::size_t received = 0;
    while (!rest.empty() && !error) {
        ByteSpan piece = rest.first(std::min(chunk, rest.size()));
        const std::size_t before = piece.size();
        while (!piece.empty()) {
            auto packet = reader.read(piece);
            if (!packet) {
                error = packet.error();
                break;
            }
            if (*packet) got.emplace_back((*packet)->contents().begin(), (*packet)->contents().end());
        }
        received += before - piece.size();
        rest = rest.subspan(before - piece.size());
        require_bounded(reader, received);
    }
    require(got == want);
    if (!damaged) {
        require(!error);
    } else if (error) {
        require(*error == Error::AuthenticationFailed || *error == Error::OversizedPacket);
    } else {
        // Only a damaged length can leave the reader waiting for bytes that never come.
        const auto hit = std::upper_bound(ends.begin(), ends.end(), position);
        const std::size_t start = hit == ends.begin() ? 0 : *(hit - 1);
        require(position < start + kLengthSize);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t chunk = 1 + data[1] * 17U;
    const ByteSpan input(data + 2, size - 2);
    if (data[0] % 2 == 0) handshake(input, chunk);
    else damaged_stream(input, chunk);
    return 0;
}
