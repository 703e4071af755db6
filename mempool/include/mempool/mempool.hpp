// The node's pool of unconfirmed transactions: the ones it was asked to broadcast or that
// peers sent. With no UTXO set it cannot see whether inputs exist; it checks the rules that
// need no spent output, refuses double spends among its own transactions, and is bounded by
// bytes, never evicting: a full pool refuses until a block confirms some of it.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/mempool.hpp"
#include "rt/time.hpp"

namespace tarvenix::mempool {

inline constexpr std::uint64_t kMaxMempoolBytes = 300'000'000;
// Transactions accepted longer ago than this are reported stale (for rebroadcast).
inline constexpr std::chrono::seconds kStaleAfter{3600};

struct MempoolTransaction {
    bitcoin::Transaction transaction;
    std::vector<std::uint64_t> depends;   // pooled parents' keys, one per input spending one
    std::vector<std::uint64_t> children;  // pooled spenders' keys, in acceptance order
    rt::SteadyTime accepted_at;
};

class Mempool final : public domain::MempoolBase {
public:
    // `clock` must outlive the pool; `keys` seed the keyed hash of transaction ids.
    Mempool(const rt::Clock& clock, std::array<std::uint64_t, 2> keys, std::uint64_t max_bytes = kMaxMempoolBytes);
    // Keys drawn from the operating system's entropy.
    explicit Mempool(const rt::Clock& clock);

    std::vector<bitcoin::uint256> list_mempool() const override;
    bitcoin::Block get_block_template(std::int32_t version, const bitcoin::uint256& prev_blockhash, std::uint32_t time,
                                      std::uint32_t bits, std::uint64_t weight_limit) override;
    const bitcoin::Transaction* get_from_mempool(const bitcoin::uint256& txid) const override;
    std::vector<bitcoin::uint256> get_stale() const override;
    std::vector<bitcoin::uint256> consume_block(const bitcoin::Block& block) override;
    Result<void, domain::MempoolError> accept_to_mempool(const bitcoin::Transaction& tx) override;

    std::uint64_t bytes_in_use() const { return bytes_in_use_; }

private:
    std::uint64_t key_of(const bitcoin::uint256& txid) const;
    void add_transaction_to_block(std::uint64_t key, std::vector<bitcoin::Transaction>& block,
                                  std::unordered_set<std::uint64_t>& included) const;

    const rt::Clock* clock_;
    std::array<std::uint64_t, 2> keys_;
    std::unordered_map<std::uint64_t, MempoolTransaction> transactions_;
    std::uint64_t bytes_in_use_ = 0;
    std::uint64_t max_bytes_;
};

}  // namespace tarvenix::mempool
