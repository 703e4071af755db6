// The process's one libsecp256k1 context, created on first use and never changed after
// (libsecp256k1 allows concurrent use of a context that is not modified).
#pragma once

#include <secp256k1.h>

namespace tarvenix::bitcoin {

const secp256k1_context* secp_context();

}  // namespace tarvenix::bitcoin
