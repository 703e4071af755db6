// Deframing and decoding of block messages as a connection receives them. BIP324: the packet
// reader (bytes copied in as they arrive, decrypted, the short id read) against the bare
// decryption of the same packets, then with the block decoded too; plain framing: header,
// checksum and decode against a bare copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bip324/cipher.hpp"
#include "bip324/packet_reader.hpp"
#include "bitcoin/network.hpp"
#include "support/bip324_stream.hpp"
#include "support/paired_ratio.hpp"
#include "wire/p2p_wire/network_message_ext.hpp"

namespace tarvenix::wire {
namespace {

constexpr std::size_t kBatch = 4;  // packets encrypted per pause of the clock

// About a megabyte of ordinary segwit transactions.
bitcoin::Block sample_block() {
    bitcoin::Block block = bitcoin::genesis_block(bitcoin::Network::Regtest);
    for (std::uint32_t i = 0; i < 2'500; ++i) {
        bitcoin::Transaction tx;
        tx.version = 2;
        for (std::uint32_t j = 0; j < 2; ++j) {
            bitcoin::TxIn in;
            in.prevout.txid.bytes[0] = static_cast<std::uint8_t>(i);
            in.prevout.txid.bytes[1] = static_cast<std::uint8_t>(i >> 8);
            in.prevout.vout = j;
            in.sequence = 0xfffffffd;
            in.witness = {Bytes(72, 0x30), Bytes(33, 0x02)};
            tx.inputs.push_back(std::move(in));
        }
        for (std::uint32_t j = 0; j < 2; ++j)
            tx.outputs.push_back({50'000 + j, bitcoin::Script(Bytes(22, 0x14))});
        block.txdata.push_back(std::move(tx));
    }
    return block;
}

const NetworkMessage& block_message() {
    static const NetworkMessage message = BlockMsg{sample_block()};
    return message;
}

const auto kMagic = bitcoin::message_start(bitcoin::Network::Bitcoin);

void v1_copy(benchmark::State& state) {
    const Bytes frame = frame_v1(block_message(), kMagic);
    Bytes out(frame.size());
    for (auto _ : state) {
        std::memcpy(out.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

void v1_decode(benchmark::State& state) {
    const Bytes frame = frame_v1(block_message(), kMagic);
    for (auto _ : state) {
        auto header = parse_v1_header(ByteSpan(frame).first(kV1HeaderSize), kMagic);
        if (!header) state.SkipWithError("header refused");
        auto message = decode_v1(*header, ByteSpan(frame).subspan(kV1HeaderSize));
        if (!message) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

enum class V2Work { Cipher, Deframe, DeframeDecode };

// kBatch block packets per iteration: the bare decryption in place (the baseline), the packet
// reader as a connection uses it (bytes copied in as they arrive, decrypted there, the short
// id read), or that and the decoding of the block.
void v2_read(benchmark::State& state, V2Work work) {
    const Bytes contents = serialize_v2(block_message());
    const std::size_t packet_size = contents.size() + bip324::kPacketOverhead;
    bip324::Cipher sender = bench::session_cipher(bip324::Role::Initiator);
    bip324::Cipher receiver = bench::session_cipher(bip324::Role::Responder);
    bip324::PacketReader reader(std::move(bench::session_cipher(bip324::Role::Responder).recv));
    Bytes stream(kBatch * packet_size);
    Bytes plain(contents.size());
    for (auto _ : state) {
        state.PauseTiming();
        bench::encrypt_packets(sender, contents, stream);
        state.ResumeTiming();
        if (work == V2Work::Cipher) {
            for (std::size_t i = 0; i < kBatch; ++i) {
                const std::uint8_t* packet = stream.data() + i * packet_size;
                receiver.recv.decrypt_length(std::span<const std::uint8_t, bip324::kLengthSize>(packet, bip324::kLengthSize));
                if (!receiver.recv.decrypt(ByteSpan(packet + bip324::kLengthSize, packet_size - bip324::kLengthSize), {},
                                           plain))
                    state.SkipWithError("decrypt failed");
            }
            benchmark::DoNotOptimize(plain.data());
            continue;
        }
        bench::read_packets(state, reader, stream, [&](ByteSpan got) {
            if (work == V2Work::DeframeDecode) {
                auto message = deserialize_v2(got);
                if (!message) state.SkipWithError("decode failed");
                benchmark::DoNotOptimize(message);
            } else {
                benchmark::DoNotOptimize(got.empty() ? 0 : got[0]);  // the short id
            }
        });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * packet_size));
}

}  // namespace
}  // namespace tarvenix::wire

int main(int argc, char** argv) {
    using namespace tarvenix::wire;
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("block_v1/copy", v1_copy)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("block_v1/deframe_decode", v1_decode)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("block_v2/cipher", v2_read, V2Work::Cipher)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("block_v2/deframe", v2_read, V2Work::Deframe)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("block_v2/deframe_decode", v2_read, V2Work::DeframeDecode)
        ->Unit(benchmark::kMicrosecond);
    using Kind = tarvenix::bench::PairedRatios::Kind;
    tarvenix::bench::PairedRatios ratios;
    ratios.ratio("block v2 deframe / the cipher alone", "block_v2/deframe", "block_v2/cipher",
                 "throughput, target at least 0.7", Kind::Speed);
    ratios.ratio("block v2 deframe + decode / the cipher alone", "block_v2/deframe_decode", "block_v2/cipher",
                 "throughput", Kind::Speed);
    ratios.ratio("block v1 deframe + decode / a bare copy", "block_v1/deframe_decode", "block_v1/copy", "throughput",
                 Kind::Speed);
    ratios.run();
    ratios.print();
    benchmark::Shutdown();
    return 0;
}
