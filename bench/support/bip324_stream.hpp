// The received side of a BIP324 session as the benchmarks drive it: both ends' ciphers with
// fixed keys, packets encrypted back to back into a stream, and that stream read through the
// packet reader the way a connection reads it.
#pragma once

#include <cstdint>
#include <span>

#include <benchmark/benchmark.h>

#include "bip324/cipher.hpp"
#include "bip324/packet_reader.hpp"
#include "bitcoin/network.hpp"

namespace tarvenix::bench {

inline bip324::Cipher session_cipher(bip324::Role role) {
    bip324::Secret<32> shared;
    shared.mutable_span()[0] = 7;
    return bip324::Cipher::from_keys(
        bip324::derive_session_keys(shared, bitcoin::message_start(bitcoin::Network::Bitcoin)), role);
}

// Fills `stream` with as many whole packets of `contents` as fit.
inline void encrypt_packets(bip324::Cipher& sender, ByteSpan contents, std::span<std::uint8_t> stream) {
    const std::size_t packet_size = contents.size() + bip324::kPacketOverhead;
    for (std::size_t at = 0; at + packet_size <= stream.size(); at += packet_size)
        (void)sender.send.encrypt(contents, {}, false, stream.subspan(at, packet_size));
}

// Reads every packet of `stream`, handing each one's contents to `use`; a packet the reader
// refuses fails the benchmark.
template <class Use>
void read_packets(benchmark::State& state, bip324::PacketReader& reader, ByteSpan stream, Use&& use) {
    while (!stream.empty()) {
        auto packet = reader.read(stream);
        if (!packet || !*packet) {
            state.SkipWithError("read failed");
            return;
        }
        use((*packet)->contents());
    }
}

}  // namespace tarvenix::bench
