// Helpers shared by the corpus tests.
#pragma once

#include <cmath>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "bitcoin/transaction.hpp"
#include "script/interpreter.hpp"

namespace tarvenix::script::testing {

// Amounts in the corpora are in bitcoin.
inline bitcoin::Amount amount_from_json(const nlohmann::json& v) {
    return static_cast<bitcoin::Amount>(std::llround(v.get<double>() * 1e8));
}

inline Bytes hex_or_die(const std::string& s) {
    auto b = from_hex(s);
    return b ? *b : Bytes{};
}

// Remembers verified signatures, as a signature cache does, so that the same spend checked
// under many flag sets verifies each signature once.
class CachingChecker : public TransactionSignatureChecker {
public:
    using TransactionSignatureChecker::TransactionSignatureChecker;

protected:
    bool verify_ecdsa(ByteSpan sig, ByteSpan key, const bitcoin::uint256& hash) const override {
        return cached('e', sig, key, hash, [&] { return TransactionSignatureChecker::verify_ecdsa(sig, key, hash); });
    }
    bool verify_schnorr(ByteSpan sig, ByteSpan key, const bitcoin::uint256& hash) const override {
        return cached('s', sig, key, hash, [&] { return TransactionSignatureChecker::verify_schnorr(sig, key, hash); });
    }

private:
    template <class F>
    bool cached(char kind, ByteSpan sig, ByteSpan key, const bitcoin::uint256& hash, F&& verify) const {
        Bytes k{static_cast<std::uint8_t>(kind)};
        k.insert(k.end(), hash.bytes.begin(), hash.bytes.end());
        k.insert(k.end(), key.begin(), key.end());
        k.push_back(0xff);
        k.insert(k.end(), sig.begin(), sig.end());
        if (auto it = cache_.find(k); it != cache_.end()) return it->second;
        const bool ok = verify();
        cache_.emplace(std::move(k), ok);
        return ok;
    }
    mutable std::map<Bytes, bool> cache_;
};

}  // namespace tarvenix::script::testing
