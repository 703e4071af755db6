/*
 * Turns an ECDH secret into session keys and seals or opens whole packets with them.
 * derive_session_keys expands the secret by label, and from_keys hands the results out by role, so
 * that what one peer sends with, the other receives with. A packet is an encrypted 3-byte length,
 * then header and contents sealed together, then a 16-byte tag. Length and payload ciphers both
 * advance with each packet, so packets must be handled in stream order, with decrypt_length called
 * once before each decrypt.
 */
#include "bip324/cipher.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace tarvenix::bip324 {

namespace {

// HKDF-SHA256 on OpenSSL's EVP_KDF: one extraction, then expansions by label.
class Hkdf {
public:
    // Extraction fills exactly the 32 bytes of prk_, the SHA-256 output size; every later
    // expansion uses it as its key.
    Hkdf(ByteSpan salt, ByteSpan ikm) : ctx_(new_ctx()) {
        run("EXTRACT_ONLY", ikm, salt, "", prk_.mutable_span());
    }
    void expand(std::string_view info, std::span<std::uint8_t> out) { run("EXPAND_ONLY", prk_.span(), {}, info, out); }

private:
    struct Free {
        void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
    };

    static EVP_KDF_CTX* new_ctx() {
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
        // The context holds its own reference to the algorithm, so the fetched one is released
        // here, also when it is null.
        EVP_KDF_free(kdf);
        // HKDF is part of OpenSSL's default provider; without it nothing here can work.
        if (ctx == nullptr) std::abort();
        return ctx;
    }

    void run(const char* mode, ByteSpan key, ByteSpan salt, std::string_view info, std::span<std::uint8_t> out) {
        auto octets = [](const char* name, const void* data, std::size_t len) {
            return OSSL_PARAM_construct_octet_string(name, const_cast<void*>(data), len);
        };
        // Room for digest, mode, key, salt, info and the end marker. The entries only point at the
        // caller's data, which must live until the derive call returns.
        OSSL_PARAM params[6];
        std::size_t n = 0;
        // A length of 0 makes OpenSSL measure the string itself.
        params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
        params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>(mode), 0);
        params[n++] = octets(OSSL_KDF_PARAM_KEY, key.data(), key.size());
        if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt.data(), salt.size());
        if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info.data(), info.size());
        params[n] = OSSL_PARAM_construct_end();
        if (EVP_KDF_derive(ctx_.get(), out.data(), out.size(), params) != 1) std::abort();
    }

    std::unique_ptr<EVP_KDF_CTX, Free> ctx_;
    Secret<32> prk_;
};

}  // namespace

SessionKeys derive_session_keys(const Secret<32>& shared_secret, const MessageStart& message_start) {
    constexpr std::string_view kSalt = "bitcoin_v2_shared_secret";
    std::array<std::uint8_t, kSalt.size() + 4> salt;
    std::copy(kSalt.begin(), kSalt.end(), salt.begin());
    // The network's 4 bytes follow the 24 bytes of text, so peers on different networks derive
    // unrelated keys.
    std::copy(message_start.begin(), message_start.end(), salt.begin() + kSalt.size());

    Hkdf hkdf(salt, shared_secret.span());
    SessionKeys keys;
    hkdf.expand("initiator_L", keys.initiator_length.mutable_span());
    hkdf.expand("initiator_P", keys.initiator_payload.mutable_span());
    hkdf.expand("responder_L", keys.responder_length.mutable_span());
    hkdf.expand("responder_P", keys.responder_payload.mutable_span());
    // One 32-byte expansion serves both sides: bytes 0-15 for the initiator, 16-31 for the
    // responder.
    Secret<32> terminators;
    hkdf.expand("garbage_terminators", terminators.mutable_span());
    std::copy_n(terminators.data(), 16, keys.initiator_terminator.begin());
    std::copy_n(terminators.data() + 16, 16, keys.responder_terminator.begin());
    hkdf.expand("session_id", keys.session_id);
    return keys;
}

