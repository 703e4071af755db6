// Chains shared by the tests of one program: each (seed, spends, length) is built once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "bridge/chain.hpp"

namespace tarvenix::bridge::testing {

inline std::shared_ptr<const Chain> test_chain(std::uint64_t seed, std::uint32_t max_spends, std::uint32_t length) {
    static std::mutex mutex;
    static std::map<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>, std::shared_ptr<const Chain>> built;
    std::lock_guard lock(mutex);
    auto& chain = built[{seed, max_spends, length}];
    if (!chain) {
        auto c = std::make_shared<Chain>(ChainOptions{seed, max_spends});
        c->extend(length);
        chain = std::move(c);
    }
    return chain;
}

}  // namespace tarvenix::bridge::testing
