// The mempool interface shared by the node engine, the peers and the servers, its error, and
// the shared handle through which they reach the one pool.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "bitcoin/block.hpp"
#include "bitcoin/transaction.hpp"
#include "chain/pruned_utreexo/error.hpp"

namespace tarvenix::domain {

class MempoolError {
public:
    enum class Kind : std::uint8_t { ConsensusValidation, FullMempool, ConflictingTransaction, DuplicatedInputs };

    MempoolError(Kind kind) : kind_(kind) {}
    static MempoolError consensus_validation(chain::BlockchainError e) {
        MempoolError m(Kind::ConsensusValidation);
        m.inner_.emplace(std::move(e));
        return m;
    }

    Kind kind() const { return kind_; }
    // The consensus failure of ConsensusValidation.
    const std::optional<chain::BlockchainError>& inner() const { return inner_; }

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const MempoolError&, const MempoolError&) = default;

private:
    Kind kind_;
    std::optional<chain::BlockchainError> inner_;
};

// Operations in the order of the interface's slots.
class MempoolBase {
public:
    virtual ~MempoolBase() = default;

    virtual std::vector<bitcoin::uint256> list_mempool() const = 0;
    virtual bitcoin::Block get_block_template(std::int32_t version, const bitcoin::uint256& prev_blockhash,
                                              std::uint32_t time, std::uint32_t bits, std::uint64_t weight_limit) = 0;
    // Valid while the pool's lock is held; callers copy what they keep.
    virtual const bitcoin::Transaction* get_from_mempool(const bitcoin::uint256& txid) const = 0;
    virtual std::vector<bitcoin::uint256> get_stale() const = 0;
    virtual std::vector<bitcoin::uint256> consume_block(const bitcoin::Block& block) = 0;
    virtual Result<void, MempoolError> accept_to_mempool(const bitcoin::Transaction& tx) = 0;
};

// The one pool, shared by reference count behind its own lock. Every operation holds the
// lock for its whole length and never across a suspension point, so a task never waits on
// it for more than one short operation.
class SharedMempool {
public:
    explicit SharedMempool(std::unique_ptr<MempoolBase> pool)
        : state_(std::make_shared<State>(std::move(pool))) {}

    // Runs `f(MempoolBase&)` under the lock and returns its result.
    template <class F>
    auto with(F&& f) const {
        std::lock_guard lock(state_->mutex);
        return std::forward<F>(f)(*state_->pool);
    }

    // A copy of a pooled transaction.
    std::optional<bitcoin::Transaction> get(const bitcoin::uint256& txid) const {
        return with([&](MempoolBase& pool) -> std::optional<bitcoin::Transaction> {
            const bitcoin::Transaction* tx = pool.get_from_mempool(txid);
            if (tx == nullptr) return std::nullopt;
            return *tx;
        });
    }

private:
    struct State {
        explicit State(std::unique_ptr<MempoolBase> p) : pool(std::move(p)) {}
        std::mutex mutex;
        std::unique_ptr<MempoolBase> pool;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tarvenix::domain
