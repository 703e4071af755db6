// A seedable random source for choices (peers, addresses, ids). Not for key material: keys
// come from the operating system through OpenSSL.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>

namespace tarvenix::rt {

class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    // Seeded from the operating system's entropy.
    static Random from_entropy() {
        std::random_device rd;
        return Random((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
    }

    std::uint64_t next_u64() { return engine_(); }
    // Uniform in [lo, hi]; lo <= hi.
    std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(engine_);
    }
    double uniform_real() { return std::uniform_real_distribution<double>(0.0, 1.0)(engine_); }

    // Index chosen with probability proportional to its weight; nullopt when no weight is
    // positive.
    std::optional<std::size_t> weighted_index(std::span<const double> weights) {
        double total = 0;
        for (double w : weights)
            if (w > 0) total += w;
        if (!(total > 0)) return std::nullopt;
        double pick = uniform_real() * total;
        std::optional<std::size_t> last;
        for (std::size_t i = 0; i < weights.size(); ++i) {
            if (!(weights[i] > 0)) continue;
            last = i;
            if (pick < weights[i]) return i;
            pick -= weights[i];
        }
        return last;  // rounding left a sliver past the end
    }

private:
    std::mt19937_64 engine_;
};

}  // namespace tarvenix::rt
