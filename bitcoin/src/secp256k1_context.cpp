/*
 * Provides one shared secp256k1 context for signing and verifying, created on first use and
 * destroyed at program exit; callers must not destroy it.
 */
#include "bitcoin/secp256k1_context.hpp"

#include <memory>

namespace tarvenix::bitcoin {

const secp256k1_context* secp_context() {
    struct Destroy {
        void operator()(secp256k1_context* c) const { secp256k1_context_destroy(c); }
    };
    static const std::unique_ptr<secp256k1_context, Destroy> context(
        secp256k1_context_create(SECP256K1_CONTEXT_VERIFY | SECP256K1_CONTEXT_SIGN));
    return context.get();
}

}  // namespace tarvenix::bitcoin
