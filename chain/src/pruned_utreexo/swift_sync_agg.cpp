/*
 * Reduces an outpoint to two 64-bit words by running SipHash-2-4 twice over the same 36 bytes,
 * each time under a separate key pair drawn from the system's random device.
 */
#include "chain/pruned_utreexo/swift_sync_agg.hpp"

#include <algorithm>
#include <random>

#include "bitcoin/hash.hpp"

namespace tarvenix::chain {

SipHashKeys SipHashKeys::random() {
    std::random_device entropy;
    auto draw = [&entropy] {
        static_assert(sizeof(std::random_device::result_type) == 4);
        // Widened to 64 bits first, because shifting a 32-bit value by 32 is undefined.
        const std::uint64_t high = entropy();
        return (high << 32) | entropy();
    };
    SipHashKeys keys;
    keys.k0_a = draw();
    keys.k1_a = draw();
    keys.k0_b = draw();
    keys.k1_b = draw();
    return keys;
}

std::uint64_t SwiftSyncAgg::sip64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t, 36> outpoint) {
    return bitcoin::siphash24(k0, k1, outpoint);
}

SwiftSyncAgg::Words SwiftSyncAgg::hash_outpoint(const SipHashKeys& keys, const bitcoin::OutPoint& outpoint) {
    std::array<std::uint8_t, 36> bytes;
    std::copy(outpoint.txid.bytes.begin(), outpoint.txid.bytes.end(), bytes.begin());
    // The index follows the txid in little-endian order on every host: 258 becomes 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) bytes[32 + i] = static_cast<std::uint8_t>(outpoint.vout >> (8 * i));
    return {sip64(keys.k0_a, keys.k1_a, bytes), sip64(keys.k0_b, keys.k1_b, bytes)};
}

}  // namespace tarvenix::chain
