// Samples a query by chance: the longer since it was last seen, the likelier, certain after
// the sample interval; at most five chosen queries per second.
#pragma once

#include <cstdint>

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"

namespace qx::probability {

class ProbabilityFilter final : public filter::Filter {
 public:
  // `sketch` remembers the second each query was last seen; `sampleInterval` in seconds.
  ProbabilityFilter(double sampleInterval, lastseen32::Sketch sketch)
      : sample_interval_(sampleInterval), sketch_(std::move(sketch)) {}
  filter::Result Check(runtime::Time now, filter::Event& event, filter::Result r) override;

  // Chosen queries allowed in one second.
  static constexpr uint32_t kPerSecond = 5;

 private:
  double sample_interval_;
  lastseen32::Sketch sketch_;
  uint32_t rate_limit_time_ = 0;
  uint32_t rate_limit_remaining_ = 0;
};

}  // namespace qx::probability
