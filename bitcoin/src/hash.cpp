// The low-level OpenSSL digest calls are deprecated in favour of EVP, but EVP fetches the
// algorithm on every one-shot call and runs several times slower on short inputs. The
// one-shot SHA256()/RIPEMD160() of OpenSSL 3 are such EVP calls too, so only the
// Init/Update/Final and Transform functions are used here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "bitcoin/hash.hpp"
#include "bitcoin/siphash.hpp"

#include <bit>
#include <cstring>

#include <openssl/hmac.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

namespace tarvenix::bitcoin {

static_assert(sizeof(SHA256_CTX) <= 112, "Sha256 storage too small for SHA256_CTX");

namespace {
SHA256_CTX* ctx_of(std::array<std::uint8_t, 112>& storage) {
    return reinterpret_cast<SHA256_CTX*>(storage.data());
}

// SHA-512/256: SHA-512 with these initial words, cut to 32 bytes.
constexpr std::uint64_t kSha512_256Iv[8] = {
    0x22312194fc2bf72cULL, 0x9f555fa3c84c64c2ULL, 0x2393b86b6f53b151ULL, 0x963877195940eabdULL,
    0x96283ee2a88effe3ULL, 0xbe5e1e2553863992ULL, 0x2b0199fc2c85b8aaULL, 0x0eb72ddc81c52ca2ULL,
};

SHA512_CTX make_sha512_256_initial() {
    SHA512_CTX ctx;
    SHA512_Init(&ctx);
    std::memcpy(ctx.h, kSha512_256Iv, sizeof kSha512_256Iv);
    ctx.md_len = 32;
    return ctx;
}

const SHA512_CTX& sha512_256_initial() {
    static const SHA512_CTX initial = make_sha512_256_initial();
    return initial;
}

// The padding of a 64-byte message: 0x80, zeros, and the length (512 bits) big-endian at the
// end. The same 64 bytes are the second SHA-256 block and the second half of the one SHA-512
// block, as both length fields end there.
constexpr std::uint8_t kPad64[64] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0};
// The second half of the block that hashes a 32-byte digest: 0x80, zeros, the length 256.
constexpr std::uint8_t kDigestPad[32] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};

// Big-endian words are written whole (not byte by byte): the next compression reads its block
// in 16-byte loads, which stall when they span many narrow stores.
template <class Word>
void store_be(std::uint8_t* out, const Word* words, int count) {
    for (int i = 0; i < count; ++i) {
        Word w = words[i];
        if constexpr (std::endian::native == std::endian::little) {
            if constexpr (sizeof(Word) == 4)
                w = __builtin_bswap32(w);
            else
                w = __builtin_bswap64(w);
        }
        std::memcpy(out + i * sizeof(Word), &w, sizeof(Word));
    }
}

// SHA-256 of the 32-byte digest in block[0..32): one compression of it and its fixed padding.
void sha256_of_digest(std::uint8_t* out, std::uint8_t (&block)[64]) {
    std::memcpy(block + 32, kDigestPad, sizeof kDigestPad);
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Transform(&c, block);
    store_be(out, c.h, 8);
}
}  // namespace

Sha256::Sha256() { SHA256_Init(ctx_of(ctx_)); }

Sha256& Sha256::write(ByteSpan data) {
    SHA256_Update(ctx_of(ctx_), data.data(), data.size());
    return *this;
}

Digest32 Sha256::finalize() {
    Digest32 out;
    SHA256_Final(out.data(), ctx_of(ctx_));
    return out;
}

Digest32 sha256(ByteSpan data) { return Sha256().write(data).finalize(); }

uint256 sha256d(ByteSpan data) {
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, data.data(), data.size());
    alignas(16) std::uint8_t block[64];
    SHA256_Final(block, &c);
    uint256 out;
    sha256_of_digest(out.data(), block);
    return out;
}

void sha256d64(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        SHA256_CTX c;
        SHA256_Init(&c);
        SHA256_Transform(&c, in + 64 * i);
        SHA256_Transform(&c, kPad64);
        alignas(16) std::uint8_t block[64];
        store_be(block, c.h, 8);
        sha256_of_digest(out + 32 * i, block);
    }
}

