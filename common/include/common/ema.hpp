// Exponential moving average of latencies and timings.
#pragma once

#include <optional>

namespace tarvenix::common {

class Ema {
public:
    explicit Ema(double alpha) : alpha_(alpha) {}

    // Folds in a sample and returns the new average; the first sample becomes the average.
    double add(double sample) {
        const double next = average_ ? sample * alpha_ + *average_ * (1.0 - alpha_) : sample;
        average_ = next;
        return next;
    }

    std::optional<double> value() const { return average_; }
    double alpha() const { return alpha_; }

private:
    std::optional<double> average_;
    double alpha_;
};

}  // namespace tarvenix::common