// `out` must be exactly kPacketOverhead longer than `contents`: 5 bytes of contents need 3 + 1 + 5
// + 16 = 25. The length check comes before either cipher moves, so a refused call leaves the
// session in step.
Result<void, Error> PacketEncryptor::encrypt(ByteSpan contents, ByteSpan aad, bool ignore,
                                             std::span<std::uint8_t> out) {
    if (contents.size() > kMaxContentsLength) return fail(Error::ContentsTooLong);
    const auto len = static_cast<std::uint32_t>(contents.size());
    // Little-endian: a length of 0x012345 becomes 45 23 01.
    const std::uint8_t plain_length[kLengthSize] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                                    static_cast<std::uint8_t>(len >> 16)};
    const std::uint8_t header[kHeaderSize] = {static_cast<std::uint8_t>(ignore ? kIgnoreBit : 0)};
    payload_.encrypt(aad, header, contents, out.subspan(kLengthSize));
    const auto enc_length = length_.crypt(plain_length);
    std::copy(enc_length.begin(), enc_length.end(), out.begin());
    return {};
}

Result<Bytes, Error> PacketEncryptor::encrypt(ByteSpan contents, ByteSpan aad, bool ignore) {
    // Checked here as well, so that oversized contents are refused before the buffer is allocated.
    if (contents.size() > kMaxContentsLength) return fail(Error::ContentsTooLong);
    Bytes out(contents.size() + kPacketOverhead);
    TVX_TRY_VOID(encrypt(contents, aad, ignore, out));
    return out;
}

// Each call uses up keystream, so a second call for the same packet would garble every later
// length. The result is not authenticated yet; the caller has to bound it before relying on it.
std::uint32_t PacketDecryptor::decrypt_length(std::span<const std::uint8_t, kLengthSize> encrypted) {
    const auto plain = length_.crypt(encrypted);
    return static_cast<std::uint32_t>(plain[0]) | static_cast<std::uint32_t>(plain[1]) << 8 |
           static_cast<std::uint32_t>(plain[2]) << 16;
}

// `input` starts after the encrypted length, and `contents` must be its size less header and tag,
// or the cipher aborts. True means a decoy, which is still a genuine packet and counts in the
// sequence.
Result<bool, Error> PacketDecryptor::decrypt(ByteSpan input, ByteSpan aad, std::span<std::uint8_t> contents) {
    std::uint8_t header[kHeaderSize];
    if (!payload_.decrypt(aad, input, header, contents)) return fail(Error::AuthenticationFailed);
    return (header[0] & kIgnoreBit) != 0;
}

Cipher Cipher::from_keys(const SessionKeys& keys, Role role) {
    const bool initiator = role == Role::Initiator;
    // The receiving keys below are the same pairs with the roles swapped.
    const auto& send_length = initiator ? keys.initiator_length : keys.responder_length;
    const auto& send_payload = initiator ? keys.initiator_payload : keys.responder_payload;
    const auto& recv_length = initiator ? keys.responder_length : keys.initiator_length;
    const auto& recv_payload = initiator ? keys.responder_payload : keys.initiator_payload;
    return Cipher{
        PacketEncryptor(send_length.span(), send_payload.span()),
        PacketDecryptor(recv_length.span(), recv_payload.span()),
        initiator ? keys.initiator_terminator : keys.responder_terminator,
        initiator ? keys.responder_terminator : keys.initiator_terminator,
        keys.session_id,
    };
}

Result<Cipher, Error> Cipher::create(const EllSwiftKey& ours, const EllSwiftPubKey& theirs, Role role,
                                     const MessageStart& message_start) {
    auto secret = ours.shared_secret(theirs, role);
    if (!secret) return fail(secret.error());
    return from_keys(derive_session_keys(*secret, message_start), role);
}

}  // namespace tarvenix::bip324