void HashWriter::put(const std::uint8_t* p, std::size_t n) {
    if (used_ + n > buf_.size()) {
        sha_.write(ByteSpan(buf_.data(), used_));
        used_ = 0;
        if (n > buf_.size()) {
            sha_.write(ByteSpan(p, n));
            return;
        }
    }
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
}

uint256 HashWriter::sha256d() {
    sha_.write(ByteSpan(buf_.data(), used_));
    const Digest32 first = sha_.finalize();
    alignas(16) std::uint8_t block[64];
    std::memcpy(block, first.data(), first.size());
    uint256 out;
    sha256_of_digest(out.data(), block);
    return out;
}

Hash160 ripemd160(ByteSpan data) {
    RIPEMD160_CTX ctx;
    RIPEMD160_Init(&ctx);
    RIPEMD160_Update(&ctx, data.data(), data.size());
    Hash160 out;
    RIPEMD160_Final(out.data(), &ctx);
    return out;
}

Hash160 hash160(ByteSpan data) {
    Digest32 inner = sha256(data);
    return ripemd160(inner);
}

Digest32 sha512_256(ByteSpan data) {
    SHA512_CTX ctx = sha512_256_initial();
    SHA512_Update(&ctx, data.data(), data.size());
    Digest32 out;
    SHA512_Final(out.data(), &ctx);
    return out;
}

Digest32 sha512_256_64(const std::uint8_t* data64) {
    // The message and its padding fill exactly one block: a single compression, no buffering.
    SHA512_CTX ctx;
    std::memcpy(ctx.h, kSha512_256Iv, sizeof kSha512_256Iv);
    alignas(16) std::uint8_t block[128];
    std::memcpy(block, data64, 64);
    std::memcpy(block + 64, kPad64, sizeof kPad64);
    SHA512_Transform(&ctx, block);
    Digest32 out;
    store_be(out.data(), ctx.h, 4);
    return out;
}

Sha256 tagged_hasher(std::string_view tag) {
    Digest32 tag_hash = Sha256().write(tag).finalize();
    Sha256 h;
    h.write(tag_hash).write(tag_hash);
    return h;
}

Digest32 tagged_hash(std::string_view tag, ByteSpan data) {
    return tagged_hasher(tag).write(data).finalize();
}

namespace {
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}
}  // namespace

namespace {

inline std::uint64_t read_le64(const std::uint8_t* p) {
    std::uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = (m << 8) | p[j];
    return m;
}

inline void sip_compress(std::array<std::uint64_t, 4>& v, std::uint64_t m) {
    v[3] ^= m;
    sip_round(v[0], v[1], v[2], v[3]);
    sip_round(v[0], v[1], v[2], v[3]);
    v[0] ^= m;
}

inline std::uint64_t sip_finish(std::array<std::uint64_t, 4> v, std::uint64_t last) {
    sip_compress(v, last);
    v[2] ^= 0xff;
    for (int i = 0; i < 4; ++i) sip_round(v[0], v[1], v[2], v[3]);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

inline std::array<std::uint64_t, 4> sip_init(std::uint64_t k0, std::uint64_t k1) {
    return {0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
            0x7465646279746573ULL ^ k1};
}

}  // namespace

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, ByteSpan data) {
    auto v = sip_init(k0, k1);
    const std::size_t full = data.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) sip_compress(v, read_le64(data.data() + i));
    std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
    for (std::size_t i = full; i < data.size(); ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - full));
    return sip_finish(v, last);
}

SipHash24Prefix::SipHash24Prefix(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t, 32> prefix)
    : v_(sip_init(k0, k1)) {
    for (std::size_t i = 0; i < 32; i += 8) sip_compress(v_, read_le64(prefix.data() + i));
}

std::uint64_t SipHash24Prefix::finish(std::uint32_t suffix) const {
    return sip_finish(v_, (std::uint64_t{36} << 56) | suffix);
}

std::array<std::uint8_t, 64> hmac_sha512(ByteSpan key, ByteSpan data) {
    std::array<std::uint8_t, 64> out;
    unsigned int len = 0;
    HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

Digest32 hmac_sha256(ByteSpan key, ByteSpan data) {
    Digest32 out;
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

}  // namespace tarvenix::bitcoin
