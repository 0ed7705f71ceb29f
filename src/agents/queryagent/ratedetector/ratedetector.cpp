/*
 * Folds increments into one running sum and closes a bucket lazily, when Inc meets a time in a
 * different one. HighRate reads only what Inc left behind, so its answer stands until the next
 * increment; Primed also looks at the clock.
 */
#include "agents/queryagent/ratedetector/ratedetector.h"

#include <chrono>

namespace qx::ratedetector {

int64_t UnixSecond(runtime::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Detector New(double threshold, runtime::Clock& clock) { return Detector(threshold, clock); }

Detector::Detector(double threshold, runtime::Clock& clock)
    : clock_(&clock), threshold_(threshold), starting_time_(UnixSecond(clock.Now())) {}

void Detector::Inc(runtime::Time time, double value) {
  const int64_t s = UnixSecond(time);
  // current_time_ starts at 0, so the first increment at a present-day time closes an empty bucket
  // with average 0.
  if (s / bucket_width_ != current_time_ / bucket_width_) {
    // The bucket before the one closing decides the run, so a run is counted a bucket late.
    if (previous_avg_rate_ >= threshold_) {
      ++iterations_over_threshold_;
    } else {
      iterations_over_threshold_ = 0;
    }
    const double avg = num_seconds_ > 0 ? current_value_ / num_seconds_ : 0;
    decay_ = avg - previous_avg_rate_;
    previous_avg_rate_ = avg;
    num_seconds_ = 0;
    current_value_ = 0;
  }
  current_value_ += value;
  // Twelve increments within one new second add 1 here, not 12.
  if (current_time_ < s) num_seconds_ += 1;
  current_time_ = s;
}

bool Detector::Primed() const {
  const int64_t a = (UnixSecond(clock_->Now()) - starting_time_) / bucket_width_;
  return a >= 2 && (a >= 4 || iterations_over_threshold_ == 0);
}

bool Detector::HighRate() const { return iterations_over_threshold_ >= 3 && decay_ > -0.5; }

}  // namespace qx::ratedetector
