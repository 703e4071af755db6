// Benchmarks print their figures as ratios against a baseline measured in the same run, so
// the numbers mean the same on any machine. This reporter keeps each run's time by name.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tarvenix::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // With repetitions, the fastest one stands: the others mostly measure the machine's load.
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            const double t = run.GetAdjustedRealTime();
            auto [it, added] = times_.emplace(run.run_name.function_name, t);
            if (!added && t < it->second) it->second = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Time per iteration of a benchmark (by its registered name), or 0 when it did not run or failed.
    double time(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0 : it->second;
    }

    // How many times faster `name` ran than `baseline` (below 1: slower), or 0 when either
    // is missing.
    double speed_ratio(const std::string& name, const std::string& baseline) const {
        const double ours = time(name);
        const double base = time(baseline);
        return ours > 0 && base > 0 ? base / ours : 0;
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace tarvenix::bench
