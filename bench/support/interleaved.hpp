// Google Benchmark set up for ratios: several repetitions, randomly interleaved, so that a busy
// machine slows both sides of a ratio alike.
#pragma once

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tarvenix::bench {

// Initialises the library with `repetitions` interleaved repetitions as defaults; flags given
// on the command line come later and win. False when the command line holds unknown flags.
inline bool initialize_interleaved(int argc, char** argv, int repetitions) {
    std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, {reps.data(), interleave.data()});
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

}  // namespace tarvenix::bench
