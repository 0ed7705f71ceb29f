// A fault detector: fed one observation a second of the monitored server, its throughput
// (operations per second) and its concurrency (operations in flight), it tells whether the
// server is in a fault at that moment.
#pragma once

#include <optional>

#include "afd/afd.h"

namespace qx::afd::detector {

class Detector {
 public:
  virtual ~Detector() = default;
  // A fault for this observation, or none. Each call is one observation.
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

}  // namespace qx::afd::detector
