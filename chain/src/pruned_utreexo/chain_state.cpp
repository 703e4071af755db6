/*
 * Keeps the tree of block headers, picks the branch with the most work as the main chain, and
 * moves a Utreexo accumulator along it as full blocks are checked. Headers run ahead:
 * accept_header checks one against its parent, and place_header then extends the best chain, files
 * a side branch or reorganises. connect_block follows in height order, taking just the block above
 * the validation index, whose accumulator is the one held in memory. The shared state lives in
 * Inner behind one lock, which the public methods take and the helpers of Inner expect to be held.
 * Every move of the chain keeps stored header states, height index, best chain and accumulator in
 * step, and load repairs them with reindex when they disagree.
 */
#include "chain/pruned_utreexo/chain_state.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/hex.hpp"
#include "chain/pruned_utreexo/consensus.hpp"
#include "chain/pruned_utreexo/proof_util.hpp"

namespace tarvenix::chain {

namespace {

using bitcoin::ArithU256;
using bitcoin::BlockHeader;
using bitcoin::uint256;
using State = DiskBlockHeader::State;
using BK = BlockValidationErrors::Kind;

constexpr std::uint32_t kRetargetInterval = 2016;
constexpr std::int64_t kMaxFutureBlockTime = 2 * 60 * 60;
constexpr std::uint32_t kMedianTimeSpan = 11;
// During the initial download connect_block flushes only at multiples of this height, such as
// 100000 and 200000; outside it, after each connected block.
constexpr std::uint32_t kIbdFlushInterval = 100'000;

// The state alone does not prove that a header is on the main chain now: on_main_chain also
// compares the hash indexed at its height.
bool is_main_state(State s) { return s == State::FullyValid || s == State::AssumedValid || s == State::HeadersOnly; }
bool is_validated(State s) { return s == State::FullyValid || s == State::AssumedValid; }

BlockchainError not_present() { return BlockchainError(BlockchainError::Kind::BlockNotPresent); }
BlockchainError invalid(BK kind) { return BlockValidationErrors(kind); }
BlockchainError orphan_tip(const uint256& hash) {
    return BlockchainError::invalid_tip("Block " + hash.to_hex() + " doesn't have a known ancestor (i.e an orphan block)");
}

std::int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Works of consecutive headers, remembering the last target: a period shares its bits.
class WorkSum {
public:
    // The work is computed again only when the bits change. known_ is needed because bits_ starts
    // at 0, and a first header with bits 0 would otherwise be taken as already computed.
    Result<void, BlockchainError> add(const BlockHeader& h) {
        if (h.bits != bits_ || !known_) {
            bits_ = h.bits;
            work_ = h.work();
            known_ = true;
        }
        return add(work_);
    }
    // The total stays as it was when the sum would overflow, and the caller gets
    // ChainWorkOverflow.
    Result<void, BlockchainError> add(const ArithU256& w) {
        const auto next = total_.checked_add(w);
        if (!next) return fail(BlockchainError(BlockchainOverflow::ChainWorkOverflow));
        total_ = *next;
        return {};
    }
    const ArithU256& total() const { return total_; }

private:
    ArithU256 total_;
    ArithU256 work_;
    std::uint32_t bits_ = 0;
    bool known_ = false;
};

}  // namespace

// ChainState's lock guards these fields, except the ones with a mutex of their own.
// best.validation_index and acc must change together: acc is the accumulator after exactly that
// block, and connect_block builds the next one on it.
struct ChainState::Inner {
    accumulator::Stump acc;
    BestChain best;
    ChainParams params;
    std::unique_ptr<ChainStore> store;
    std::vector<std::shared_ptr<common::BlockConsumer>> subscribers;
    IbdState ibd;
    std::optional<uint256> assume_valid;
    Clock clock;
    ParallelRunner script_runner;

    // Exact chain work of the main chain before each multiple of 2016 blocks, for the periods
    // computed so far: entry k covers heights [0, 2016k). Filled on demand, cut back whenever
    // the main chain changes below its end.
    mutable std::mutex work_mutex;
    // Holds at least one entry, the zero work before the genesis block. main_work reads back()
    // without a check and relies on that.
    mutable std::vector<ArithU256> period_work{ArithU256()};
    // Where the minimum-difficulty walk-back from a block ends, for the block last asked
    // about: a run of minimum-difficulty blocks is then walked once, not once per header.
    // Only header acceptance uses it, under the write lock.
    mutable std::optional<std::pair<uint256, std::uint32_t>> last_walk;
    // The accumulator's working memory, kept from one connected block to the next. Blocks
    // are checked outside the chain state's lock, so it has its own.
    std::mutex scratch_mutex;
    accumulator::ModifyScratch acc_scratch;

    // Every helper below expects the caller to hold the chain state's lock.

    Result<std::optional<DiskBlockHeader>, BlockchainError> lookup(const uint256& hash) const {
        // An unknown hash is an empty optional here and only a failing store is an error; header()
        // below turns absence into BlockNotPresent.
        TVX_TRY(found, store->get_header(hash));
        return found;
    }

    Result<DiskBlockHeader, BlockchainError> header(const uint256& hash) const {
        TVX_TRY(found, lookup(hash));
        if (!found) return fail(not_present());
        return *found;
    }

    // The main-chain block at a height at or below the best height.
    Result<std::optional<uint256>, BlockchainError> main_hash(std::uint32_t height) const {
        // The index can still hold records above the best height, since invalidate_block lowers
        // the depth without erasing them. This bound keeps them from being read as main chain.
        if (height > best.depth) return std::optional<uint256>{};
        TVX_TRY(hash, store->get_block_hash(height));
        return hash;
    }

    Result<DiskBlockHeader, BlockchainError> main_header(std::uint32_t height) const {
        TVX_TRY(hash, main_hash(height));
        if (!hash) return fail(not_present());
        return header(*hash);
    }

    // A store error counts as not being on the main chain. The state test comes first because it
    // ensures that there is a height to dereference.
    bool on_main_chain(const DiskBlockHeader& d) const {
        if (!is_main_state(d.state())) return false;
        auto hash = main_hash(*d.height());
        return hash && *hash && **hash == d.block_hash();
    }

