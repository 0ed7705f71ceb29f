// The stage's pairing of samples into observations: the concurrency and the throughput counter
// of one second of server time, possibly from two samples, and the counter's rate since the
// previous observation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/telemetry/telemetry.h"

namespace qx::faults {

struct Observation {
  uint32_t time = 0;       // Unix second
  double throughput = 0;   // operations per second
  double concurrency = 0;  // operations in flight, or pool connections in use
};

class Pairing {
 public:
  explicit Pairing(std::string throughput_metric) : throughput_(std::move(throughput_metric)) {}

  // Takes the halves `s` carries; the observation when this completes one. A half keeps its
  // value until its partner of the same second arrives or a newer one replaces it. The rate is
  // 0 for the first observation and when the counter went backwards (a restart); the next one
  // is measured from the lower value.
  std::optional<Observation> Add(const telemetry::Sample& s, const std::string& concurrency);

 private:
  std::string throughput_;
  uint32_t conc_time_ = 0;
  double conc_ = 0;
  uint32_t tput_time_ = 0;
  double ops_ = 0;
  uint32_t prev_time_ = 0;  // the counter of the previous observation
  double prev_ops_ = 0;
};

// A point is present when the sample holds it under that name with its name filled in.
const telemetry::Specimen* Present(const telemetry::Sample& s, const std::string& name);

}  // namespace qx::faults
