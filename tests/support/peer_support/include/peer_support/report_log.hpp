// What a peer task reports to the node, collected for a test thread to wait on.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "wire/p2p_wire/peer.hpp"

namespace tarvenix::testing {

class ReportLog {
public:
    // The node's side of the peer task: every report lands here. The log must outlive the task.
    wire::NodeSink sink() {
        return [this](wire::PeerNotification n) {
            std::lock_guard lock(mutex_);
            reports_.push_back(std::move(n));
            cv_.notify_all();
            return true;
        };
    }

    // The next report of kind M (earlier reports of other kinds are skipped).
    template <class M>
    std::optional<M> wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        std::optional<M> found;
        cv_.wait_for(lock, limit, [&] {
            for (; seen_ < reports_.size(); ++seen_) {
                if (auto* m = std::get_if<M>(&reports_[seen_].message)) {
                    found = *m;
                    ++seen_;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Reports of kind M so far.
    template <class M>
    std::size_t count_of() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(reports_.begin(), reports_.end(), [](const auto& n) {
            return std::holds_alternative<M>(n.message);
        }));
    }

    std::size_t count() {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<wire::PeerNotification> reports_;
    std::size_t seen_ = 0;
};

}  // namespace tarvenix::testing
