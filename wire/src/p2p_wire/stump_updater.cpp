/*
 * Builds a Utreexo accumulator by adding the leaves of successive blocks, whose data may arrive in
 * any order. A blocking task receives the updates from a queue, parks those that are early and
 * applies them strictly by height. Once the stop height is reached, the finished accumulator is
 * sent through a one-shot channel. Broken preconditions abort the process instead of returning an
 * error.
 */
#include "wire/p2p_wire/stump_updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace tarvenix::wire {

namespace {

[[noreturn]] void invariant_failed(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::abort();
}

}  // namespace

// Stores only the non-empty leaves but remembers the full count. The list [A, empty, C] becomes
// `num_leaves` 3 with A at 0 and C at 2.
SparseUtreexoAdds SparseUtreexoAdds::from_leaf_list(std::span<const accumulator::BitcoinNodeHash> leaves) {
    if (leaves.size() > std::numeric_limits<std::uint32_t>::max()) invariant_failed("leaf position beyond 32 bits");
    SparseUtreexoAdds sparse;
    sparse.num_leaves = leaves.size();
    for (std::size_t i = 0; i < leaves.size(); ++i)
        if (!leaves[i].is_empty()) sparse.adds.emplace_back(static_cast<std::uint32_t>(i), leaves[i]);
    return sparse;
}

StumpUpdater::StumpUpdater(accumulator::Stump initial, std::uint32_t last_height, std::uint32_t stop_height)
    : stump_(std::move(initial)), last_height_(last_height), stop_height_(stop_height) {
    if (last_height >= stop_height) invariant_failed("initial `StumpUpdater` height must be less than `stop_height`");
}

// The callback runs after the result has been sent, and is skipped when the task ends before the
// stop height.
StumpUpdaterHandle StumpUpdater::spawn(rt::Runtime& runtime, accumulator::Stump initial, std::uint32_t last_height,
                                       std::uint32_t stop_height, std::function<void()> on_finished) {
    auto [sender, receiver] = rt::unbounded_queue<StumpUpdate>();
    auto [result_tx, result_rx] = rt::oneshot<accumulator::Stump>();
    runtime.post_blocking([updater = StumpUpdater(std::move(initial), last_height, stop_height),
                           receiver = std::move(receiver), result_tx = std::move(result_tx),
                           stop = runtime.stop_token(), on_finished = std::move(on_finished)]() mutable {
        updater.run(std::move(receiver), std::move(result_tx), stop);
        if (updater.finished() && on_finished) on_finished();
    });
    return StumpUpdaterHandle{std::move(sender), std::move(result_rx)};
}

void StumpUpdater::push(std::uint32_t height, SparseUtreexoAdds adds) {
    if (height <= last_height_ || height > stop_height_)
        invariant_failed("got update height " + std::to_string(height) + ", but last=" + std::to_string(last_height_) +
                         ", stop=" + std::to_string(stop_height_));
    // This catches a second update for a height still waiting; one for a height already applied
    // fails the range check above.
    if (!pending_.emplace(height, std::move(adds)).second)
        invariant_failed(" duplicate update data at height " + std::to_string(height));
    // With last height 10, an update for 12 waits. When 11 arrives, both are applied in order and
    // the last height becomes 12.
    while (!pending_.empty() && pending_.begin()->first == last_height_ + 1) {
        auto next = pending_.extract(pending_.begin());
        apply(next.mapped());
        ++last_height_;
    }
}

void StumpUpdater::apply(const SparseUtreexoAdds& adds) {
    // Unlisted positions must stay in the list as empty hashes, since dropping them would shift
    // the later leaves.
    leaves_.assign(adds.num_leaves, accumulator::BitcoinNodeHash::empty());
    for (const auto& [position, hash] : adds.adds) {
        if (position >= adds.num_leaves) invariant_failed("leaf position beyond the block's leaf list");
        leaves_[position] = hash;
    }
    auto next = stump_.modify(leaves_, {}, accumulator::Proof{}, scratch_);
    if (!next) invariant_failed("addition-only stump modification cannot fail");
    stump_ = std::move(*next);
}

void StumpUpdater::run(rt::Receiver<StumpUpdate> updates, rt::OneshotSender<accumulator::Stump> result,
                       std::stop_token stop) {
    while (!finished()) {
        auto update = updates.blocking_receive(stop);
        // Leaving here drops the result sender unused, so a partial accumulator is never
        // delivered.
        if (!update) return;
        push(update->first, std::move(update->second));
    }
    // The accumulator is moved out, so the updater must not take further updates after this.
    result.send(std::move(stump_));
}

}  // namespace tarvenix::wire
