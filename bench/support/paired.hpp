// Paired, interleaved timing: each repetition times ours and the baseline back to back, in
// alternating order, so that a busy machine slows both sides of a pair alike. The ratio of each
// pair is kept; the median stands, with the 10th and 90th percentiles as its spread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tarvenix::bench {

class PairedRatios {
public:
    template <class F>
    static double seconds(F&& f) {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    void add(double ours, double base) {
        ratios_.push_back(ours / base);
        ours_.push_back(ours);
    }

    double ratio_percentile(double p) const { return percentile(ratios_, p); }
    double ours_median() const { return percentile(ours_, 0.5); }

    // The counters Google Benchmark prints beside the run.
    void report(benchmark::State& state) const {
        state.counters["ratio"] = ratio_percentile(0.5);
        state.counters["ratio_p10"] = ratio_percentile(0.1);
        state.counters["ratio_p90"] = ratio_percentile(0.9);
    }
    void print(std::ostream& out, const std::string& what) const {
        out << "  " << what << ": median " << ratio_percentile(0.5) << " (p10 " << ratio_percentile(0.1) << ", p90 "
            << ratio_percentile(0.9) << ", " << ratios_.size() << " pairs)\n";
    }

private:
    static double percentile(std::vector<double> v, double p) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
    }
    std::vector<double> ratios_;
    std::vector<double> ours_;
};

}  // namespace tarvenix::bench
