/*
 * Pins the hash functions to known answers or to a second way of computing the same digest. The
 * serializer tests then write sizes and read them back, and feed the reader bad lengths to see
 * which error it keeps. The last tests cover 256-bit numbers: the compact target form with its
 * sign and overflow flags, and the byte order of hex.
 */
#include "bitcoin/hash.hpp"

#include <string>

#include <gtest/gtest.h>

#include "bitcoin/serialize.hpp"

namespace tarvenix::bitcoin {
namespace {

ByteSpan text(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(Hash, KnownAnswers) {
    struct Case {
        const char* name;
        std::string got;
        const char* want;
    };
    const std::string abc = "abc";
    const Case cases[] = {
        {"sha256", to_hex(sha256(text(abc))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha512/256", to_hex(sha512_256(text(abc))),
         "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
        {"ripemd160", to_hex(ripemd160(text(abc))), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"hash160 of empty", to_hex(hash160({})), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb"},
        {"sha256d of empty", to_hex(sha256d({}).bytes),
         "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
        {"hmac-sha256 (RFC 4231 case 2)", to_hex(hmac_sha256(text("Jefe"), text("what do ya want for nothing?"))),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"hmac-sha512 (RFC 4231 case 2)", to_hex(hmac_sha512(text("Jefe"), text("what do ya want for nothing?"))),
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a"
         "6b4b636e070a38bce737"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Hash, Sha512_256FastPathMatchesGeneral) {
    std::uint8_t in[64];
    // Multiplying by 7 is reversible modulo 256, so the 64 bytes all differ (the last is 442 - 256
    // = 186) and a misplaced one changes the digest.
    for (int i = 0; i < 64; ++i) in[i] = static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(sha512_256_64(in), sha512_256(ByteSpan(in, 64)));
}

TEST(Hash, TaggedHashIsDoubleTagPrefix) {
    const std::string tag = "TapLeaf";
    // The expected value is spelled out as sha256(sha256(tag) || sha256(tag) || message), a
    // 64-byte prefix before the single message byte.
    Digest32 t = sha256(text(tag));
    Bytes pre(t.begin(), t.end());
    pre.insert(pre.end(), t.begin(), t.end());
    pre.push_back(0x42);
    EXPECT_EQ(tagged_hash(tag, Bytes{0x42}), sha256(pre));
}

TEST(Hash, SipHashPaperVector) {
    // Key 00..0f, message 00..0e (15 bytes): the paper's reference output a129ca6149be45e5.
    Bytes msg(15);
    for (int i = 0; i < 15; ++i) msg[i] = static_cast<std::uint8_t>(i);
    // The key halves are read little-endian, so bytes 00..07 become 0x0706050403020100. Fifteen
    // bytes give one full 8-byte word and a 7-byte tail.
    EXPECT_EQ(siphash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg), 0xa129ca6149be45e5ULL);
}

TEST(Serialize, CompactSizeRoundTripAndCanonical) {
    // Values on both sides of each change of width: 252 takes 1 byte, 253 and 0xffff take 3,
    // 0x10000 and 0xffffffff take 5, and 0x100000000 takes 9.
    for (std::uint64_t v : {0ULL, 252ULL, 253ULL, 0xffffULL, 0x10000ULL, 0xffffffffULL, 0x100000000ULL}) {
        ByteWriter w;
        w.compact_size(v);
        EXPECT_EQ(w.size(), compact_size_len(v));
        ByteReader r(w.data());
        EXPECT_EQ(r.compact_size(), v);
        EXPECT_TRUE(r.ok() && r.at_end());
    }
    // Encodes 16 in the three-byte form although one byte would do.
    const Bytes non_canonical = {0xfd, 0x10, 0x00};
    ByteReader r(non_canonical);
    r.compact_size();
    EXPECT_EQ(r.error(), DecodeError::NonCanonicalSize);
}

TEST(Serialize, LengthNeverExceedsInput) {
    const Bytes huge = {0xfe, 0xff, 0xff, 0xff, 0x01, 0x00};  // claims 33 MB, holds 1 byte
    ByteReader r(huge);
    Bytes b = r.var_bytes();
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(b.empty());
    const Bytes over_max = {0x05, 1, 2, 3, 4, 5};
    ByteReader r2(over_max);
    // The five bytes are present, so it is the caller's limit of 4 that fails here, not the end of
    // input.
    r2.length(4);
    EXPECT_EQ(r2.error(), DecodeError::OversizedLength);
}

TEST(Uint256, CompactAndWork) {
    // Genesis difficulty: bits 0x1d00ffff, work 0x100010001.
    bool neg = false, over = false;
    // Exponent 0x1d is 29 and the mantissa is 0xffff, so the target is 0xffff shifted left by 8 *
    // (29 - 3) = 208 bits.
    ArithU256 target = ArithU256::from_compact(0x1d00ffff, &neg, &over);
    EXPECT_FALSE(neg);
    EXPECT_FALSE(over);
    EXPECT_EQ(target.to_hex(), "00000000ffff0000000000000000000000000000000000000000000000000000");
    EXPECT_EQ(target.to_compact(), 0x1d00ffffu);
    EXPECT_EQ(ArithU256::work_from_target(target), ArithU256(0x100010001ULL));
    // Mantissa 0x923456 has its top bit, 0x800000, set, and that bit is the sign.
    ArithU256::from_compact(0x04923456, &neg, &over);
    EXPECT_TRUE(neg);
    // An exponent of 255 bytes pushes a nonzero mantissa far past 256 bits.
    ArithU256::from_compact(0xff123456, &neg, &over);
    EXPECT_TRUE(over);
    EXPECT_EQ(ArithU256(0x80).to_compact(), 0x02008000u);  // sign bit moves to the exponent
    auto max = ~ArithU256();
    EXPECT_FALSE(max.checked_add(ArithU256(1)));
    EXPECT_EQ((ArithU256(1) << 255 >> 255), ArithU256(1));
}

TEST(Uint256, HexIsReversed) {
    auto h = uint256::from_hex("000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");
    ASSERT_TRUE(h);
    // Hex shows the last byte first, so the final pair 6f is byte 0.
    EXPECT_EQ(h->bytes[0], 0x6f);
    EXPECT_EQ(h->bytes[31], 0x00);
    EXPECT_EQ(h->to_hex(), "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f");
    EXPECT_FALSE(uint256::from_hex("00"));
}

}  // namespace
}  // namespace tarvenix::bitcoin
