#include "bip324/fschacha20.hpp"

#include <algorithm>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tarvenix::bip324 {

namespace {

// OpenSSL calls here fail only on memory exhaustion or misuse, never because of the data.
void require(int ok) {
    if (ok != 1) std::abort();
}

void put_le64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_le32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

int as_int(std::size_t n) { return static_cast<int>(n); }

// OpenSSL's ChaCha20-Poly1305 (its wide-vector Poly1305) runs about a quarter slower when an
// update leaves Poly1305 a partial 16-byte block to finish first, or hands it a run of blocks
// that is not a multiple of 128 bytes. So the head and the start of the body, up to a 16-byte
// boundary, go through a staging buffer, and the rest of the body follows as one update of a
// multiple of 128 bytes and one shorter tail.
constexpr std::size_t kPolyBlock = 16;
constexpr std::size_t kStride = 128;
constexpr std::size_t kMaxHead = 64;

struct Staging {
    Staging(ByteSpan head, std::span<const std::uint8_t> body)
        : head_size(head.size()),
          body_part(std::min(body.size(), (head.size() + kPolyBlock - 1) / kPolyBlock * kPolyBlock - head.size())) {}
    ~Staging() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    std::size_t size() const { return head_size + body_part; }

    std::size_t head_size;
    std::size_t body_part;
    std::array<std::uint8_t, kMaxHead + kPolyBlock> bytes;
};

// Encrypts or decrypts (as the context is set up) the body after its staged part.
void crypt_rest(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t n) {
    int len = 0;
    const std::size_t bulk = n - n % kStride;
    if (bulk > 0) require(EVP_CipherUpdate(ctx, out, &len, in, as_int(bulk)));
    if (n > bulk) require(EVP_CipherUpdate(ctx, out + bulk, &len, in + bulk, as_int(n - bulk)));
}

// Sizes that do not fit together are a caller bug that would read or write past a buffer.
void check_sizes(std::size_t head, std::size_t body, std::size_t sealed) {
    if (head > kMaxHead || sealed != head + body + FSChaCha20Poly1305::kTagSize) std::abort();
}

}  // namespace

FSChaCha20::FSChaCha20(std::span<const std::uint8_t, 32> key) { start_epoch(key); }

void FSChaCha20::start_epoch(std::span<const std::uint8_t, 32> key_in) {
    // The key may be the tail of the keystream that is about to be overwritten.
    const Secret<32> key(key_in);
    // OpenSSL's 16-byte ChaCha20 IV: 32-bit block counter, then the 96-bit nonce.
    std::uint8_t iv[16] = {};
    put_le64(iv + 8, epoch_);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    require(ctx != nullptr);
    require(EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv));
    auto stream = keystream_.mutable_span();
    std::fill(stream.begin(), stream.end(), 0);
    int len = 0;
    require(EVP_EncryptUpdate(ctx.get(), stream.data(), &len, stream.data(), as_int(stream.size())));
    chunk_ = 0;
}

std::array<std::uint8_t, FSChaCha20::kChunkSize> FSChaCha20::crypt(std::span<const std::uint8_t, kChunkSize> chunk) {
    const std::uint8_t* ks = keystream_.data() + chunk_ * kChunkSize;
    std::array<std::uint8_t, kChunkSize> out;
    for (std::size_t i = 0; i < kChunkSize; ++i) out[i] = chunk[i] ^ ks[i];
    if (++chunk_ == kRekeyInterval) {
        const auto next_key = keystream_.span().subspan<kRekeyInterval * kChunkSize, 32>();
        ++epoch_;
        start_epoch(next_key);
    }
    return out;
}

void FSChaCha20Poly1305::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

FSChaCha20Poly1305::FSChaCha20Poly1305(std::span<const std::uint8_t, 32> key) : ctx_(EVP_CIPHER_CTX_new()), key_(key) {
    require(ctx_ != nullptr);
    // Bind the algorithm once; each message then only sets key and nonce.
    require(EVP_CipherInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, 1));
}

