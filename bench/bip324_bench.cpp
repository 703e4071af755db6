// BIP324 packet encryption and decryption against OpenSSL's bare ChaCha20-Poly1305 over the
// same bytes, and the key work of one handshake (ElligatorSwift key creation plus ECDH).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include "bip324/cipher.hpp"
#include "bip324/handshake.hpp"
#include "bip324/packet_reader.hpp"
#include "bitcoin/secp256k1_context.hpp"
#include "support/bip324_stream.hpp"
#include "support/paired_ratio.hpp"

namespace tarvenix::bip324 {
namespace {

using bench::session_cipher;

// One mebibyte, 1,048,576 bytes. batch_for compares against this value, so it also decides which
// batch size the decryption benchmarks use.
constexpr std::size_t kLarge = std::size_t{1} << 20;
constexpr std::size_t kSmall = 100;
// The bare baseline borrows the tag length of the BIP324 cipher, so both sides write and check
// tags of the same size.
constexpr std::size_t kTag = FSChaCha20Poly1305::kTagSize;

// Decryption needs fresh ciphertexts in order, made while the clock is paused, in batches
// large enough that the pause costs nothing.
std::size_t batch_for(std::size_t size) { return size >= kLarge ? 4 : 4096; }

// The baseline: one ChaCha20-Poly1305 sealing or opening per message, key and nonce set each
// time, as a bare user of OpenSSL would do it.
class BareAead {
public:
    // The cipher is chosen once, with neither key nor nonce. Later inits pass a null cipher and
    // change only the key, nonce and direction, so no message pays for selecting the algorithm
    // again.
    BareAead() : ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
        EVP_CipherInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, 1);
        key_.fill(0x42);
    }
    // Writes the ciphertext, which is as long as the input, and then the tag, so out needs room
    // for in.size() + kTag bytes.
    void seal(std::uint64_t n, ByteSpan in, std::uint8_t* out) {
        int len = 0;
        // The last argument has to be given on each call because open() leaves the same context
        // set for decryption. The temporary nonce array lives until the end of this statement,
        // long enough for the call to read it.
        EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key_.data(), nonce(n).data(), 1);
        EVP_CipherUpdate(ctx_.get(), out, &len, in.data(), static_cast<int>(in.size()));
        // A stream cipher has no bytes left to write here, but this call completes the tag, so it
        // must come before the tag is fetched.
        EVP_CipherFinal_ex(ctx_.get(), out + in.size(), &len);
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTag, out + in.size());
    }
    // Expects the layout that seal() writes: ciphertext followed by the tag. The input must hold
    // at least kTag bytes, because the ciphertext length is found by subtraction.
    bool open(std::uint64_t n, ByteSpan in, std::uint8_t* out) {
        int len = 0;
        const std::size_t size = in.size() - kTag;
        std::uint8_t tag[kTag];
        // The control call that sets the tag takes a non-const pointer, so the tag is copied out
        // of the read-only input first.
        std::copy_n(in.data() + size, kTag, tag);
        EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key_.data(), nonce(n).data(), 0);
        EVP_CipherUpdate(ctx_.get(), out, &len, in.data(), static_cast<int>(size));
        // The expected tag has to be in place before the final call, which compares it. The
        // plaintext is already in out by then, so it counts only when this function returns true.
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag);
        return EVP_CipherFinal_ex(ctx_.get(), out + size, &len) == 1;
    }

private:
    // Four zero bytes followed by n in little-endian order: n = 0x0102 gives v[4] = 0x02 and v[5]
    // = 0x01. Different counters therefore give different nonces under the one fixed key.
    static std::array<std::uint8_t, 12> nonce(std::uint64_t n) {
        std::array<std::uint8_t, 12> v{};
        for (int i = 0; i < 8; ++i) v[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
        return v;
    }
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx_;
    std::array<std::uint8_t, 32> key_;
};

