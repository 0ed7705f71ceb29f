// A rate detector: sums increments in 90-second buckets aligned to multiples of 90 Unix
// seconds, and tells when the average per second stays at or above a threshold for three
// completed buckets in a row without falling.
//
//   auto d = ratedetector::New(10, clock);
//   d.Inc(tickTime, 1);                       // a new distinct tag
//   if (d.Primed() && d.HighRate()) ...
//
// The average of a bucket is its sum divided by the number of distinct seconds that carried
// increments; a bucket closes when an increment of a later bucket arrives. Not thread-safe.
#pragma once

#include <cstdint>

#include "core/runtime/clock.h"

namespace qx::ratedetector {

class Detector {
 public:
  // Counts `value` at the Unix second of `time`.
  void Inc(runtime::Time time, double value);
  // Run long enough to be trusted: two buckets since the start, and four, or no run over the
  // threshold under way.
  bool Primed() const;
  // Three completed buckets in a row at or above the threshold, the latest not fallen by 0.5
  // or more.
  bool HighRate() const;

  double threshold() const { return threshold_; }
  int64_t bucketWidth() const { return bucket_width_; }
  int64_t startingTime() const { return starting_time_; }
  int64_t currentTime() const { return current_time_; }
  double currentValue() const { return current_value_; }
  double numSeconds() const { return num_seconds_; }
  double previousAvgRate() const { return previous_avg_rate_; }
  double decay() const { return decay_; }
  int64_t iterationsOverThreshold() const { return iterations_over_threshold_; }

 private:
  friend Detector New(double threshold, runtime::Clock& clock);
  Detector(double threshold, runtime::Clock& clock);

  runtime::Clock* clock_;
  double threshold_;
  int64_t bucket_width_ = 90;
  int64_t starting_time_;
  int64_t current_time_ = 0;
  double current_value_ = 0;
  double num_seconds_ = 0;
  double previous_avg_rate_ = 0;
  double decay_ = 0;
  int64_t iterations_over_threshold_ = 0;
};

// A detector that starts now on `clock` (which must outlive it).
Detector New(double threshold, runtime::Clock& clock);

// The Unix second of `t`, rounded down.
int64_t UnixSecond(runtime::Time t);

}  // namespace qx::ratedetector
