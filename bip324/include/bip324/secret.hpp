// Fixed-size key material that is wiped when it goes away and never copied by accident.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/crypto.h>

namespace tarvenix::bip324 {

template <std::size_t N>
class Secret {
public:
    Secret() = default;
    explicit Secret(std::span<const std::uint8_t, N> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    // A move leaves the source wiped, so no stale copy stays behind in a moved-from object.
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    Secret& operator=(Secret&& other) noexcept {
        bytes_ = other.bytes_;
        other.wipe();
        return *this;
    }
    ~Secret() { wipe(); }

    std::span<const std::uint8_t, N> span() const { return bytes_; }
    std::span<std::uint8_t, N> mutable_span() { return bytes_; }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }

private:
    void wipe() { OPENSSL_cleanse(bytes_.data(), N); }
    std::array<std::uint8_t, N> bytes_{};
};

}  // namespace tarvenix::bip324
