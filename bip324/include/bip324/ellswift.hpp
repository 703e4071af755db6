// ElligatorSwift public keys of BIP324: a 64-byte encoding (u, t) of an x coordinate that is
// indistinguishable from random bytes, and the x-only ECDH that derives the session secret.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "bip324/error.hpp"
#include "bip324/field.hpp"
#include "bip324/secret.hpp"

namespace tarvenix::bip324 {

using EllSwiftPubKey = std::array<std::uint8_t, 64>;

// Which side of a connection we are: the initiator opened it.
enum class Role : std::uint8_t { Initiator, Responder };

// True when x is the x coordinate of a curve point (x^3 + 7 is a square).
bool is_valid_x(const FieldElement& x);

// XSwiftEC: the x coordinate that the field elements (u, t) encode. Total: every pair decodes.
FieldElement xswiftec(FieldElement u, FieldElement t);

// XSwiftECInv: a t with xswiftec(u, t) = x for one of the eight cases (0 to 7) of the
// inverse map, or nullopt when that case has no solution.
std::optional<FieldElement> xswiftec_inv(const FieldElement& x, const FieldElement& u, unsigned which);

// The x coordinate of a 64-byte encoding: u and t are its two halves, big-endian, each
// reduced modulo p.
FieldElement ellswift_decode(const EllSwiftPubKey& encoding);

// x coordinate of `secret` times the point that `theirs` encodes. The multiplication runs in
// libsecp256k1's constant-time ECDH.
Result<Secret<32>, Error> ellswift_ecdh_x(std::span<const std::uint8_t, 32> secret, const EllSwiftPubKey& theirs);

// The BIP324 shared secret: tagged hash "bip324_ellswift_xonly_ecdh" of the initiator's
// encoding, the responder's encoding and the ECDH x coordinate.
Result<Secret<32>, Error> ellswift_shared_secret(std::span<const std::uint8_t, 32> secret, const EllSwiftPubKey& ours,
                                                 const EllSwiftPubKey& theirs, Role our_role);

// An ephemeral key pair: a secret key and the 64-byte encoding of its public key.
class EllSwiftKey {
public:
    // Encodes the public key of `secret`, choosing among its many encodings with randomness
    // derived from the secret key and the 32 bytes of `aux` (which should be fresh random
    // bytes: the encoding must look random to an observer).
    static Result<EllSwiftKey, Error> create(std::span<const std::uint8_t, 32> secret,
                                             std::span<const std::uint8_t, 32> aux);
    // A fresh key from the system random number generator.
    static Result<EllSwiftKey, Error> generate();

    const EllSwiftPubKey& public_key() const { return public_; }

    Result<Secret<32>, Error> shared_secret(const EllSwiftPubKey& theirs, Role our_role) const {
        return ellswift_shared_secret(secret_.span(), public_, theirs, our_role);
    }

private:
    EllSwiftKey(Secret<32> secret, const EllSwiftPubKey& pub) : secret_(std::move(secret)), public_(pub) {}

    Secret<32> secret_;
    EllSwiftPubKey public_;
};

}  // namespace tarvenix::bip324
