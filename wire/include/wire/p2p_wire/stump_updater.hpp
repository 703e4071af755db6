// The SwiftSync accumulator builder: the node hands it each checked block's leaves as the
// checks finish, in any order; it adds them in height order to an accumulator that starts
// empty and hands the accumulator back once the stop height is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "accumulator/node_hash.hpp"
#include "accumulator/stump.hpp"
#include "rt/oneshot.hpp"
#include "rt/queue.hpp"
#include "rt/runtime.hpp"

namespace tarvenix::wire {

// One block's additions: the leaves of its leaf list that are not Empty, at their positions
// in the list (increasing), and the list's length.
struct SparseUtreexoAdds {
    std::vector<std::pair<std::uint32_t, accumulator::BitcoinNodeHash>> adds;
    std::size_t num_leaves = 0;

    static SparseUtreexoAdds from_leaf_list(std::span<const accumulator::BitcoinNodeHash> leaves);

    friend bool operator==(const SparseUtreexoAdds&, const SparseUtreexoAdds&) = default;
};

using StumpUpdate = std::pair<std::uint32_t, SparseUtreexoAdds>;  // (height, additions)

// The node's side. Dropping it closes the queue: a builder still waiting ends without a result.
struct StumpUpdaterHandle {
    rt::Sender<StumpUpdate> sender;
    rt::OneshotReceiver<accumulator::Stump> result;
};

class StumpUpdater {
public:
    // `last_height` must be below `stop_height`.
    StumpUpdater(accumulator::Stump initial, std::uint32_t last_height, std::uint32_t stop_height);

    // Starts the builder on one blocking-pool thread, which it holds until the stop height is
    // reached, the handle is dropped or the runtime shuts down. `on_finished`, when set, is
    // called on that thread once the accumulator has been sent, so that its receiver need not
    // poll for it.
    static StumpUpdaterHandle spawn(rt::Runtime& runtime, accumulator::Stump initial, std::uint32_t last_height,
                                    std::uint32_t stop_height, std::function<void()> on_finished = {});

    // Takes the update of a height above the last applied one and up to the stop height, and
    // applies every held update that is now next in height order, one modify per block.
    void push(std::uint32_t height, SparseUtreexoAdds adds);

    bool finished() const { return last_height_ == stop_height_; }
    std::uint32_t last_height() const { return last_height_; }
    const accumulator::Stump& stump() const { return stump_; }

    // The builder's job: takes updates until the stop height and sends the accumulator; ends
    // without sending when the queue closes first or `stop` is requested.
    void run(rt::Receiver<StumpUpdate> updates, rt::OneshotSender<accumulator::Stump> result, std::stop_token stop);

private:
    void apply(const SparseUtreexoAdds& adds);

    accumulator::Stump stump_;
    std::uint32_t last_height_ = 0;
    std::uint32_t stop_height_ = 0;
    std::map<std::uint32_t, SparseUtreexoAdds> pending_;
    std::vector<accumulator::BitcoinNodeHash> leaves_;  // reused from block to block
    accumulator::ModifyScratch scratch_;
};

}  // namespace tarvenix::wire
