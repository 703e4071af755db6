/*
 * Encodes secp256k1 public keys as 64 bytes, decodes them, and computes the shared secret of two
 * such keys. An encoding is a pair (u, t): xswiftec maps every pair to a valid x coordinate, and
 * encode searches for a pair that maps to a given x by trying xswiftec_inv on pseudorandom draws.
 * generate picks the secrets for create, which builds the key and its encoding. For the exchange,
 * ellswift_ecdh_x decodes the peer's bytes and multiplies, and ellswift_shared_secret hashes the
 * result together with both encodings.
 */
#include "bip324/ellswift.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include "bitcoin/hash.hpp"
#include "bitcoin/secp256k1_context.hpp"

namespace tarvenix::bip324 {

namespace {

struct Constants {
    FieldElement seven{7};
    FieldElement half = FieldElement(2).inverse();
    // c = sqrt(-3), the root that is itself a square.
    FieldElement c = *(-FieldElement(3)).sqrt();
    // These two read `half` and `c`, so they must stay declared after them.
    FieldElement one_minus_c_half = (FieldElement(1) - c) * half;
    FieldElement one_plus_c_half = (FieldElement(1) + c) * half;
};

// Built on first use and then shared, since the inverse and the root each cost a full
// exponentiation.
const Constants& constants() {
    static const Constants k;
    return k;
}

// Hash callback for secp256k1_ecdh that keeps the bare x coordinate.
int copy_x(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
    // Without this callback the library would return a hash of the point. Returning 0 would make
    // secp256k1_ecdh report failure.
    std::memcpy(output, x32, 32);
    return 1;
}

// One of the many encodings of the valid x coordinate `x`, as BIP324's reference draws them:
// random u and case until the inverse map succeeds. The draws come from `seed`.
EllSwiftPubKey encode(const FieldElement& x, std::span<const std::uint8_t, 32> seed) {
    for (std::uint32_t counter = 0;; ++counter) {
        std::uint8_t counter_bytes[4];
        for (int i = 0; i < 4; ++i) counter_bytes[i] = static_cast<std::uint8_t>(counter >> (8 * i));
        // Bytes 0-31 of the draw become u and the low three bits of byte 32 pick one of the eight
        // cases. The same seed always leads to the same encoding.
        const auto draw = bitcoin::hmac_sha512(seed, counter_bytes);
        auto u = FieldElement::from_bytes(std::span<const std::uint8_t, 32>(draw.data(), 32));
        // A draw of p or more is rejected, not reduced; u = 0 would decode as u = 1.
        if (!u || u->is_zero()) continue;
        auto t = xswiftec_inv(x, *u, draw[32] & 7);
        // t = 0 would decode as t = 1; such a preimage is useless.
        if (!t || t->is_zero()) continue;
        EllSwiftPubKey out;
        const auto u_bytes = u->to_bytes();
        const auto t_bytes = t->to_bytes();
        std::copy(u_bytes.begin(), u_bytes.end(), out.begin());
        std::copy(t_bytes.begin(), t_bytes.end(), out.begin() + 32);
        return out;
    }
}

}  // namespace

// True when y^2 = x^3 + 7 has a solution.
bool is_valid_x(const FieldElement& x) { return (x.square() * x + constants().seven).is_square(); }

FieldElement xswiftec(FieldElement u, FieldElement t) {
    const Constants& k = constants();
    // These replacements keep the divisors below nonzero: Y divides by c * u and X by 2t.
    if (u.is_zero()) u = FieldElement(1);
    if (t.is_zero()) t = FieldElement(1);
    const FieldElement g = u.square() * u + k.seven;
    // X + t equals (g + t^2) / 2t, so a zero here would make Y zero and X / Y undefined. After
    // doubling, g + 4t^2 is 3t^2, which is not zero.
    if ((g + t.square()).is_zero()) t = t + t;
    // X and Y of BIP324's XSwiftEC.
    const FieldElement big_x = (g - t.square()) * (t + t).inverse();
    const FieldElement big_y = (big_x + t) * (k.c * u).inverse();
    const FieldElement x1 = u + FieldElement(4) * big_y.square();
    // More than one candidate can be valid, so the order of these tests is part of the encoding
    // and xswiftec_inv depends on it.
    if (is_valid_x(x1)) return x1;
    const FieldElement x_over_y = big_x * big_y.inverse();
    const FieldElement x2 = (-x_over_y - u) * k.half;
    if (is_valid_x(x2)) return x2;
    // At least one of the three candidates is always valid, so the last needs no test.
    return (x_over_y - u) * k.half;
}

// Finds t with xswiftec(u, t) = x, for a valid x and `which` from 0 to 7. Bit 1 chooses whether x
// is to come out as x1 (set) or as x2 or x3 (clear); bits 0 and 2 choose among the solutions.
std::optional<FieldElement> xswiftec_inv(const FieldElement& x, const FieldElement& u, unsigned which) {
    const Constants& k = constants();
    const FieldElement g = u.square() * u + k.seven;
    FieldElement s;
    FieldElement v;
    if ((which & 2) == 0) {
        // x2 and x3 add up to -u, so -x - u is the other one of the pair. If both are valid, x1 is
        // valid too and xswiftec would return that instead of x.
        if (is_valid_x(-x - u)) return std::nullopt;
        v = x;
        s = -g * (u.square() + u * v + v.square()).inverse();
    } else {
        s = x - u;
        // s is divided by below.
        if (s.is_zero()) return std::nullopt;
        auto r = (-s * (FieldElement(4) * g + FieldElement(3) * u.square() * s)).sqrt();
        if (!r) return std::nullopt;
        // Cases 3 and 7 would repeat cases 2 and 6 when r is zero.
        if ((which & 1) && r->is_zero()) return std::nullopt;
        v = (-u + *r * s.inverse()) * k.half;
    }
    const auto w = s.sqrt();
    if (!w) return std::nullopt;
    // Bit 1 has done its work, so 6 lands in case 4 and 7 in the default, which stands for 5.
    // Cases 4 and 5 are the negatives of 0 and 1: t and -t decode to the same x.
    switch (which & 5) {
        case 0: return -*w * (u * k.one_minus_c_half + v);
        case 1: return *w * (u * k.one_plus_c_half + v);
        case 4: return *w * (u * k.one_minus_c_half + v);
        default: return -*w * (u * k.one_plus_c_half + v);
    }
}

// Never fails: halves of p or more are reduced, so p + 1 reads as 1.
FieldElement ellswift_decode(const EllSwiftPubKey& encoding) {
    return xswiftec(FieldElement::from_bytes_reduced(std::span<const std::uint8_t, 32>(encoding.data(), 32)),
                    FieldElement::from_bytes_reduced(std::span<const std::uint8_t, 32>(encoding.data() + 32, 32)));
}

Result<EllSwiftKey, Error> EllSwiftKey::create(std::span<const std::uint8_t, 32> secret,
                                               std::span<const std::uint8_t, 32> aux) {
    const secp256k1_context* ctx = bitcoin::secp_context();
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_create(ctx, &pubkey, secret.data())) return fail(Error::InvalidSecretKey);
    std::uint8_t compressed[33];
    std::size_t len = sizeof compressed;
    secp256k1_ec_pubkey_serialize(ctx, compressed, &len, &pubkey, SECP256K1_EC_COMPRESSED);
    // Byte 0 holds only the parity of y, which the encoding drops. The library writes x below p,
    // so the result has a value.
    const auto x = FieldElement::from_bytes(std::span<const std::uint8_t, 32>(compressed + 1, 32));

