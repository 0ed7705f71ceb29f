// The per-minute budget of important samples: at most `max` a minute, and one per query a
// minute; audit samples have a budget of their own.
#pragma once

#include <cstdint>
#include <memory>

#include "agents/queryagent/filter/filter.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"

namespace qx::limit {

class LimitFilter final : public filter::Filter {
 public:
  // A budget of `max` (> 0) a minute; `sampled` holds the minute of each query's last
  // important sample.
  LimitFilter(uint32_t max, lastseen32::Sketch sampled);
  filter::Result Check(runtime::Time now, filter::Event& event, filter::Result r) override;

 private:
  lastseen32::Sketch sampled_;
  uint32_t last_ = 0;
  uint32_t remaining_;
  uint32_t audited_remaining_;
  uint32_t max_;
};

// A DummyFilter for n <= 0; otherwise a LimitFilter of budget n with a sketch for n keys
// (a budget beyond what a sketch holds gets the largest sketch).
std::unique_ptr<filter::Filter> New(int64_t n);

}  // namespace qx::limit
