// The stall detector: throughput falls below what its forecast allows while concurrency rises
// above what its forecast allows, both by a wide margin.
//
// The forecasts are the best-fitting models of two grids of smoothing models (afd/model), one
// for each series, chosen afresh at every observation. Each observation is judged against
// forecasts made from the earlier ones only, and then trains both grids, faulty or not.
//
//   auto d = stall::New(&stall::DiskConfig());   // or New(nullptr) for the default grid
//   if (auto fault = d->Update(opsPerSecond, inFlight)) report(*fault);
//
// Nothing can be reported during the first 30 observations, nor until a model of each grid
// has enough coverage. A detector belongs to one task.
#pragma once

#include <memory>
#include <optional>

#include "afd/detector/detector.h"
#include "afd/model/optimizer/optimizer.h"
#include "core/runtime/result.h"

namespace qx::afd::stall {

struct Config {
  double ErrorDecay = 0;
  double LevelFactorMin = 0;  // the grid's smoothing factors: from Min while below Max,
  double LevelFactorMax = 0;  // each the previous one times Inc
  double LevelFactorInc = 0;
  double MultFactorMin = 0;  // the grid's interval widths, the same way
  double MultFactorMax = 0;
  double MultFactorInc = 0;
  double TrendFactor = 0;
  double MinCoverage = 0;
  double MinSeverityThreshold = 0;
};

// The built-in configurations: the default one (25 models per grid) and "disk" (40).
const Config& DefaultConfig();
const Config& DiskConfig();

struct Means {
  double concurrency = 0;
  double throughput = 0;
};
struct Intervals {
  interval::Interval concurrency;
  interval::Interval throughput;
};

class Detector final : public detector::Detector {
 public:
  explicit Detector(const Config& config);

  std::optional<Fault> Update(double throughput, double concurrency) override;

  // The means and the prediction intervals of the two models selected now; the throughput
  // optimizer's error first when either cannot select.
  runtime::Result<Means> GetMeans() const;
  runtime::Result<Intervals> PredictionIntervals() const;

  const optimizer::Optimizer& ThroughputOptimizer() const { return tput_optimizer_; }
  const optimizer::Optimizer& ConcurrencyOptimizer() const { return conc_optimizer_; }
  const Config& GetConfig() const { return config_; }

 private:
  std::optional<Fault> Judge(double t, double c) const;

  optimizer::Optimizer tput_optimizer_;
  optimizer::Optimizer conc_optimizer_;
  Config config_;
};

// A detector with a copy of `config`; null means the default configuration.
std::unique_ptr<Detector> New(const Config* config);

}  // namespace qx::afd::stall
