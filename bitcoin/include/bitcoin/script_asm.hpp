// Script assembly text exactly as Bitcoin Core's ScriptToAsmStr writes it.
#pragma once

#include <string>

#include "base/hex.hpp"

namespace tarvenix::bitcoin {

// Strict DER signature with a trailing hash-type byte (BIP66; Core's IsValidSignatureEncoding).
bool is_valid_signature_encoding(ByteSpan sig);

// Instructions separated by single spaces: opcodes by name, pushes of up to 4 bytes as the
// decimal script number they encode (minimal or not), every other push as hex. A truncated push ends
// the text with "[error]". With `decode_sighash`, a push that is a valid signature with a
// defined hash type is shown without its last byte plus "[ALL]", "[NONE|ANYONECANPAY]", ...;
// never in unspendable scripts (OP_RETURN first or over 10000 bytes), whose data only looks
// like signatures.
std::string script_to_asm(ByteSpan script, bool decode_sighash);

}  // namespace tarvenix::bitcoin