    // The draws depend on the secret key too, so a weak `aux` alone does not make the
    // encoding predictable.
    Secret<32> seed;
    {
        auto digest = bitcoin::tagged_hasher("tarvenix/ellswift_encode").write(secret).write(aux).finalize();
        std::copy(digest.begin(), digest.end(), seed.mutable_span().begin());
        OPENSSL_cleanse(digest.data(), digest.size());
    }
    return EllSwiftKey(Secret<32>(secret), encode(*x, seed.span()));
}

Result<EllSwiftKey, Error> EllSwiftKey::generate() {
    Secret<32> secret;
    Secret<32> aux;
    // Drawing again, rather than reducing an out-of-range value, keeps the key uniform.
    do {
        if (RAND_priv_bytes(secret.mutable_span().data(), 32) != 1) return fail(Error::RandomnessUnavailable);
    } while (!secp256k1_ec_seckey_verify(bitcoin::secp_context(), secret.data()));
    if (RAND_bytes(aux.mutable_span().data(), 32) != 1) return fail(Error::RandomnessUnavailable);
    return create(secret.span(), aux.span());
}

Result<Secret<32>, Error> ellswift_ecdh_x(std::span<const std::uint8_t, 32> secret, const EllSwiftPubKey& theirs) {
    const secp256k1_context* ctx = bitcoin::secp_context();
    const auto x = ellswift_decode(theirs).to_bytes();
    // Either point with this x gives the same x-only result; take the even one.
    std::uint8_t compressed[33] = {0x02};
    std::copy(x.begin(), x.end(), compressed + 1);
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_parse(ctx, &point, compressed, sizeof compressed)) return fail(Error::InvalidPeerKey);
    Secret<32> out;
    // With a valid point, only the scalar can make it fail.
    if (!secp256k1_ecdh(ctx, out.mutable_span().data(), &point, secret.data(), copy_x, nullptr))
        return fail(Error::InvalidSecretKey);
    return out;
}

Result<Secret<32>, Error> ellswift_shared_secret(std::span<const std::uint8_t, 32> secret, const EllSwiftPubKey& ours,
                                                 const EllSwiftPubKey& theirs, Role our_role) {
    auto x = ellswift_ecdh_x(secret, theirs);
    if (!x) return fail(x.error());
    // Hashing in initiator, responder order, whichever side we are, gives both peers the same
    // digest.
    const EllSwiftPubKey& initiator = our_role == Role::Initiator ? ours : theirs;
    const EllSwiftPubKey& responder = our_role == Role::Initiator ? theirs : ours;
    auto digest = bitcoin::tagged_hasher("bip324_ellswift_xonly_ecdh")
                      .write(initiator)
                      .write(responder)
                      .write(x->span())
                      .finalize();
    Secret<32> out(digest);
    OPENSSL_cleanse(digest.data(), digest.size());
    return out;
}

}  // namespace tarvenix::bip324
