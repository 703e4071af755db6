// The forms every JSON-RPC result shares: amounts in bitcoin, the version as hex, the
// difficulty of a compact target.
#pragma once

#include <cstdint>
#include <string>

#include "bitcoin/transaction.hpp"

namespace tarvenix::rpc {

// Satoshis as bitcoin.
double amount_to_btc(bitcoin::Amount satoshis);

// The version's four bytes, most significant first: 8 lowercase hex digits.
std::string version_hex(std::int32_t version);

// Bitcoin Core's difficulty: the minimum-difficulty target divided by the target of `bits`.
double difficulty(std::uint32_t bits);

}  // namespace tarvenix::rpc
