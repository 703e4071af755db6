// The node's pool of unconfirmed transactions: the ones it was asked to broadcast or that
// peers sent. With no UTXO set it cannot see whether inputs exist; it checks the rules that
// need no spent output, refuses double spends among its own transactions, and is bounded by
// bytes, never evicting: a full pool refuses until a block confirms some of it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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
    std::vector<bitcoin::uint256> depends;   // pooled parents' ids, one per input spending one
    std::vector<bitcoin::uint256> children;  // pooled spenders' ids, in acceptance order
    rt::SteadyTime accepted_at;
};

// Picks a transaction id's bucket only: entries are told apart by the whole id, so two ids in
// one bucket cost a longer probe, never a lost transaction.
using TxidBucketHash = std::function<std::size_t(const bitcoin::uint256&)>;

// SipHash of the id under secret keys, so peers cannot aim transactions at one bucket.
TxidBucketHash salted_txid_hash(std::array<std::uint64_t, 2> keys);

class Mempool final : public domain::MempoolBase {
public:
    // `clock` must outlive the pool.
    Mempool(const rt::Clock& clock, TxidBucketHash bucket_hash, std::uint64_t max_bytes = kMaxMempoolBytes);
    // Bucket keys drawn from the operating system's entropy.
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
    using TxidSet = std::unordered_set<bitcoin::uint256, TxidBucketHash>;

    void add_transaction_to_block(const bitcoin::uint256& txid, std::vector<bitcoin::Transaction>& block,
                                  TxidSet& included) const;

    const rt::Clock* clock_;
    std::unordered_map<bitcoin::uint256, MempoolTransaction, TxidBucketHash> transactions_;
    std::uint64_t bytes_in_use_ = 0;
    std::uint64_t max_bytes_;
};

}  // namespace tarvenix::mempool
