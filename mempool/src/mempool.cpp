/*
 * Keeps unconfirmed transactions in a hash map by id, links pooled parents and children through id
 * lists, and builds block templates from them. Acceptance adds an entry and its links, a confirmed
 * block removes entries, and bytes_in_use_ follows both. Template building walks the map and uses
 * the parent links to put ancestors first. Nothing here takes a lock, so callers sharing a pool
 * between threads must serialise their calls.
 */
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
    // random_device yields an unsigned int, so two draws are joined to fill 64 bits.
    auto draw = [&] { return (static_cast<std::uint64_t>(rd()) << 32) ^ rd(); };
    return {draw(), draw()};
}

}  // namespace

TxidBucketHash salted_txid_hash(std::array<std::uint64_t, 2> keys) {
    // The keys are captured by value, so the returned function does not depend on the argument's
    // lifetime.
    return [keys](const uint256& txid) -> std::size_t {
        return bitcoin::siphash24(keys[0], keys[1], ByteSpan(txid.bytes.data(), txid.bytes.size()));
    };
}

Mempool::Mempool(const rt::Clock& clock, TxidBucketHash bucket_hash, std::uint64_t max_bytes)
    : clock_(&clock), transactions_(0, std::move(bucket_hash)), max_bytes_(max_bytes) {}

Mempool::Mempool(const rt::Clock& clock) : Mempool(clock, salted_txid_hash(entropy_keys())) {}

Result<void, MempoolError> Mempool::accept_to_mempool(const Transaction& tx) {
    const uint256 txid = tx.txid();
    // A transaction already pooled counts as success and keeps its first acceptance time.
    if (transactions_.contains(txid)) return {};
    const std::uint64_t size = tx.total_size();
    // Reaching the limit exactly is allowed: with 100 bytes left, a size of 100 passes and 101 is
    // refused. This comparison also spares a full pool the consensus check.
    if (bytes_in_use_ + size > max_bytes_) return fail(MempoolError(MempoolError::Kind::FullMempool));
    if (auto checked = chain::Consensus::check_transaction_context_free(tx); !checked)
        return fail(MempoolError::consensus_validation(std::move(checked.error())));

    // Only spends of pooled transactions can be seen to conflict: without a UTXO set, two
    // spends of an unpooled output both look fine.
    std::vector<uint256> depends;
    for (const auto& input : tx.inputs) {
        auto parent = transactions_.find(input.prevout.txid);
        if (parent == transactions_.end()) continue;
        for (const uint256& child_id : parent->second.children) {
            auto child = transactions_.find(child_id);
            // consume_block erases a confirmed child without taking its id out of the parent's
            // list, so an id with no entry is expected here.
            if (child == transactions_.end()) continue;
            for (const auto& spent : child->second.transaction.inputs)
                if (spent.prevout == input.prevout)
                    return fail(MempoolError(MempoolError::Kind::ConflictingTransaction));
        }
        depends.push_back(input.prevout.txid);
    }
    // The pool is first changed here, after every refusal, so a rejected transaction leaves no
    // links behind. at() finds each parent because nothing was erased since the lookup.
    for (const uint256& parent_id : depends) transactions_.at(parent_id).children.push_back(txid);
    transactions_.emplace(txid, MempoolTransaction{tx, std::move(depends), {}, clock_->now()});
    bytes_in_use_ += size;
    return {};
}

// The pointer refers to the map's own entry: adding other transactions leaves it valid, but a
// consume_block that removes this one makes it dangle.
const Transaction* Mempool::get_from_mempool(const uint256& txid) const {
    auto it = transactions_.find(txid);
    return it == transactions_.end() ? nullptr : &it->second.transaction;
}

std::vector<uint256> Mempool::list_mempool() const {
    std::vector<uint256> ids;
    ids.reserve(transactions_.size());
    for (const auto& [txid, entry] : transactions_) ids.push_back(txid);
    return ids;
}

std::vector<uint256> Mempool::get_stale() const {
    const auto now = clock_->now();
    std::vector<uint256> ids;
    // An age of exactly kStaleAfter is not yet stale. Reporting does not reset accepted_at, so an
    // id is returned again until a block removes it.
    for (const auto& [txid, entry] : transactions_)
        if (now - entry.accepted_at > kStaleAfter) ids.push_back(txid);
    return ids;
}

std::vector<uint256> Mempool::consume_block(const bitcoin::Block& block) {
    std::vector<uint256> ids;
    ids.reserve(block.txdata.size());
    for (const auto& tx : block.txdata) {
        // Every id in the block is returned, in block order, whether or not it was pooled.
        const uint256& txid = ids.emplace_back(tx.txid());
        auto it = transactions_.find(txid);
        if (it == transactions_.end()) continue;
        // Its children stay pooled: their parent is now confirmed, not gone.
        for (const uint256& child_id : it->second.children) {
            auto child = transactions_.find(child_id);
            if (child == transactions_.end()) continue;
            // Removes all copies, since `depends` holds a parent once for each input that spends
            // it.
            std::erase(child->second.depends, txid);
        }
        // Has to precede the erase, which destroys the transaction being measured.
        bytes_in_use_ -= it->second.transaction.total_size();
        transactions_.erase(it);
    }
    return ids;
}

// Depth-first walk over pooled ancestors. `included` stops a parent shared by two children, or
// listed twice, from being added again. The id must be pooled, or at() throws.
void Mempool::add_transaction_to_block(const uint256& txid, std::vector<Transaction>& block,
                                       TxidSet& included) const {
    if (included.contains(txid)) return;
    const MempoolTransaction& entry = transactions_.at(txid);
    // Parents first, so the template's order is valid.
    for (const uint256& parent : entry.depends)
        if (transactions_.contains(parent)) add_transaction_to_block(parent, block, included);
    included.insert(txid);
    block.push_back(entry.transaction);
}

bitcoin::Block Mempool::get_block_template(std::int32_t version, const uint256& prev_blockhash, std::uint32_t time,
                                           std::uint32_t bits, std::uint64_t weight_limit) {
    bitcoin::Block block;
    // The hash function has to be passed on: a default-constructed std::function is empty and
    // throws when called.
    TxidSet included(0, transactions_.hash_function());
    std::uint64_t weight = 0;
    // Only the transactions met in the walk count towards the limit; parents pulled in ahead
    // of them do not, so a template can go over it.
    for (const auto& [txid, entry] : transactions_) {
        const std::uint64_t next = weight + entry.transaction.weight();
        // Ends the walk at the first transaction that does not fit; lighter ones after it are not
        // tried.
        if (next > weight_limit) break;
        if (included.contains(txid)) continue;
        add_transaction_to_block(txid, block.txdata, included);
        weight = next;
    }
    block.header.version = version;
    block.header.prev_blockhash = prev_blockhash;
    block.header.time = time;
    block.header.bits = bits;
    block.header.nonce = 0;
    std::vector<uint256> ids;
    ids.reserve(block.txdata.size());
    // Ids are collected in block order because the merkle root depends on it.
    for (const auto& tx : block.txdata) ids.push_back(tx.txid());
    block.header.merkle_root = ids.empty() ? uint256{} : bitcoin::merkle_root(std::move(ids));
    return block;
}

}  // namespace tarvenix::mempool
