// The lax ECDSA signature parser that accepts every encoding the historical OpenSSL-based
// validation accepted (the strict BIP66 form is bitcoin::is_valid_signature_encoding).
#pragma once

#include <secp256k1.h>

#include "base/hex.hpp"

namespace tarvenix::script {

// Parses a DER-like signature (without hash type) as leniently as consensus requires.
// Returns false only for encodings that are structurally unusable; an R or S that does not
// fit in 32 bytes or exceeds the group order gives an all-zero signature that never verifies.
bool parse_der_lax(ByteSpan der, secp256k1_ecdsa_signature& out);

// True when the signature (without hash type) parses and its S is at most half the order.
bool is_low_s(ByteSpan der);

}  // namespace tarvenix::script
