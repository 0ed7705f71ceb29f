// Long-running queries are sampled and important.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace qx::long_running {

// SAMPLE and IMPORTANT above the threshold (seconds); UNIMPORTANT for a duration of exactly
// 0 or 1000 ns, the values sources write when they measured nothing.
class LongRunningFilter final : public filter::Filter {
 public:
  explicit LongRunningFilter(double threshold) : threshold_(threshold) {}
  filter::Result Check(runtime::Time now, filter::Event& event, filter::Result r) override;
  double threshold() const { return threshold_; }

 private:
  double threshold_;
};

// Nanoseconds as seconds: whole seconds plus the remainder over 10^9.
double Seconds(int64_t nanoseconds);

}  // namespace qx::long_running
