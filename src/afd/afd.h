// The fault record that a detector answers with for one observation.
#pragma once

#include <cstdint>
#include <string>

namespace qx::afd {

struct Fault {
  std::string Detector;  // the detector's name: "stall" or "pile-up"
  int64_t Duration = 0;  // left 0 by the detectors; the registry counts observations
  double Severity = 0;
  std::string Diagnostics;  // the observation and the forecasts it was judged against
};

}  // namespace qx::afd
