#include "mempool/mempool.hpp"

#include <random>

#include "bitcoin/hash.hpp"
#include "bitcoin/merkle.hpp"
#include "chain/pruned_utreexo/consensus.hpp"

namespace tarvenix::mempool {

using bitcoin::Transaction;
using bitcoin::uint256;
using domain::MempoolError;

namespace {

std::array<std::uint64_t, 2> entropy_keys() {
    std::random_device rd;
    auto draw = [&] { return (static_cast<std::uint64_t>(rd()) << 32) ^ rd(); };
    return {draw(), draw()};
}

}  // namespace

Mempool::Mempool(const rt::Clock& clock, std::array<std::uint64_t, 2> keys, std::uint64_t max_bytes)
    : clock_(&clock), keys_(keys), max_bytes_(max_bytes) {}

Mempool::Mempool(const rt::Clock& clock) : Mempool(clock, entropy_keys()) {}

// Two ids with the same key count as the same transaction: a collision needs the secret keys.
std::uint64_t Mempool::key_of(const uint256& txid) const {
    return bitcoin::siphash24(keys_[0], keys_[1], ByteSpan(txid.bytes.data(), txid.bytes.size()));
}

Result<void, MempoolError> Mempool::accept_to_mempool(const Transaction& tx) {
    const std::uint64_t key = key_of(tx.txid());
    if (transactions_.contains(key)) return {};
    const std::uint64_t size = tx.total_size();
    if (bytes_in_use_ + size > max_bytes_) return fail(MempoolError(MempoolError::Kind::FullMempool));
    if (auto checked = chain::Consensus::check_transaction_context_free(tx); !checked)
        return fail(MempoolError::consensus_validation(std::move(checked.error())));

    // Only spends of pooled transactions can be seen to conflict: without a UTXO set, two
    // spends of an unpooled output both look fine.
    std::vector<std::uint64_t> depends;
    for (const auto& input : tx.inputs) {
        const std::uint64_t parent_key = key_of(input.prevout.txid);
        auto parent = transactions_.find(parent_key);
        if (parent == transactions_.end()) continue;
        for (std::uint64_t child_key : parent->second.children) {
            auto child = transactions_.find(child_key);
            if (child == transactions_.end()) continue;
            for (const auto& spent : child->second.transaction.inputs)
                if (spent.prevout == input.prevout)
                    return fail(MempoolError(MempoolError::Kind::ConflictingTransaction));
        }
        depends.push_back(parent_key);
    }
    for (std::uint64_t parent_key : depends) transactions_.at(parent_key).children.push_back(key);
    transactions_.emplace(key, MempoolTransaction{tx, std::move(depends), {}, clock_->now()});
    bytes_in_use_ += size;
    return {};
}

const Transaction* Mempool::get_from_mempool(const uint256& txid) const {
    auto it = transactions_.find(key_of(txid));
    return it == transactions_.end() ? nullptr : &it->second.transaction;
}

std::vector<uint256> Mempool::list_mempool() const {
    std::vector<uint256> ids;
    ids.reserve(transactions_.size());
    for (const auto& [key, entry] : transactions_) ids.push_back(entry.transaction.txid());
    return ids;
}

std::vector<uint256> Mempool::get_stale() const {
    const auto now = clock_->now();
    std::vector<uint256> ids;
    for (const auto& [key, entry] : transactions_)
        if (now - entry.accepted_at > kStaleAfter) ids.push_back(entry.transaction.txid());
    return ids;
}

std::vector<uint256> Mempool::consume_block(const bitcoin::Block& block) {
    std::vector<uint256> ids;
    ids.reserve(block.txdata.size());
    for (const auto& tx : block.txdata) {
        ids.push_back(tx.txid());
        const std::uint64_t key = key_of(ids.back());
        auto it = transactions_.find(key);
        if (it == transactions_.end()) continue;
        // Its children stay pooled: their parent is now confirmed, not gone.
        for (std::uint64_t child_key : it->second.children) {
            auto child = transactions_.find(child_key);
            if (child == transactions_.end()) continue;
            std::erase(child->second.depends, key);
        }
        bytes_in_use_ -= it->second.transaction.total_size();
        transactions_.erase(it);
    }
    return ids;
}

void Mempool::add_transaction_to_block(std::uint64_t key, std::vector<Transaction>& block,
                                       std::unordered_set<std::uint64_t>& included) const {
    if (included.contains(key)) return;
    const MempoolTransaction& entry = transactions_.at(key);
    // Parents first, so the template's order is valid.
    for (std::uint64_t parent : entry.depends)
        if (transactions_.contains(parent)) add_transaction_to_block(parent, block, included);
    included.insert(key);
    block.push_back(entry.transaction);
}

bitcoin::Block Mempool::get_block_template(std::int32_t version, const uint256& prev_blockhash, std::uint32_t time,
                                           std::uint32_t bits, std::uint64_t weight_limit) {
    bitcoin::Block block;
    std::unordered_set<std::uint64_t> included;
    std::uint64_t weight = 0;
    // Only the transactions met in the walk count towards the limit; parents pulled in ahead
    // of them do not, so a template can go over it.
    for (const auto& [key, entry] : transactions_) {
        const std::uint64_t next = weight + entry.transaction.weight();
        if (next > weight_limit) break;
        if (included.contains(key)) continue;
        add_transaction_to_block(key, block.txdata, included);
        weight = next;
    }
    block.header.version = version;
    block.header.prev_blockhash = prev_blockhash;
    block.header.time = time;
    block.header.bits = bits;
    block.header.nonce = 0;
    std::vector<uint256> ids;
    ids.reserve(block.txdata.size());
    for (const auto& tx : block.txdata) ids.push_back(tx.txid());
    block.header.merkle_root = ids.empty() ? uint256{} : bitcoin::merkle_root(std::move(ids));
    return block;
}

}  // namespace tarvenix::mempool