// The counter moves on with each message, so no nonce repeats within a run. The output buffer is
// allocated before the loop and stays out of the measurement.
void encrypt_openssl(benchmark::State& state, std::size_t size) {
    BareAead aead;
    const Bytes contents(size, 1);
    Bytes out(size + kTag);
    std::uint64_t n = 0;
    for (auto _ : state) {
        aead.seal(n++, contents, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Only the contents are counted, not the tag. The BIP324 benchmarks count the same way, so the
    // rates compare equal amounts of payload.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// One cipher serves the whole run and moves forward with each packet. BIP324 rekeys after every
// 224 packets, so a long run includes that cost as well.
void encrypt_bip324(benchmark::State& state, std::size_t size) {
    Cipher cipher = session_cipher(Role::Initiator);
    const Bytes contents(size, 1);
    // A packet needs kPacketOverhead bytes beyond its contents, where the bare baseline adds just
    // the tag.
    Bytes out(size + kPacketOverhead);
    for (auto _ : state) {
        if (!cipher.send.encrypt(contents, {}, false, out)) state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Each iteration seals a batch with the clock paused and then opens it with the clock running.
// With a batch of 4 the first iteration uses counters 0 to 3 and the second 4 to 7.
void decrypt_openssl(benchmark::State& state, std::size_t size) {
    BareAead aead;
    const std::size_t batch = batch_for(size);
    const Bytes contents(size, 1);
    // The buffers are allocated once and overwritten by each batch, so memory use stays at one
    // batch.
    std::vector<Bytes> sealed(batch, Bytes(size + kTag));
    Bytes out(size);
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < batch; ++i) aead.seal(n + i, contents, sealed[i].data());
        state.ResumeTiming();
        // Opening must use the same n + i as sealing, or the tag check fails. That is why n
        // advances only after both loops are done.
        for (std::size_t i = 0; i < batch; ++i)
            if (!aead.open(n + i, sealed[i], out.data())) state.SkipWithError("open failed");
        n += batch;
        benchmark::DoNotOptimize(out.data());
    }
    // One iteration opens a whole batch, so the batch size is a factor here: 4 messages of 1 MiB
    // make 4 MiB per iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * size));
}

// The two ciphers take opposite roles, so what the initiator sends is what the responder's
// receiving half can read. Both advance packet by packet and must stay in step: the packets are
// decrypted once each, in the order they were encrypted.
void decrypt_bip324(benchmark::State& state, std::size_t size) {
    Cipher sender = session_cipher(Role::Initiator);
    Cipher receiver = session_cipher(Role::Responder);
    const std::size_t batch = batch_for(size);
    const Bytes contents(size, 1);
    std::vector<Bytes> packets(batch, Bytes(size + kPacketOverhead));
    Bytes out(size);
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& p : packets) (void)sender.send.encrypt(contents, {}, false, p);
        state.ResumeTiming();
        for (const auto& p : packets) {
            // The length field has its own cipher stream in BIP324, which must advance for each
            // packet even though the size is already known here. The returned length is therefore
            // dropped, but the call stays part of the measured work.
            receiver.recv.decrypt_length(std::span<const std::uint8_t, kLengthSize>(p.data(), kLengthSize));
            if (!receiver.recv.decrypt(ByteSpan(p).subspan(kLengthSize), {}, out))
                state.SkipWithError("decrypt failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * size));
}

// Decryption through the packet reader, as a connection sees it: the bytes are copied into
// the reader's buffer as they arrive and decrypted there.
void read_bip324(benchmark::State& state, std::size_t size) {
    Cipher sender = session_cipher(Role::Initiator);
    // The reader takes over just the receiving half. It lives across iterations, so each batch
    // continues the cipher sequence where the last one ended.
    PacketReader reader(std::move(session_cipher(Role::Responder).recv));
    const std::size_t batch = batch_for(size);
    const Bytes contents(size, 1);
    // The packets of a batch lie back to back in one buffer, as they would on a connection,
    // instead of in separate buffers as in decrypt_bip324.
    Bytes stream(batch * (size + kPacketOverhead));
    for (auto _ : state) {
        state.PauseTiming();
        bench::encrypt_packets(sender, contents, stream);
        state.ResumeTiming();
        // The callback does nothing with the contents except keep the compiler from discarding
        // them, so the time is that of the reader itself.
        bench::read_packets(state, reader, stream, [](ByteSpan got) { benchmark::DoNotOptimize(got.data()); });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * size));
}

// One side's key work in a handshake: a fresh ElligatorSwift key and the shared secret with
// the peer's encoding (which includes decoding it).
void handshake_keys(benchmark::State& state) {
    // The peer's key is made once, before the loop, so its creation is not part of the time
    // measured.
    const EllSwiftPubKey peer = EllSwiftKey::generate().value().public_key();
    for (auto _ : state) {
        auto key = EllSwiftKey::generate();
        if (!key) state.SkipWithError("key creation failed");
        auto secret = key->shared_secret(peer, Role::Initiator);
        benchmark::DoNotOptimize(secret);
    }
}

// The same with a plain public key instead of the encoding: libsecp256k1's share of it.
void handshake_keys_plain(benchmark::State& state) {
    const secp256k1_context* ctx = bitcoin::secp_context();
    std::array<std::uint8_t, 32> secret;
    // Any nonzero scalar below the group order is a valid secret key, and 32 bytes of 3 satisfy
    // that. The peer's key is derived from this value before the loop starts changing it.
    secret.fill(3);
    secp256k1_pubkey peer;
    if (!secp256k1_ec_pubkey_create(ctx, &peer, secret.data())) {
        state.SkipWithError("secp256k1 failed");
        return;
    }
    std::uint8_t n = 0;
    for (auto _ : state) {
        // Setting the low bit keeps the first byte odd: n = 1, 2, 3, 4 gives 1, 3, 3, 5. The key
        // changes as the run goes on, and even 0xff in front of the remaining 3s stays below the
        // group order.
        secret[0] = ++n | 1;
        secp256k1_pubkey ours;
        std::uint8_t shared[32];
        // Creating the key and then doing ECDH matches the two steps of handshake_keys. The null
        // arguments select the library's default hash of the shared point.
        if (!secp256k1_ec_pubkey_create(ctx, &ours, secret.data()) ||
            !secp256k1_ecdh(ctx, shared, &peer, secret.data(), nullptr, nullptr))
            state.SkipWithError("secp256k1 failed");
        benchmark::DoNotOptimize(shared);
    }
}

// Registers each kind at both sizes under a name built from the pattern, such as
// "encrypt_1MiB/openssl". add_ratios and print_handshake look the benchmarks up by these names, so
// the strings have to change together.
void register_all() {
    using Fn = void (*)(benchmark::State&, std::size_t);
    const std::pair<const char*, Fn> kinds[] = {
        {"encrypt_%s/openssl", encrypt_openssl}, {"encrypt_%s/bip324", encrypt_bip324},
        {"decrypt_%s/openssl", decrypt_openssl}, {"decrypt_%s/bip324", decrypt_bip324},
        {"decrypt_%s/bip324_reader", read_bip324},
    };
    for (const auto& [label, size] : {std::pair{"1MiB", kLarge}, std::pair{"100B", kSmall}}) {
        for (const auto& [pattern, fn] : kinds) {
            char name[64];
            std::snprintf(name, sizeof name, pattern, label);
            // The size is handed on as an extra argument after the benchmark state, which is how
            // one function serves both sizes.
            benchmark::RegisterBenchmark(name, fn, size)->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::RegisterBenchmark("handshake_keys/secp256k1_plain", handshake_keys_plain)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("handshake_keys/ellswift", handshake_keys)->Unit(benchmark::kMicrosecond);
}

// Throughput against OpenSSL's bare ChaCha20-Poly1305; the handshake's key work alone.
void add_ratios(bench::PairedRatios& ratios) {
    // Rebuilds the names that register_all produced. Each size gives three ratios, and both ways
    // of decrypting are set against the same OpenSSL opening.
    for (const char* size : {"1MiB", "100B"}) {
        // The string_view compares characters; comparing the two pointers directly would not.
        const char* target = std::string_view(size) == "1MiB" ? "throughput, target at least 0.85" : "throughput";
        for (const char* name : {"encrypt_%s/bip324", "decrypt_%s/bip324", "decrypt_%s/bip324_reader"}) {
            char subject[64], baseline[64];
            std::snprintf(subject, sizeof subject, name, size);
            // The prefix picks the baseline, so "decrypt_100B/bip324_reader" is paired with
            // "decrypt_100B/openssl".
            std::snprintf(baseline, sizeof baseline, std::string_view(name).starts_with("encrypt") ? "encrypt_%s/openssl"
                                                                                                 : "decrypt_%s/openssl",
                          size);
            ratios.ratio(std::string(subject) + " / " + baseline, subject, baseline, target,
                         bench::PairedRatios::Kind::Speed);
        }
    }
    ratios.ratio("handshake keys: ElligatorSwift / plain secp256k1", "handshake_keys/ellswift",
                 "handshake_keys/secp256k1_plain", "time");
}

// The times are in seconds, so 0.0001 prints as 100.0 us. They exist only once the benchmarks have
// run.
void print_handshake(const bench::PairedRatios& ratios) {
    std::printf("\nElligatorSwift key creation + ECDH per handshake: %.1f us (target < 1000 us); "
                "plain secp256k1 key + ECDH: %.1f us\n",
                ratios.time("handshake_keys/ellswift") * 1e6, ratios.time("handshake_keys/secp256k1_plain") * 1e6);
}

}  // namespace
}  // namespace tarvenix::bip324

// The order matters: benchmarks are registered before the ratios name them, and the results are
// printed only after run().
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvenix::bip324::register_all();
    tarvenix::bench::PairedRatios ratios;
    tarvenix::bip324::add_ratios(ratios);
    ratios.run();
    ratios.print();
    tarvenix::bip324::print_handshake(ratios);
    benchmark::Shutdown();
    return 0;
}
