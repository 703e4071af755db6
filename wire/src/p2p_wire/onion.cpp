/*
 * Converts Tor v3 onion addresses between their 56-character label and the key and version they
 * encode. Both directions use the same 35-byte layout: 32 key bytes, two checksum bytes and the
 * version. Encoding computes the checksum, and decoding recomputes it and rejects a label that
 * does not match.
 */
#include "wire/p2p_wire/onion.hpp"

#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace tarvenix::wire {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::size_t kDecodedLen = 35;  // key, checksum, version
// 35 bytes are 280 bits, which is exactly 56 characters of 5 bits, so no padding is needed.
constexpr std::size_t kLabelLen = 56;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Inverse of kAlphabet: 'a' gives 0, 'z' 25, '2' 26 and '7' 31. Upper-case letters give -1 and so
// make the label invalid.
int base32_value(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

}  // namespace

// Hashes the prefix, the key and the version in that order and keeps the first two bytes. Both key
// and version must be set before the call.
std::array<std::uint8_t, 2> OnionV3Addr::checksum() const {
    static constexpr std::string_view kPrefix = ".onion checksum";
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    // SHA3-256 is always present in the default provider; a failure here is a broken runtime.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha3_256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), kPrefix.data(), kPrefix.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), key.data(), key.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), &version, 1) != 1 || EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1)
        std::abort();
    return {digest[0], digest[1]};
}

std::string OnionV3Addr::as_human_readable() const {
    std::array<std::uint8_t, kDecodedLen> raw{};
    std::copy(key.begin(), key.end(), raw.begin());
    const auto sum = checksum();
    raw[32] = sum[0];
    raw[33] = sum[1];
    raw[34] = version;

    std::string out;
    out.reserve(kLabelLen + 6);
    for (std::size_t group = 0; group < kDecodedLen; group += 5) {
        // Five bytes fill 40 bits, which are read from the top as eight 5-bit indexes, at shifts
        // 35 down to 0. Seven such groups cover the 35 bytes.
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < 5; ++i) bits = (bits << 8) | raw[group + i];
        for (int shift = 35; shift >= 0; shift -= 5) out.push_back(kAlphabet[(bits >> shift) & 31]);
    }
    out += ".onion";
    return out;
}

std::optional<OnionV3Addr> decode_onion_v3_label(std::string_view label) {
    if (label.size() != kLabelLen) return std::nullopt;
    std::array<std::uint8_t, kDecodedLen> raw{};
    for (std::size_t group = 0; group < kLabelLen / 8; ++group) {
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            const int v = base32_value(label[group * 8 + i]);
            if (v < 0) return std::nullopt;
            bits = (bits << 5) | static_cast<std::uint64_t>(v);
        }
        // The reverse packing: eight characters give 40 bits, and shifts 32, 24, 16, 8 and 0 bring
        // out the five bytes, the cast dropping the higher bits.
        for (std::size_t i = 0; i < 5; ++i) raw[group * 5 + i] = static_cast<std::uint8_t>(bits >> (32 - 8 * i));
    }
    OnionV3Addr addr;
    std::copy(raw.begin(), raw.begin() + 32, addr.key.begin());
    // The version is part of the hashed data, so it must be stored before checksum is called.
    addr.version = raw[34];
    if (addr.version != 3) return std::nullopt;
    const auto sum = addr.checksum();
    if (raw[32] != sum[0] || raw[33] != sum[1]) return std::nullopt;
    return addr;
}

}  // namespace tarvenix::wire
