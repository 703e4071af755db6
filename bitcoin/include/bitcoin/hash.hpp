// The hashes Bitcoin uses, on OpenSSL's low-level primitives (which stay on the fast
// assembly paths and need no per-call algorithm fetch).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/hex.hpp"
#include "bitcoin/serialize.hpp"
#include "bitcoin/uint256.hpp"

namespace tarvenix::bitcoin {

using Hash160 = std::array<std::uint8_t, 20>;
using Digest32 = std::array<std::uint8_t, 32>;

// Incremental SHA-256; copyable, so a prepared prefix (a tag) can be reused.
class Sha256 {
public:
    Sha256();
    Sha256& write(ByteSpan data);
    Sha256& write(std::string_view text) {
        return write(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    Digest32 finalize();  // the object is spent afterwards

private:
    alignas(8) std::array<std::uint8_t, 112> ctx_;  // holds an OpenSSL SHA256_CTX
};

Digest32 sha256(ByteSpan data);
// SHA-256 applied twice: block, transaction and checksum hashes.
uint256 sha256d(ByteSpan data);
// Double SHA-256 of `count` consecutive 64-byte inputs (merkle node pairs) into `count`
// consecutive 32-byte outputs: three compressions each, no padding work. `out` may equal
// `in`, so a merkle level can be hashed in place.
void sha256d64(std::uint8_t* out, const std::uint8_t* in, std::size_t count);
Hash160 ripemd160(ByteSpan data);
// RIPEMD-160 of SHA-256: public-key and script hashes of addresses.
Hash160 hash160(ByteSpan data);

// SHA-512/256 (SHA-512 compression with the SHA-512/256 initial values, cut to 32 bytes).
Digest32 sha512_256(ByteSpan data);
// The same for exactly 64 bytes: the parent hash of the accumulator, on the hot path.
Digest32 sha512_256_64(const std::uint8_t* data64);

// BIP340 tagged hash: SHA-256(SHA-256(tag) || SHA-256(tag) || data).
Sha256 tagged_hasher(std::string_view tag);
Digest32 tagged_hash(std::string_view tag, ByteSpan data);

// A writer (serialize.hpp) that hashes what it is given through a small buffer: the id of a
// serialization without building it.
class HashWriter : public WriterOps<HashWriter> {
public:
    void put(const std::uint8_t* p, std::size_t n);
    uint256 sha256d();  // the writer is spent afterwards

private:
    Sha256 sha_;
    std::array<std::uint8_t, 256> buf_;
    std::size_t used_ = 0;
};

// SipHash-2-4 with the 128-bit key (k0, k1).
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, ByteSpan data);

std::array<std::uint8_t, 64> hmac_sha512(ByteSpan key, ByteSpan data);
Digest32 hmac_sha256(ByteSpan key, ByteSpan data);

}  // namespace tarvenix::bitcoin