std::array<std::uint8_t, 12> FSChaCha20Poly1305::nonce() const {
    std::array<std::uint8_t, 12> n;
    put_le32(n.data(), message_);
    put_le64(n.data() + 4, epoch_);
    return n;
}

EVP_CIPHER_CTX* FSChaCha20Poly1305::start_message(ByteSpan aad, bool encrypt) {
    EVP_CIPHER_CTX* ctx = ctx_.get();
    const auto n = nonce();
    int len = 0;
    require(EVP_CipherInit_ex(ctx, nullptr, nullptr, key_.data(), n.data(), encrypt ? 1 : 0));
    if (!aad.empty()) require(EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), as_int(aad.size())));
    return ctx;
}

void FSChaCha20Poly1305::encrypt(ByteSpan aad, ByteSpan head, ByteSpan body, std::span<std::uint8_t> out) {
    check_sizes(head.size(), body.size(), out.size());
    EVP_CIPHER_CTX* ctx = start_message(aad, true);
    int len = 0;
    Staging first(head, body);
    std::copy(head.begin(), head.end(), first.bytes.begin());
    std::copy_n(body.begin(), first.body_part, first.bytes.begin() + static_cast<std::ptrdiff_t>(head.size()));
    if (first.size() > 0) require(EVP_CipherUpdate(ctx, out.data(), &len, first.bytes.data(), as_int(first.size())));
    crypt_rest(ctx, out.data() + first.size(), body.data() + first.body_part, body.size() - first.body_part);
    std::uint8_t* tag = out.data() + head.size() + body.size();
    require(EVP_CipherFinal_ex(ctx, tag, &len));
    require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag));
    next_message();
}

bool FSChaCha20Poly1305::decrypt(ByteSpan aad, ByteSpan in, std::span<std::uint8_t> head,
                                 std::span<std::uint8_t> body) {
    check_sizes(head.size(), body.size(), in.size());
    EVP_CIPHER_CTX* ctx = start_message(aad, false);
    int len = 0;
    Staging first(head, body);
    // In place, this overwrites only input bytes that the first update has already read.
    if (first.size() > 0) require(EVP_CipherUpdate(ctx, first.bytes.data(), &len, in.data(), as_int(first.size())));
    std::copy_n(first.bytes.begin(), head.size(), head.begin());
    std::copy_n(first.bytes.begin() + static_cast<std::ptrdiff_t>(head.size()), first.body_part, body.begin());
    crypt_rest(ctx, body.data() + first.body_part, in.data() + first.size(), body.size() - first.body_part);
    std::array<std::uint8_t, kTagSize> tag;
    std::copy_n(in.data() + head.size() + body.size(), kTagSize, tag.begin());
    require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()));
    const bool ok = EVP_CipherFinal_ex(ctx, tag.data(), &len) == 1;
    if (!ok) {
        std::fill(head.begin(), head.end(), 0);
        std::fill(body.begin(), body.end(), 0);
    }
    next_message();
    return ok;
}

void FSChaCha20Poly1305::next_message() {
    if (++message_ < kRekeyInterval) return;
    std::array<std::uint8_t, 12> n;
    put_le32(n.data(), 0xffffffffU);
    put_le64(n.data() + 4, epoch_);
    Secret<32> next;
    std::array<std::uint8_t, kTagSize> unused_tag;
    EVP_CIPHER_CTX* ctx = ctx_.get();
    int len = 0;
    require(EVP_CipherInit_ex(ctx, nullptr, nullptr, key_.data(), n.data(), 1));
    // `next` starts zeroed: encrypting it in place leaves the keystream.
    require(EVP_CipherUpdate(ctx, next.mutable_span().data(), &len, next.data(), 32));
    require(EVP_CipherFinal_ex(ctx, unused_tag.data(), &len));
    key_ = std::move(next);
    message_ = 0;
    ++epoch_;
}

}  // namespace tarvenix::bip324