    // The median covers the header itself and up to ten ancestors, and the header need not be
    // stored. With 11 times the sorted element 5 is taken; near the genesis block there are fewer,
    // so a header at height 3 has 4 times and element 2, the upper of the middle two. A missing
    // ancestor is an error, not a shorter list.
    Result<std::uint32_t, BlockchainError> mtp(const BlockHeader& h) const {
        std::vector<std::uint32_t> times{h.time};
        uint256 cur = h.prev_blockhash;
        while (times.size() < kMedianTimeSpan && !cur.is_zero()) {
            TVX_TRY(d, header(cur));
            times.push_back(d.header().time);
            cur = d.header().prev_blockhash;
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

    // Fails unless the indexed block is stored as FullyValid. load takes that failure as a sign
    // that the records must be reindexed.
    Result<std::uint32_t, BlockchainError> validation_height() const {
        TVX_TRY(found, lookup(best.validation_index));
        if (!found || found->state() != State::FullyValid)
            return fail(BlockchainError(BlockchainError::Kind::BadValidationIndex));
        return *found->height();
    }

    // Keeps the entries that cover only heights below `height`. For 5000, 5000 / 2016 + 1 = 3
    // entries stay, and the last covers heights 0 to 4031. The min stops resize from growing the
    // list with zero work that was never computed.
    void forget_work_from(std::uint32_t height) const {
        std::lock_guard guard(work_mutex);
        period_work.resize(std::min<std::size_t>(period_work.size(), height / kRetargetInterval + 1));
    }

    // Exact work of the main chain at heights 0 to h.
    Result<ArithU256, BlockchainError> main_work(std::uint32_t h) const {
        // Callers may hold the chain lock only shared, so several threads can reach this cache at
        // once and need its own mutex.
        std::lock_guard guard(work_mutex);
        // For h = 5000 the period is 2: entries up to 2 are filled if absent, entry 2 gives the
        // work of heights 0 to 4031, and the last loop adds 4032 to 5000.
        const std::size_t period = h / kRetargetInterval;
        while (period_work.size() <= period) {
            // The next entry to compute is number size(), whose last period starts at (size() - 1)
            // × 2016: 0 with one entry, 2016 with two.
            const std::uint32_t first = static_cast<std::uint32_t>(period_work.size() - 1) * kRetargetInterval;
            WorkSum sum;
            TVX_TRY_VOID(sum.add(period_work.back()));
            for (std::uint32_t i = first; i < first + kRetargetInterval; ++i) {
                TVX_TRY(d, main_header(i));
                TVX_TRY_VOID(sum.add(d.header()));
            }
            // Stored only once the period is complete, so an error part way leaves no partial sum
            // behind.
            period_work.push_back(sum.total());
        }
        WorkSum sum;
        TVX_TRY_VOID(sum.add(period_work[period]));
        for (std::uint32_t i = static_cast<std::uint32_t>(period) * kRetargetInterval; i <= h; ++i) {
            TVX_TRY(d, main_header(i));
            TVX_TRY_VOID(sum.add(d.header()));
        }
        return sum.total();
    }

    // The first main-chain header walking from `hash` to its parents.
    Result<DiskBlockHeader, BlockchainError> fork_point_from(const uint256& hash) const {
        // The walk tests `hash` itself first, so a main-chain block is its own fork point. It
        // passes through InFork headers, stops with an error at an orphan or invalid one, and
        // returns the first in one of the three main-chain states.
        uint256 cur = hash;
        for (;;) {
            TVX_TRY(found, lookup(cur));
            if (!found) return fail(BlockchainError::invalid_tip("Block " + cur.to_hex() + " isn't in our storage"));
            switch (found->state()) {
                case State::Orphan: return fail(orphan_tip(cur));
                case State::InvalidChain: return fail(BlockchainError::invalid_tip("Block " + cur.to_hex() + " is invalid"));
                case State::InFork: break;
                default: return *found;
            }
            cur = found->header().prev_blockhash;
            if (cur.is_zero()) return fail(BlockchainError::invalid_tip("Couldn't find a fork point"));
        }
    }

    // Work of the side-chain headers from `tip` back to the fork point (exclusive), added to
    // the main chain's work at the fork point.
    Result<ArithU256, BlockchainError> side_work(const BlockHeader& tip, const DiskBlockHeader& fork) const {
        // `tip` is passed as a header because place_header asks for its work before storing it.
        // `fork` must be an ancestor of it, otherwise the loop walks past the genesis block and
        // fails on the lookup.
        WorkSum sum;
        TVX_TRY(base, main_work(*fork.height()));
        TVX_TRY_VOID(sum.add(base));
        TVX_TRY_VOID(sum.add(tip));
        uint256 cur = tip.prev_blockhash;
        while (cur != fork.block_hash()) {
            TVX_TRY(d, header(cur));
            TVX_TRY_VOID(sum.add(d.header()));
            cur = d.header().prev_blockhash;
        }
        return sum.total();
    }

    // There are three cases: no retargeting, a height inside a period, and the first height of a
    // period, which is the only one that computes a new target. It writes last_walk, so the caller
    // must hold the lock exclusively.
    Result<std::uint32_t, BlockchainError> expected_bits(const BlockHeader& h, const DiskBlockHeader& parent,
                                                         std::uint32_t height) const {
        const ConsensusParams& cp = params.params;
        const std::uint32_t limit_bits = cp.pow_limit.to_compact();
        const BlockHeader& p = parent.header();
        // Without retargeting every header carries the genesis bits, which is also what the
        // minimum-difficulty walk below would find, after up to 2015 lookups.
        if (cp.no_pow_retargeting) return p.bits;
        if (height % kRetargetInterval != 0) {
            if (!cp.allow_min_difficulty_blocks) return p.bits;
            // The 64-bit sum cannot wrap as a 32-bit time could. With a spacing of 600 seconds, a
            // header 1201 seconds after its parent must carry the limit bits, while one exactly
            // 1200 seconds after still goes through the walk below.
            if (std::int64_t{h.time} > std::int64_t{p.time} + 2 * static_cast<std::int64_t>(cp.pow_target_spacing))
                return limit_bits;
            // Looks for the last bits that were not the minimum-difficulty exception, going back
            // from the parent but not past the first block of its period.
            DiskBlockHeader cur = parent;
            std::uint32_t found = 0;
            for (;;) {
                // The answer depends only on this block and its ancestors, which its hash fixes,
                // so a remembered result stays right even after a reorganisation.
                if (last_walk && last_walk->first == cur.block_hash()) {
                    found = last_walk->second;
                    break;
                }
                // The height test also stops the walk at the genesis block, whose parent hash is
                // zero and could not be looked up.
                if (*cur.height() % kRetargetInterval == 0 || cur.header().bits != limit_bits) {
                    found = cur.header().bits;
                    break;
                }
                TVX_TRY(prev, header(cur.header().prev_blockhash));
                cur = prev;
            }
            // The next header usually has this parent's walk as its own walk's tail.
            last_walk = std::pair{parent.block_hash(), found};
            return found;
        }

        // The closing period starts at height - 2016. For height 4032 the parent is 4031 and the
        // first block 2016, so the measured time spans 2015 intervals.
        DiskBlockHeader first = parent;
        // On the main chain the index gives that block in one step. A side branch has to be walked
        // back 2015 parents, because the main chain may hold a different block at that height.
        if (on_main_chain(parent)) {
            TVX_TRY(d, main_header(height - kRetargetInterval));
            first = d;
        } else {
            for (std::uint32_t i = 0; i + 1 < kRetargetInterval; ++i) {
                TVX_TRY(d, header(first.header().prev_blockhash));
                first = d;
            }
        }
        // BIP94: the first block never has the minimum-difficulty exception, so its bits carry
        // the period's real difficulty.
        return calculate_next_work_required(cp, params.enforce_bip94 ? first.header().bits : p.bits,
                                            first.header().time, p.time);
    }

    // The highest version wins, so the result does not depend on the order in which the three
    // heights fall. Below all of them the minimum is 0.
    std::int32_t min_version(std::uint32_t height) const {
        const ConsensusParams& cp = params.params;
        std::int32_t v = 0;
        if (height >= cp.bip34_height) v = std::max(v, 2);
        if (height >= cp.bip66_height) v = std::max(v, 3);
        if (height >= cp.bip65_height) v = std::max(v, 4);
        return v;
    }

    // Rewrites the main-chain headers at heights from..to as HeadersOnly.
    Result<void, BlockchainError> demote_validated(std::uint32_t from, std::uint32_t to) {
        // Does nothing when `from` is above `to`, which callers use when there is nothing to
        // demote. The test against 0 keeps the genesis block as it is and ends the loop if the
        // height wraps. best.depth must already reach `to`, since main_header refuses greater
        // heights.
        for (std::uint32_t h = from; h <= to && h != 0; ++h) {
            TVX_TRY(d, main_header(h));
            TVX_TRY_VOID(store->save_header(DiskBlockHeader::headers_only(d.header(), h)));
        }
        return {};
    }

    // The highest height at or below `from` with a stored accumulator, with it; height 0 and
    // the empty accumulator when none is stored. A record pointing past the end of the
    // accumulators file was cut off by a crash and counts as absent.
    Result<std::pair<std::uint32_t, accumulator::Stump>, BlockchainError> last_stored_accumulator(
        std::uint32_t from) const {
        for (std::uint32_t a = from; a > 0; --a) {
            auto bytes = store->load_roots_for_block(a);
            if (!bytes) {
                if (bytes.error().kind() == ChainstoreError::Kind::CorruptedDatabase) continue;
                return fail(std::move(bytes.error()));
            }
            if (!*bytes) continue;
            // A record that is present but cannot be decoded ends the search with an error; only
            // absent and cut-off ones are passed over.
            TVX_TRY(stump, decode_stump(**bytes));
            return std::pair{a, std::move(stump)};
        }
        return std::pair{std::uint32_t{0}, accumulator::Stump{}};
    }

    static Result<accumulator::Stump, BlockchainError> decode_stump(const Bytes& bytes) {
        bitcoin::ByteReader reader(bytes);
        TVX_TRY(stump, accumulator::Stump::deserialize(reader));
        return stump;
    }

    // Called before the first write of a reorganisation or invalidation, so that a full store is
    // refused while the chain is still whole. With 90 fork records and room for 100, 10 more fit
    // and 11 do not; the index must have more than one slot left.
    Result<void, BlockchainError> check_fork_room(std::uint64_t records) const {
        const StoreMetadata m = store->get_metadata();
        if (m.fork_count + records > m.fork_capacity || m.index_count + 1 >= m.index_capacity)
            return fail(ChainstoreError(ChainstoreError::Kind::FullIndex));
        return {};
    }

    Result<void, BlockchainError> reindex();
    // `fork` is the main-chain header that the branch ending in `tip` leaves from.
    Result<void, BlockchainError> reorg(const BlockHeader& tip, std::uint32_t height, const DiskBlockHeader& fork);
    Result<void, BlockchainError> place_header(const BlockHeader& h, const DiskBlockHeader& parent,
                                               std::uint32_t height);
};

// Rebuilds the best chain from the stored records alone, walking up the height index from the
// genesis block. The validation index then drops to the highest validated height that has an
// accumulator, and the blocks above it become HeadersOnly so that connect_block can take them
// again. Side-chain tips are not searched for, so the list comes out empty.
Result<void, BlockchainError> ChainState::Inner::reindex() {
    TVX_TRY(genesis, store->get_block_hash(0));
    if (!genesis) return fail(not_present());
    BestChain next{*genesis, 0, *genesis, {}};
    std::uint32_t validated = 0;
    // End of the unbroken run of validated blocks from the genesis block; assumed ones count,
    // or a chain marked as assumed would fall back to the genesis block.
    std::uint32_t run = 0;
    uint256 prev = *genesis;
    // The old best height is no limit here: headers stored above it are picked up, which
    // accept_header relies on. The walk ends at the first gap, side-chain state or broken parent
    // link.
    for (std::uint32_t h = 1;; ++h) {
        auto hash = store->get_block_hash(h);
        if (!hash || !*hash) break;
        auto found = lookup(**hash);
        if (!found || !*found || !is_main_state((*found)->state())) break;
        const DiskBlockHeader& d = **found;
        // An index record left over from another branch has a different parent and ends the chain
        // here.
        if (d.header().prev_blockhash != prev) break;
        if (*d.height() != h) return fail(ChainstoreError(ChainstoreError::Kind::CorruptedDatabase));
        TVX_TRY_VOID(store->update_block_index(h, d.block_hash()));
        next.best_block = d.block_hash();
        next.depth = h;
        // With assumed blocks at 1 to 99 and a FullyValid one at 100, the run reaches 100 and so
        // does the validation. If block 50 were HeadersOnly, the run would stay at 49 and nothing
        // above could count.
        if (is_validated(d.state()) && run == h - 1) {
            run = h;
            if (d.state() == State::FullyValid) {
                validated = h;
                next.validation_index = d.block_hash();
            }
        }
        prev = d.block_hash();
    }
    best = next;  // main_header below reads the rebuilt chain
    forget_work_from(0);
    TVX_TRY(stored, last_stored_accumulator(validated));
    // With block 100 validated but the last accumulator stored at 97, blocks 98 to 100 are
    // demoted. When both heights agree the range is empty.
    TVX_TRY_VOID(demote_validated(stored.first + 1, validated));
    TVX_TRY(anchor, main_hash(stored.first));
    best.validation_index = anchor ? *anchor : *genesis;
    acc = std::move(stored.second);
    return {};
}

// Makes the branch ending in `tip` the main chain. What the switch depends on, namely room, branch
// headers and accumulator, is read before the first write, so that a failure there leaves the old
// chain untouched. `tip` itself need not be stored yet.
Result<void, BlockchainError> ChainState::Inner::reorg(const BlockHeader& tip, std::uint32_t height,
                                                       const DiskBlockHeader& fork) {
    const std::uint32_t fork_height = *fork.height();
    // The nearest validated ancestor: the fork point itself, or the validation index below it.
    DiskBlockHeader anchor = fork;
    if (!is_validated(fork.state())) {
        TVX_TRY(v, header(best.validation_index));
        anchor = v;
    }
    // One fork record for each displaced block: with the best height at 105 and the fork at 100
    // that is five.
    TVX_TRY_VOID(check_fork_room(best.depth - fork_height));

    // Runs from the tip down and leaves out the fork point. The heights of the older headers come
    // from their stored records.
    std::vector<std::pair<BlockHeader, std::uint32_t>> branch{{tip, height}};
    for (uint256 cur = tip.prev_blockhash; cur != fork.block_hash();) {
        TVX_TRY(d, header(cur));
        branch.emplace_back(d.header(), *d.height());
        cur = d.header().prev_blockhash;
    }

    // Assumed blocks have no accumulator of their own, since mark_chain_as_assumed stores one only
    // for its target. Validation then has to start again from the genesis block with an empty
    // accumulator.
    const bool assumed = anchor.state() == State::AssumedValid;
    accumulator::Stump next_acc;
    if (!assumed && *anchor.height() > 0) {
        TVX_TRY(bytes, store->load_roots_for_block(*anchor.height()));
        // Without the accumulator of the anchor, validation could not resume there, so the switch
        // is refused before it has changed anything.
        if (!bytes) return fail(BlockchainError(BlockchainError::Kind::BadValidationIndex));
        TVX_TRY(stump, decode_stump(*bytes));
        next_acc = std::move(stump);
    }

    // Must come before the loop that rewrites the index: main_header finds the old blocks through
    // it and would otherwise mark the new ones InFork.
    for (std::uint32_t h = best.depth; h > fork_height; --h) {
        TVX_TRY(d, main_header(h));
        TVX_TRY_VOID(store->save_header(DiskBlockHeader::in_fork(d.header(), h)));
    }
    for (const auto& [hdr, h] : branch) {
        TVX_TRY_VOID(store->save_header(DiskBlockHeader::headers_only(hdr, h)));
        TVX_TRY_VOID(store->update_block_index(h, hdr.hash()));
    }
    // Work sums that end at or below the fork point are common to both chains and stay.
    forget_work_from(fork_height + 1);
    TVX_TRY(genesis, store->get_block_hash(0));
    if (assumed) {
        best.depth = height;  // lets demote_validated read the new chain
        TVX_TRY_VOID(demote_validated(1, fork_height));
        best.validation_index = genesis.value_or(uint256{});
        ibd = IbdState{IbdState::Tag::SyncingBlocks};
    } else {
        // next_acc was read at the height of this anchor, so the index and the accumulator set
        // below still belong together.
        best.validation_index = anchor.block_hash();
    }
    // The old tip now ends a side chain; the new branch no longer does.
    auto& tips = best.alternative_tips;
    // The parent of a new tip may have been listed as a side-chain end, and so may any header of a
    // branch that has now become the main chain.
    std::erase_if(tips, [&branch](const uint256& t) {
        return std::any_of(branch.begin(), branch.end(), [&t](const auto& b) { return b.first.hash() == t; });
    });
    if (best.depth > fork_height) tips.push_back(best.best_block);
    best.best_block = tip.hash();
    best.depth = height;
    acc = std::move(next_acc);
    return {};
}

// Expects a header that accept_header has checked and that is not stored yet. It extends the best
// chain, overtakes it, or becomes the end of a side branch.
Result<void, BlockchainError> ChainState::Inner::place_header(const BlockHeader& h, const DiskBlockHeader& parent,
                                                              std::uint32_t height) {
    const uint256 hash = h.hash();
    if (parent.block_hash() == best.best_block) {
        // The best chain moves only once the header is stored and indexed.
        TVX_TRY_VOID(store->save_header(DiskBlockHeader::headers_only(h, height)));
        TVX_TRY_VOID(store->update_block_index(height, hash));
        forget_work_from(height);
        best.best_block = hash;
        best.depth = height;
        return {};
    }
    // Starts from the parent because the header itself cannot be looked up yet. An invalid
    // ancestor on the branch makes this fail, so nothing can be built on one.
    TVX_TRY(fork, fork_point_from(h.prev_blockhash));
    TVX_TRY(best_work, main_work(best.depth));
    TVX_TRY(work, side_work(h, fork));
    // On equal work the current chain stays, so the branch that was there first wins.
    if (work > best_work) return reorg(h, height, fork);
    TVX_TRY_VOID(store->save_header(DiskBlockHeader::in_fork(h, height)));
    auto& tips = best.alternative_tips;
    // The parent is no longer an end of a branch. If it lies in the middle of one, it was not
    // listed, and the branch gains a second tip.
    tips.erase(std::remove(tips.begin(), tips.end(), h.prev_blockhash), tips.end());
    tips.push_back(hash);
    return {};
}

// With a two-week timespan of 1209600 seconds, a period that took one week halves the target. The
// measured time is held between 302400 and 4838400 seconds, so one step changes the target by at
// most a factor of four, and a negative time counts as the lower bound.
std::uint32_t calculate_next_work_required(const ConsensusParams& params, std::uint32_t base_bits,
                                           std::int64_t first_block_time, std::int64_t last_block_time) {
    const auto timespan = static_cast<std::int64_t>(params.pow_target_timespan);
    std::int64_t actual = std::max<std::int64_t>(0, last_block_time - first_block_time);
    actual = std::clamp(actual, timespan / 4, timespan * 4);
    ArithU256 target = ArithU256::from_compact(base_bits);
    // Multiplying before dividing keeps the fraction that dividing first would cut off.
    target *= static_cast<std::uint32_t>(actual);
    target /= ArithU256(static_cast<std::uint64_t>(timespan));
    if (target > params.pow_limit) target = params.pow_limit;
    // Header bits hold only a short mantissa, so the target is taken through the compact form and
    // back to the value a header can express.
    ArithU256 rounded = ArithU256::from_compact(target.to_compact());
    if (rounded > params.pow_limit) rounded = params.pow_limit;
    return rounded.to_compact();
}

ChainState::ChainState(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
// Defined here because Inner is an incomplete type outside this source file, and unique_ptr needs
// the complete one to destroy it.
ChainState::~ChainState() = default;

namespace {

// Moves the clock out of `options`, hence the non-const reference. `best` is left empty, so the
// caller must fill it before using a helper that reads the chain.
std::unique_ptr<ChainState::Inner> make_inner(std::unique_ptr<ChainStore> store, ChainState::Options& options,
                                              ChainParams params) {
    auto inner = std::make_unique<ChainState::Inner>();
    inner->params = std::move(params);
    inner->store = std::move(store);
    inner->assume_valid = get_assume_valid(options.network, options.assume_valid);
    inner->clock = options.clock ? std::move(options.clock) : ChainState::Clock(system_now);
    return inner;
}

}  // namespace

Result<std::shared_ptr<ChainState>, std::string> ChainState::create(std::unique_ptr<ChainStore> store,
                                                                    Options options) {
    ChainParams params = ChainParams::from(options.network);
    return create(std::move(store), std::move(options), std::move(params));
}

// Stores the genesis block as already validated, with the empty accumulator in memory. This writes
// to the store without a flush, and the errors are plain text because no chain exists yet.
Result<std::shared_ptr<ChainState>, std::string> ChainState::create(std::unique_ptr<ChainStore> store,
                                                                    Options options, ChainParams params) {
    auto inner = make_inner(std::move(store), options, std::move(params));
    const BlockHeader& genesis = inner->params.genesis.header;
    const uint256 hash = genesis.hash();
    if (auto r = inner->store->save_header(DiskBlockHeader::fully_valid(genesis, 0)); !r)
        return fail("Error while saving genesis: " + r.error().to_string());
    if (auto r = inner->store->update_block_index(0, hash); !r)
        return fail("Error updating index: " + r.error().to_string());
    inner->best = BestChain{hash, 0, hash, {}};
    return std::shared_ptr<ChainState>(new ChainState(std::move(inner)));
}

// Starts from the best chain saved by the last flush and falls back to reindex wherever the
// records disagree with it.
Result<std::shared_ptr<ChainState>, BlockchainError> ChainState::load(std::unique_ptr<ChainStore> store,
                                                                      Options options) {
    auto inner = make_inner(std::move(store), options, ChainParams::from(options.network));
    Inner& s = *inner;
    TVX_TRY(loaded, s.store->load_height());
    if (!loaded) {
        // Never flushed past the genesis block; headers written before a crash are still found.
        TVX_TRY(genesis, s.store->get_block_hash(0));
        TVX_TRY(first, s.store->get_block_hash(1));
        // A store holding only the genesis block is reported as not initialised too, because there
        // is nothing at height 1 to recover.
        if (!genesis || !first) return fail(BlockchainError(BlockchainError::Kind::ChainNotInitialized));
        s.best = BestChain{*genesis, 0, *genesis, {}};
        TVX_TRY_VOID(s.reindex());
        return std::shared_ptr<ChainState>(new ChainState(std::move(inner)));
    }
    s.best = *loaded;
    TVX_TRY(validated, s.lookup(s.best.validation_index));
    if (!validated || !validated->height()) {
        // Invalidated (or never written) after the last flush: the records tell the rest.
        TVX_TRY_VOID(s.reindex());
        return std::shared_ptr<ChainState>(new ChainState(std::move(inner)));
    }
    const std::uint32_t validated_height = *validated->height();
    if (validated_height > 0) {
        TVX_TRY(bytes, s.store->load_roots_for_block(validated_height));
        if (bytes) {
            TVX_TRY(stump, Inner::decode_stump(*bytes));
            s.acc = std::move(stump);
        }
    }

    // A run that ended without a flush leaves checksums or heights that disagree.
    auto sums = s.store->compute_checksums();
    // Failing to compute the checksums is treated like a mismatch and leads to a rebuild, not to a
    // refusal to load.
    if (!sums || *sums != s.store->get_metadata().checksums) TVX_TRY_VOID(s.reindex());
    // Asks whether the flushed best chain still matches the records: the tip is stored at the best
    // height and the validated block is on the main chain. It runs after the checksum test, so it
    // also checks the result of a rebuild made there.
    const auto needs_reindex = [&s]() -> Result<bool, BlockchainError> {
        TVX_TRY(tip, s.lookup(s.best.best_block));
        if (!tip || tip->height() != std::optional<std::uint32_t>(s.best.depth)) return true;
        auto v = s.validation_height();
        if (!v) return true;
        TVX_TRY(at_v, s.main_header(*v));
        if (at_v.state() != State::FullyValid) return true;
        // connect_block stores each header as FullyValid at once but may flush much later. A
        // FullyValid block just above the validation index therefore shows that validation had
        // gone further than the saved state.
        if (s.best.depth >= *v + 1) {
            TVX_TRY(next, s.main_header(*v + 1));
            if (next.state() == State::FullyValid) return true;
        }
        return false;
    };
    TVX_TRY(stale, needs_reindex());
    if (stale) TVX_TRY_VOID(s.reindex());
    return std::shared_ptr<ChainState>(new ChainState(std::move(inner)));
}

// ---- reads ----

std::uint32_t ChainState::get_height() const {
    std::shared_lock guard(lock_);
    return inner_->best.depth;
}

std::pair<std::uint32_t, uint256> ChainState::get_best_block() const {
    std::shared_lock guard(lock_);
    return {inner_->best.depth, inner_->best.best_block};
}

Result<uint256, BlockchainError> ChainState::get_block_hash(std::uint32_t height) const {
    std::shared_lock guard(lock_);
    TVX_TRY(hash, inner_->main_hash(height));
    if (!hash) return fail(not_present());
    return *hash;
}

// Takes no lock because the method it calls does. The same holds for get_block_height below.
Result<BlockHeader, BlockchainError> ChainState::get_block_header(const uint256& hash) const {
    TVX_TRY(d, get_disk_block_header(hash));
    return d.header();
}

// A known header without a height, such as an invalid one, gives an empty optional; an unknown
// hash is an error.
Result<std::optional<std::uint32_t>, BlockchainError> ChainState::get_block_height(const uint256& hash) const {
    TVX_TRY(d, get_disk_block_header(hash));
    return d.height();
}

Result<std::uint32_t, BlockchainError> ChainState::get_validation_index() const {
    std::shared_lock guard(lock_);
    return inner_->validation_height();
}

// A main-chain block is answered from the cached period sums. For any other block the work of its
// branch is added to the main chain's work at the fork point.
Result<ArithU256, BlockchainError> ChainState::get_work(const uint256& hash) const {
    std::shared_lock guard(lock_);
    const Inner& s = *inner_;
    TVX_TRY(d, s.header(hash));
    TVX_TRY(height, d.try_height());
    if (s.on_main_chain(d)) return s.main_work(height);
    TVX_TRY(fork, s.fork_point_from(d.header().prev_blockhash));
    return s.side_work(d.header(), fork);
}

bool ChainState::is_in_ibd() const {
    std::shared_lock guard(lock_);
    return inner_->ibd.is_in_ibd();
}

std::vector<std::uint8_t> ChainState::get_warnings() const {
    std::shared_lock guard(lock_);
    return inner_->store->get_warnings();
}

// At height 100 this lists 100 down to 90 one by one, then 88, 84, 76, 60 and 28 as the step
// doubles, and last 0. At height 0 only the genesis block is listed.
std::vector<uint256> ChainState::get_block_locator() const {
    std::shared_lock guard(lock_);
    std::vector<std::uint32_t> heights;
    std::uint32_t b = inner_->best.depth;
    std::uint32_t step = 1;
    while (b > 0) {
        heights.push_back(b);
        if (heights.size() > 10) step *= 2;
        // Leaves before the subtraction, which would otherwise reach 0 and list it twice or wrap
        // below it.
        if (step >= b) break;
        b -= step;
    }
    heights.push_back(0);
    std::vector<uint256> hashes;
    hashes.reserve(heights.size());
    for (const std::uint32_t h : heights) {
        auto hash = inner_->main_hash(h);
        // A height whose hash cannot be read is left out, so the caller gets a thinner list and no
        // error.
        if (hash && *hash) hashes.push_back(**hash);
    }
    return hashes;
}

// The block at `height` counts in its own median, so this is the time that the block at height + 1
// must exceed.
Result<std::uint32_t, BlockchainError> ChainState::get_mtp_by_height(std::uint32_t height) const {
    std::shared_lock guard(lock_);
    TVX_TRY(d, inner_->main_header(height));
    return inner_->mtp(d.header());
}

Result<DiskBlockHeader, BlockchainError> ChainState::get_disk_block_header(const uint256& hash) const {
    std::shared_lock guard(lock_);
    return inner_->header(hash);
}

Result<DiskBlockHeader, BlockchainError> ChainState::get_header_by_height(std::uint32_t height) const {
    std::shared_lock guard(lock_);
    return inner_->main_header(height);
}

// No stored accumulator is an empty optional; one that cannot be decoded is an error.
Result<std::optional<accumulator::Stump>, BlockchainError> ChainState::get_roots_for_block(std::uint32_t height) {
    std::unique_lock guard(lock_);
    TVX_TRY(bytes, inner_->store->load_roots_for_block(height));
    if (!bytes) return std::optional<accumulator::Stump>{};
    TVX_TRY(stump, Inner::decode_stump(*bytes));
    return std::optional<accumulator::Stump>(std::move(stump));
}

// The header must be stored, since the walk begins with its own hash. For a main-chain header the
// answer is that header.
Result<DiskBlockHeader, BlockchainError> ChainState::find_fork_point(const BlockHeader& header) const {
    std::shared_lock guard(lock_);
    return inner_->fork_point_from(header.hash());
}

// Counts ancestors by walking to the genesis block, so a header at height 3 gives 3 and the
// genesis block 0. The header need not be stored, but the time grows with the height and the lock
// is held throughout.
Result<std::uint32_t, BlockchainError> ChainState::get_chain_depth(const BlockHeader& header) const {
    std::shared_lock guard(lock_);
    std::uint32_t depth = 0;
    for (uint256 cur = header.prev_blockhash; !cur.is_zero(); ++depth) {
        TVX_TRY(d, inner_->header(cur));
        cur = d.header().prev_blockhash;
    }
    return depth;
}

Result<std::uint32_t, BlockchainError> ChainState::median_time_past(const BlockHeader& header) const {
    std::shared_lock guard(lock_);
    return inner_->mtp(header);
}

ChainParams ChainState::chain_params() const {
    std::shared_lock guard(lock_);
    return inner_->params;
}

std::optional<uint256> ChainState::assume_valid() const {
    std::shared_lock guard(lock_);
    return inner_->assume_valid;
}

accumulator::Stump ChainState::acc() const {
    std::shared_lock guard(lock_);
    return inner_->acc;
}

StoreMetadata ChainState::store_metadata() const {
    std::shared_lock guard(lock_);
    return inner_->store->get_metadata();
}

BestChain ChainState::best_chain() const {
    std::shared_lock guard(lock_);
    return inner_->best;
}

IbdState ChainState::ibd_state() const {
    std::shared_lock guard(lock_);
    return inner_->ibd;
}

// ---- changes ----

void ChainState::update_ibd(IbdState state) {
    std::unique_lock guard(lock_);
    inner_->ibd = state;
}

// The best chain is handed to the store first, so that the flush covers it. Must not be called
// with the lock held, as this takes it exclusively.
Result<void, BlockchainError> ChainState::flush() {
    std::unique_lock guard(lock_);
    inner_->store->save_height(inner_->best);
    TVX_TRY_VOID(inner_->store->flush());
    return {};
}

// Replaces the record only: the height index, the best chain and the cached work stay as they are,
// and keeping them consistent is up to the caller.
Result<void, BlockchainError> ChainState::update_header(const DiskBlockHeader& header) {
    std::unique_lock guard(lock_);
    TVX_TRY_VOID(inner_->store->save_header(header));
    return {};
}

void ChainState::subscribe(std::shared_ptr<common::BlockConsumer> consumer) {
    std::unique_lock guard(lock_);
    inner_->subscribers.push_back(std::move(consumer));
}

// connect_block copies the runner when it starts, so a change takes effect with the next block.
void ChainState::set_script_runner(ParallelRunner runner) {
    std::unique_lock guard(lock_);
    inner_->script_runner = std::move(runner);
}

// A header already stored is a success, so peers may send the same one repeatedly. The checks that
// need only the header come before the ones that read ancestors, and nothing is stored until all
// have passed.
Result<void, BlockchainError> ChainState::accept_header(const BlockHeader& header) {
    const uint256 hash = header.hash();
    // Held across the checks and the placement, so that an invalidation cannot slip between.
    std::unique_lock guard(lock_);
    Inner& s = *inner_;
    TVX_TRY(existing, s.lookup(hash));
    if (existing) {
        // A HeadersOnly record above the best height was saved without the best chain having moved
        // to it, for example because the index update failed. Reindexing takes it in.
        if (existing->state() == State::HeadersOnly && *existing->height() > s.best.depth) return s.reindex();
        return {};
    }
    // This tests the header on its own; whether its bits are the ones the chain demands is settled
    // below by expected_bits.
    if (!header.check_proof_of_work()) return fail(invalid(BK::NotEnoughPow));
    if (std::int64_t{header.time} > s.clock() + kMaxFutureBlockTime) return fail(invalid(BK::BlockTimeTooNew));

    TVX_TRY(parent, s.header(header.prev_blockhash));
    if (!parent.height()) return fail(invalid(BK::BlockExtendsAnOrphanChain));
    const std::uint32_t height = *parent.height() + 1;
    TVX_TRY(past, s.mtp(parent.header()));
    // The time must be strictly greater than the median of the parent and its ancestors; an equal
    // one is refused.
    if (header.time <= past) return fail(invalid(BK::BlockTimeTooOld));
    TVX_TRY(bits, s.expected_bits(header, parent, height));
    if (header.bits != bits) return fail(invalid(BK::BadDiffBits));
    // The first block of a period may be at most 600 seconds older than its parent: after a parent
    // at 10000, a time of 9400 passes and 9399 fails.
    if (s.params.enforce_bip94 && height % kRetargetInterval == 0 &&
        std::int64_t{header.time} < std::int64_t{parent.header().time} - 600)
        return fail(invalid(BK::BIP94TimeWarp));
    if (header.version < s.min_version(height)) return fail(invalid(BK::BadVersion));
    return s.place_header(header, parent, height);
}

// Switches to a stored tip on request and does not compare work, unlike place_header.
Result<void, BlockchainError> ChainState::reorg(const BlockHeader& tip) {
    std::unique_lock guard(lock_);
    Inner& s = *inner_;
    TVX_TRY(stored, s.header(tip.hash()));
    TVX_TRY(height, stored.try_height());
    TVX_TRY(fork, s.fork_point_from(tip.prev_blockhash));
    return s.reorg(tip, height, fork);
}

// On the main chain, the block and those above it become invalid and the chain ends at its parent.
// Validation goes back only if it had reached the block.
Result<void, BlockchainError> ChainState::invalidate_block(const uint256& hash) {
    std::unique_lock guard(lock_);
    Inner& s = *inner_;
    TVX_TRY(target, s.header(hash));
    TVX_TRY(height, target.try_height());
    if (height == 0) return fail(BlockchainError::invalid_tip("Block " + hash.to_hex() + " is the genesis block"));
    if (!s.on_main_chain(target)) {
        // A side-chain block: only its branch is affected, never the main chain at its height.
        TVX_TRY_VOID(s.store->save_header(DiskBlockHeader::invalid_chain(target.header())));
        // Descendants keep their InFork state, but fork_point_from fails on meeting this header,
        // so place_header can no longer extend them or switch to them.
        auto& tips = s.best.alternative_tips;
        tips.erase(std::remove(tips.begin(), tips.end(), hash), tips.end());
        return {};
    }
    // Counts the block itself: with the best height at 105, invalidating 101 touches five records.
    TVX_TRY_VOID(s.check_fork_room(std::uint64_t{s.best.depth} - height + 1));
    TVX_TRY(validated, s.validation_height());
    // Stays in force when the block lies above the validated tip, since the accumulator never
    // included it.
    std::pair<std::uint32_t, accumulator::Stump> anchor{validated, s.acc};
    if (height <= validated) {
        // If block 50 is invalidated and the nearest stored accumulator is at 47, validation
        // resumes at 47 and blocks 48 and 49 are demoted below.
        TVX_TRY(stored, s.last_stored_accumulator(height - 1));
        anchor = std::move(stored);
    }
    TVX_TRY(anchor_hash, s.main_hash(anchor.first));
    if (!anchor_hash) return fail(not_present());

    // best.depth must keep its old value until this loop is done, because main_header refuses
    // heights above it.
    for (std::uint32_t h = height; h <= s.best.depth; ++h) {
        TVX_TRY(d, s.main_header(h));
        TVX_TRY_VOID(s.store->save_header(DiskBlockHeader::invalid_chain(d.header())));
    }
    if (height <= validated) TVX_TRY_VOID(s.demote_validated(anchor.first + 1, height - 1));
    s.forget_work_from(height);
    s.best.best_block = target.header().prev_blockhash;
    s.best.depth = height - 1;
    s.best.validation_index = *anchor_hash;
    s.acc = std::move(anchor.second);
    return {};
}

// Works in three steps: copy what is needed under the shared lock, check the block without the
// lock so that readers and new headers are not held up, then take the lock exclusively, confirm
// the position and commit. A failure before the commit leaves the chain as it was.
Result<ConnectedBlock, BlockchainError> ChainState::connect_block(const bitcoin::Block& block,
                                                                  const accumulator::Proof& proof,
                                                                  common::SpentUtxos spent) {
    const uint256 hash = block.hash();
    std::uint32_t height = 0;
    accumulator::Stump acc;
    std::optional<common::SpentUtxos> for_subscribers;
    ChainParams params;
    std::optional<uint256> assume_valid;
    bool verify_scripts = true;
    ParallelRunner script_runner;
    {
        std::shared_lock guard(lock_);
        const Inner& s = *inner_;
        TVX_TRY(d, s.header(hash));
        if (!d.height() || d.state() == State::AssumedValid || d.state() == State::InFork)
            return fail(invalid(BK::BlockExtendsAnOrphanChain));
        TVX_TRY(validated, s.validation_height());
        height = *d.height();
        // Connecting the validated tip again would add its outputs twice: it is a no-op.
        if (d.state() == State::FullyValid && height == validated) return ConnectedBlock{height, std::nullopt};
        if (d.state() != State::HeadersOnly || height != validated + 1) return fail(invalid(BK::BlockDoesntExtendTip));
        // The spent outputs are copied only if some subscriber asks for them, and before the
        // checks below are handed `spent`.
        for (const auto& sub : s.subscribers)
            if (sub->wants_spent_utxos()) {
                for_subscribers = spent;
                break;
            }
        acc = s.acc;
        params = s.params;
        script_runner = s.script_runner;
        if (s.assume_valid) {
            TVX_TRY(av, s.lookup(*s.assume_valid));
            // Scripts are skipped for blocks up to and including the assumed one, provided it is
            // known and its state is one of these two. With it at height 800000, block 800000
            // skips them and 800001 does not; if it is unknown, they are checked.
            verify_scripts = !(av && (av->state() == State::FullyValid || av->state() == State::HeadersOnly) &&
                               *av->height() >= height);
        }
    }
    // The transactions must be the ones the header commits to before they touch anything.
    if (auto ok = BlockExt::check_commitments(block); !ok) return fail(BlockchainError(to_validation_error(ok.error())));
    TVX_TRY_VOID(Consensus::check_block_inputs(block.txdata));

    // Goes through the public method, which locks for itself; that works only because the lock is
    // not held here. A failed lookup becomes an empty optional.
    const BlockHashAtHeight hash_at = [this](std::uint32_t h) -> std::optional<uint256> {
        auto r = get_block_hash(h);
        return r ? std::optional<uint256>(*r) : std::nullopt;
    };
    // The scratch memory is shared by all calls, so only one thread at a time may update an
    // accumulator. The result is a new value, and the chain's own accumulator does not change
    // before the commit.
    const auto apply = [&] {
        std::lock_guard guard(inner_->scratch_mutex);
        return update_acc(acc, block, height, proof, spent, hash_at, &inner_->acc_scratch);
    };
    // A failing proof ends the call here, before the script checks.
    TVX_TRY(next_acc, apply());

    TVX_TRY_VOID(Consensus::validate_block_no_acc(params, block, height, spent, verify_scripts,
                                                  [this](std::uint32_t h) { return get_mtp_by_height(h); },
                                                  script_runner));

    bool flush_now = false;
    {
        std::unique_lock guard(lock_);
        Inner& s = *inner_;
        // The chain may have moved while the block was checked without the lock.
        TVX_TRY(d, s.header(hash));
        // If another thread has connected the same block meanwhile, its state is FullyValid by now
        // and this call fails, so its outputs are not added twice.
        TVX_TRY(validated, s.validation_height());
        if (d.state() != State::HeadersOnly || height != validated + 1) return fail(invalid(BK::BlockDoesntExtendTip));
        TVX_TRY_VOID(s.store->save_header(DiskBlockHeader::fully_valid(block.header, height)));
        const auto write_view = [&]() -> Result<void, BlockchainError> {
            TVX_TRY_VOID(s.store->update_block_index(height, hash));
            bitcoin::ByteWriter w;
            next_acc.serialize(w);
            TVX_TRY_VOID(s.store->save_roots_for_block(height, w.data()));
            return {};
        };
        if (auto ok = write_view(); !ok) {
            // Leave the block connectable again rather than validated without its accumulator.
            (void)s.store->save_header(DiskBlockHeader::headers_only(block.header, height));
            return fail(std::move(ok.error()));
        }
        // Memory changes only after the header, index and accumulator are written, so an error
        // above leaves the old validated tip in use.
        s.acc = std::move(next_acc);
        s.best.validation_index = hash;
        flush_now = !s.ibd.is_in_ibd() || height % kIbdFlushInterval == 0;
    }
    ConnectedBlock result{height, std::nullopt};
    // The block is connected at this point, so a failing flush is reported inside the result and
    // not as an error of the call. flush takes the lock itself and has to run outside the scope
    // above.
    if (flush_now)
        if (auto ok = flush(); !ok) result.flush_error = std::move(ok.error());

    // Held while the subscribers run: one that calls a method taking the lock exclusively, such as
    // flush, from on_block would wait on this very lock.
    std::shared_lock guard(lock_);
    if (!inner_->subscribers.empty()) {
        // One copy of the block is shared by all subscribers, who may keep it after the call
        // returns.
        const auto shared = std::make_shared<const bitcoin::Block>(block);
        // A consumer that joined during the checks gets a null pointer if nobody had wanted the
        // spent outputs when they began.
        for (const auto& sub : inner_->subscribers)
            sub->on_block(shared, height, for_subscribers && sub->wants_spent_utxos() ? &*for_subscribers : nullptr);
    }
    return result;
}

// Jumps validation forward to `hash` with the accumulator supplied by the caller, which is not
// compared with the blocks here. Returns false when the block is not in a main-chain state.
// Afterwards connect_block expects the block one above it.
Result<bool, BlockchainError> ChainState::mark_chain_as_assumed(const accumulator::Stump& acc, const uint256& hash) {
    std::unique_lock guard(lock_);
    Inner& s = *inner_;
    TVX_TRY(target, s.header(hash));
    if (!is_main_state(target.state())) return false;
    const std::uint32_t height = *target.height();
    // A failure part way leaves the ancestors written so far AssumedValid and the validation
    // index where it was.
    for (uint256 cur = target.header().prev_blockhash; !cur.is_zero();) {
        TVX_TRY(d, s.header(cur));
        cur = d.header().prev_blockhash;
        if (cur.is_zero()) break;  // the genesis block stays as it is
        TVX_TRY(h, d.try_height());
        TVX_TRY_VOID(s.store->save_header(DiskBlockHeader::assumed_valid(d.header(), h)));
        TVX_TRY_VOID(s.store->update_block_index(h, d.block_hash()));
    }
    // The target becomes FullyValid, unlike its ancestors, because validation_height accepts no
    // other state and reindex ends its validated run only on such a block.
    TVX_TRY_VOID(s.store->save_header(DiskBlockHeader::fully_valid(target.header(), height)));
    TVX_TRY_VOID(s.store->update_block_index(height, hash));
    bitcoin::ByteWriter w;
    acc.serialize(w);
    // load and reindex look for the accumulator at this height, so without the record the jump
    // would not survive a restart.
    TVX_TRY_VOID(s.store->save_roots_for_block(height, w.data()));
    s.acc = acc;
    s.best.validation_index = hash;
    // Saved and flushed at once, without waiting for the interval that connect_block uses during
    // the initial download.
    s.store->save_height(s.best);
    TVX_TRY_VOID(s.store->flush());
    return true;
}

// ---- extensions ----

Result<std::uint32_t, BlockchainError> HeaderExt::get_height(const BlockHeader& h, const ChainState& chain) {
    TVX_TRY(d, chain.get_disk_block_header(h.hash()));
    return d.try_height();
}

Result<ArithU256, BlockchainError> HeaderExt::calculate_chain_work(const BlockHeader& h, const ChainState& chain) {
    return chain.get_work(h.hash());
}

// Works from the header passed in, so only its ancestors must be stored; the two functions above
// look the header up by hash and need it stored as well.
Result<std::uint32_t, BlockchainError> HeaderExt::calculate_median_time_past(const BlockHeader& h,
                                                                             const ChainState& chain) {
    return chain.median_time_past(h);
}

// The most significant byte goes first and leading zeros are kept: bits of 0x1d00ffff give the
// bytes 1d, 00, ff, ff.
std::string HeaderExt::get_bits_hex(const BlockHeader& h) {
    const std::uint8_t be[4] = {static_cast<std::uint8_t>(h.bits >> 24), static_cast<std::uint8_t>(h.bits >> 16),
                                static_cast<std::uint8_t>(h.bits >> 8), static_cast<std::uint8_t>(h.bits)};
    return to_hex(ByteSpan(be, 4));
}

// Expands the compact form to the full number: 0x1d00ffff stands for 0xffff × 256^26, as the
// exponent 0x1d is 29 and the mantissa takes up three bytes.
std::string HeaderExt::get_target_hex(const BlockHeader& h) { return ArithU256::from_compact(h.bits).to_hex(); }

std::string WorkExt::to_string_hex(const ArithU256& work) { return work.to_hex(); }

}  // namespace tarvenix::chain
