// Signature-operation counting as consensus defines it: the legacy count of every script of a
// block, and the cost of a transaction that adds its P2SH and witness operations.
#pragma once

#include <cstdint>

#include "bitcoin/script.hpp"
#include "bitcoin/transaction.hpp"
#include "common/spsc.hpp"

namespace tarvenix::chain {

// Checksig opcodes count 1; checkmultisig counts the key count of a preceding OP_1..OP_16
// when `accurate`, otherwise 20. Counting stops at a truncated push.
std::uint32_t count_sigops(const bitcoin::Script& script, bool accurate);

// Legacy operations of every input and output script, unweighted.
std::uint32_t legacy_sigop_count(const bitcoin::Transaction& tx);

// Cost of a non-coinbase transaction: 4 × legacy, plus 4 × the redeem script's accurate count
// for P2SH spends (with `p2sh`), plus the witness program's count (with `witness`). Inputs whose
// spent output is not in `spent` add only their legacy count.
std::uint64_t transaction_sigop_cost(const bitcoin::Transaction& tx, const common::SpentUtxos& spent, bool p2sh,
                                     bool witness);

}  // namespace tarvenix::chain
