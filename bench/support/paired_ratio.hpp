// Ratios of a benchmark against its baseline, measured so that a shared, loaded machine moves
// them little: each repetition runs the baseline and then the subject back to back (each
// through the benchmark library's own iteration choice), each pair gives one ratio, and the
// figure is the median of those ratios, printed with their spread. Other figures a benchmark
// prints take the median time of the benchmark over the same repetitions.
//
// Use: register benchmarks as usual, name the pairs with `ratio`, then `run` and `print`. Loops
// timed by hand, in or out of a benchmark, give their pairs with `pair` instead of `run`.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tarvenix::bench {

class PairedRatios {
public:
    enum class Kind : bool {
        Time,   // subject time / baseline time: below 1 is faster than the baseline
        Speed,  // baseline time / subject time: a throughput ratio, above 1 is faster
    };

    // The spread of one ratio's pairs.
    struct Figure {
        double median = 0;
        double q1 = 0, q3 = 0;      // quartiles
        double low = 0, high = 0;  // extremes
        std::size_t pairs = 0;
    };

    // A ratio of the benchmark (or the side given by hand) `subject` to `baseline`; `target` is
    // printed beside it.
    void ratio(std::string label, std::string subject, std::string baseline, std::string target,
               Kind kind = Kind::Time) {
        ratios_.push_back({std::move(label), std::move(subject), std::move(baseline), std::move(target), kind});
    }
    // A benchmark to run in every repetition without a ratio (its median time is still kept).
    void also(std::string name) { extra_.push_back(std::move(name)); }

    // Runs every pair `repetitions` times, interleaved (a benchmark shared by several ratios
    // runs once per repetition); the library's table is printed for the first repetition.
    void run(int repetitions = 11) {
        std::vector<std::string> order;
        const auto add = [&](const std::string& name) {
            if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
        };
        for (const Ratio& r : ratios_) {
            add(r.baseline);
            add(r.subject);
        }
        for (const std::string& name : extra_) add(name);
        Collector collector(times_);
        benchmark::ConsoleReporter console(benchmark::ConsoleReporter::OO_Tabular);
        Tee first(console, collector);
        for (int rep = 0; rep < repetitions; ++rep) {
            benchmark::BenchmarkReporter* reporter = rep == 0 ? static_cast<benchmark::BenchmarkReporter*>(&first)
                                                              : &collector;
            for (const std::string& name : order) benchmark::RunSpecifiedBenchmarks(reporter, "^" + name + "(/|$)");
        }
    }

    // One pair timed by hand: runs `subject` and `baseline` back to back, each first in turn,
    // and keeps the seconds each returns as one more run of the named side, paired by index.
    template <class Subject, class Baseline>
    void pair(const std::string& subject, Subject&& run_subject, const std::string& baseline,
              Baseline&& run_baseline) {
        if (times_[subject].size() % 2 == 0) {
            record(subject, run_subject());
            record(baseline, run_baseline());
        } else {
            record(baseline, run_baseline());
            record(subject, run_subject());
        }
    }
    // One more run of `name` timed by hand, such as another figure of a subject run by `pair`.
    void record(const std::string& name, double seconds) { times_[name].push_back(seconds); }

    // The median time per iteration in seconds of a benchmark over the repetitions; 0 when
    // it did not run or failed.
    double time(const std::string& name) const {
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) return 0;
        if (std::find(it->second.begin(), it->second.end(), 0.0) != it->second.end()) return 0;
        return spread(it->second).median;
    }

    // The figure of a ratio added with `ratio`, by its label; pairs 0 when either side failed.
    Figure figure(const std::string& label) const {
        for (const Ratio& r : ratios_) {
            if (r.label != label) continue;
            const auto s = times_.find(r.subject), b = times_.find(r.baseline);
            if (s == times_.end() || b == times_.end()) return {};
            std::vector<double> values;
            for (std::size_t i = 0; i < std::min(s->second.size(), b->second.size()); ++i) {
                const double sub = s->second[i], base = b->second[i];
                if (sub > 0 && base > 0) values.push_back(r.kind == Kind::Time ? sub / base : base / sub);
            }
            return values.empty() ? Figure{} : spread(values);
        }
        return {};
    }

    // One line per ratio: its median, quartiles and extremes over the pairs, and its target.
    void print() const {
        std::printf("\nratios, median of paired runs (baseline and subject alternating):\n");
        for (const Ratio& r : ratios_) {
            const Figure f = figure(r.label);
            if (f.pairs == 0) {
                std::printf("  %s: not measured (a side failed)\n", r.label.c_str());
                continue;
            }
            std::printf("  %s: %.3f (quartiles %.3f-%.3f, range %.3f-%.3f, %zu pairs; %s)\n", r.label.c_str(),
                        f.median, f.q1, f.q3, f.low, f.high, f.pairs, r.target.c_str());
        }
    }

private:
    struct Ratio {
        std::string label, subject, baseline, target;
        Kind kind;
    };

    // Keeps one time per iteration per benchmark and run, by benchmark name, in run order; a
    // benchmark with repetitions of its own gives the median of them.
    class Collector : public benchmark::BenchmarkReporter {
    public:
        explicit Collector(std::map<std::string, std::vector<double>>& times) : times_(times) {}
        bool ReportContext(const Context&) override { return true; }
        void ReportRuns(const std::vector<Run>& runs) override {
            std::map<std::string, std::vector<double>> seen;
            for (const Run& run : runs) {
                if (run.run_type != Run::RT_Iteration) continue;
                // A failed run counts as 0, which no figure takes.
                seen[run.run_name.function_name].push_back(
                    run.error_occurred ? 0 : run.GetAdjustedRealTime() * unit_seconds(run.time_unit));
            }
            for (auto& [name, values] : seen) {
                const bool failed = std::find(values.begin(), values.end(), 0.0) != values.end();
                times_[name].push_back(failed ? 0 : spread(std::move(values)).median);
            }
        }

    private:
        static double unit_seconds(benchmark::TimeUnit unit) {
            switch (unit) {
                case benchmark::kNanosecond: return 1e-9;
                case benchmark::kMicrosecond: return 1e-6;
                case benchmark::kMillisecond: return 1e-3;
                case benchmark::kSecond: return 1;
            }
            return 1;
        }
        std::map<std::string, std::vector<double>>& times_;
    };

    // Shows the first repetition's table while collecting it.
    class Tee : public benchmark::BenchmarkReporter {
    public:
        Tee(benchmark::BenchmarkReporter& shown, benchmark::BenchmarkReporter& kept) : shown_(shown), kept_(kept) {}
        bool ReportContext(const Context& c) override {
            if (!context_shown_) shown_.ReportContext(c);
            context_shown_ = true;
            return true;
        }
        void ReportRuns(const std::vector<Run>& runs) override {
            shown_.ReportRuns(runs);
            kept_.ReportRuns(runs);
        }

    private:
        benchmark::BenchmarkReporter& shown_;
        benchmark::BenchmarkReporter& kept_;
        bool context_shown_ = false;
    };

    static Figure spread(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const auto at = [&](double q) {
            const double pos = q * static_cast<double>(values.size() - 1);
            const auto lo = static_cast<std::size_t>(pos);
            const std::size_t hi = std::min(lo + 1, values.size() - 1);
            return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
        };
        return Figure{at(0.5), at(0.25), at(0.75), values.front(), values.back(), values.size()};
    }

    std::vector<Ratio> ratios_;
    std::vector<std::string> extra_;
    std::map<std::string, std::vector<double>> times_;
};

}  // namespace tarvenix::bench
