// Block subscribers of the chain state and the block queue that feeds the Electrum server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bitcoin/block.hpp"
#include "bitcoin/transaction.hpp"

namespace tarvenix::common {

// An output spent by a block, as validation and subscribers need it. It lives here rather
// than with the leaf data because every block subscriber receives it.
struct UtxoData {
    bitcoin::TxOut txout;
    bool is_coinbase = false;
    std::uint32_t creation_height = 0;
    std::uint32_t creation_time = 0;  // the time relative time locks count from

    friend bool operator==(const UtxoData&, const UtxoData&) = default;
};

using SpentUtxos = std::unordered_map<bitcoin::OutPoint, UtxoData, bitcoin::OutPointHasher>;

// Told of every block the chain state connects, in order. Called with the chain state's
// read lock held: implementations must not call back into operations that write.
class BlockConsumer {
public:
    virtual ~BlockConsumer() = default;
    virtual bool wants_spent_utxos() const = 0;
    // `spent` is null unless this subscriber wants the spent outputs and they are known.
    virtual void on_block(const std::shared_ptr<const bitcoin::Block>& block, std::uint32_t height,
                          const SpentUtxos* spent) = 0;
};

// Single-producer single-consumer queue of connected blocks. Blocks are shared, not copied:
// during initial download a copy per block would grow without bound on a phone.
class Channel final : public BlockConsumer {
public:
    using Item = std::pair<std::shared_ptr<const bitcoin::Block>, std::uint32_t>;

    bool wants_spent_utxos() const override { return false; }
    void on_block(const std::shared_ptr<const bitcoin::Block>& block, std::uint32_t height,
                  const SpentUtxos* spent) override;

    // Takes every queued pair, oldest first, leaving the queue empty.
    std::vector<Item> drain();

private:
    void lock();
    void unlock() { busy_.store(false, std::memory_order_seq_cst); }

    std::atomic<bool> busy_{false};
    std::vector<Item> queue_;
};

}  // namespace tarvenix::common
