// The SwiftSync aggregate: an order-independent sum of keyed outpoint hashes. Every created
// output that the hints call spent is added, every spent outpoint subtracted; over the range
// of a hints file the sum comes back to zero exactly when the hints were right.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "bitcoin/siphash.hpp"
#include "bitcoin/transaction.hpp"

namespace tarvenix::chain {

// Two SipHash-2-4 keys, drawn afresh for every SwiftSync run and never stored, so that a
// hints file cannot be crafted to cancel out.
struct SipHashKeys {
    std::uint64_t k0_a = 0;
    std::uint64_t k1_a = 0;
    std::uint64_t k0_b = 0;
    std::uint64_t k1_b = 0;

    // Four successive 64-bit draws from the operating system's entropy, in field order.
    static SipHashKeys random();

    friend bool operator==(const SipHashKeys&, const SipHashKeys&) = default;
};

class SwiftSyncAgg {
public:
    using Words = std::array<std::uint64_t, 2>;

    // SipHash-2-4 of the 36 bytes of a serialised outpoint under the key (k0, k1).
    static std::uint64_t sip64(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t, 36> outpoint);
    // The outpoint's txid bytes and little-endian index, hashed under each key.
    static Words hash_outpoint(const SipHashKeys& keys, const bitcoin::OutPoint& outpoint);

    // hash_outpoint of several outputs of one transaction, its id hashed once under each key.
    class TxidHasher {
    public:
        TxidHasher(const SipHashKeys& keys, const bitcoin::uint256& txid)
            : a_(keys.k0_a, keys.k1_a, txid.bytes), b_(keys.k0_b, keys.k1_b, txid.bytes) {}
        Words hash_output(std::uint32_t vout) const { return {a_.finish(vout), b_.finish(vout)}; }

    private:
        bitcoin::SipHash24Prefix a_, b_;
    };

    void add(const Words& h) {
        words_[0] += h[0];
        words_[1] += h[1];
    }
    void remove(const Words& h) {
        words_[0] -= h[0];
        words_[1] -= h[1];
    }
    SwiftSyncAgg& operator+=(const SwiftSyncAgg& other) {
        add(other.words_);
        return *this;
    }

    const Words& words() const { return words_; }
    bool is_zero() const { return words_[0] == 0 && words_[1] == 0; }

    friend bool operator==(const SwiftSyncAgg&, const SwiftSyncAgg&) = default;

private:
    Words words_{};  // each word modulo 2^64
};

}  // namespace tarvenix::chain
