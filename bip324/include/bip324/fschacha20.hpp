// The forward-secure ciphers of BIP324, on OpenSSL's ChaCha20 and ChaCha20-Poly1305: both
// replace their key every 224 messages, so a key taken from memory later does not reveal
// what was sent before the last rekey.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "base/hex.hpp"
#include "bip324/secret.hpp"

namespace tarvenix::bip324 {

inline constexpr std::uint32_t kRekeyInterval = 224;

// FSChaCha20, the length cipher: one ChaCha20 keystream (nonce: four zero bytes and the
// rekey epoch, 64-bit little-endian) spread over successive 3-byte chunks; after each 224
// chunks the next 32 keystream bytes become the key.
class FSChaCha20 {
public:
    static constexpr std::size_t kChunkSize = 3;

    explicit FSChaCha20(std::span<const std::uint8_t, 32> key);
    // Encrypts or decrypts (the same operation) the next chunk.
    std::array<std::uint8_t, kChunkSize> crypt(std::span<const std::uint8_t, kChunkSize> chunk);

private:
    void start_epoch(std::span<const std::uint8_t, 32> key);

    // The whole keystream of one epoch: 224 chunks and the next key, exactly 11 blocks.
    Secret<kRekeyInterval * kChunkSize + 32> keystream_;
    std::uint32_t chunk_ = 0;  // within the epoch
    std::uint64_t epoch_ = 0;
};

// FSChaCha20Poly1305, the payload AEAD: message n is sealed with the nonce (n mod 224 as
// 32-bit, n / 224 as 64-bit, both little-endian); after each 224 messages the key becomes the
// first 32 bytes of the encryption of 32 zero bytes under the nonce (0xffffffff, n / 224).
// Plaintexts come in two parts (a head of at most 64 bytes and a body) so that callers need
// not join them. Buffer sizes that do not fit together are a caller bug and abort.
class FSChaCha20Poly1305 {
public:
    static constexpr std::size_t kTagSize = 16;

    explicit FSChaCha20Poly1305(std::span<const std::uint8_t, 32> key);

    // Seals head || body into `out`, of exactly head.size() + body.size() + kTagSize bytes.
    void encrypt(ByteSpan aad, ByteSpan head, ByteSpan body, std::span<std::uint8_t> out);
    // Opens `in` (ciphertext then tag) into `head` and `body`, whose sizes split the plaintext.
    // `body` may be the very bytes of `in` that carry it (decryption in place). False when the
    // tag does not verify; the outputs are then zeroed. The message counter advances either way.
    bool decrypt(ByteSpan aad, ByteSpan in, std::span<std::uint8_t> head, std::span<std::uint8_t> body);

private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* ctx) const;
    };

    std::array<std::uint8_t, 12> nonce() const;
    // Sets the key and nonce of the current message and authenticates `aad`.
    EVP_CIPHER_CTX* start_message(ByteSpan aad, bool encrypt);
    void next_message();

    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
    Secret<32> key_;
    std::uint32_t message_ = 0;  // within the epoch
    std::uint64_t epoch_ = 0;
};

}  // namespace tarvenix::bip324
