// The pile-up detector: concurrency at 100 or more for a minute of observations.
//
// The 60th consecutive observation at or above 100 is a fault, and so is every further one
// until concurrency drops below 100; the severity is the concurrency divided by 10. A
// detector belongs to one task.
#pragma once

#include <cstdint>
#include <optional>

#include "afd/detector/detector.h"

namespace qx::afd::pile_up {

class Detector final : public detector::Detector {
 public:
  // The throughput is not used.
  std::optional<Fault> Update(double throughput, double concurrency) override;

 private:
  static constexpr double kThreshold = 100;
  static constexpr int64_t kObservations = 60;

  int64_t time_over_threshold_ = 0;  // consecutive observations at or above the threshold
};

}  // namespace qx::afd::pile_up
