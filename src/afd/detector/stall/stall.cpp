/*
 * Builds two equal grids of smoothing models from one Config and judges each throughput and
 * concurrency pair against the model that each optimizer selects. Update judges first and trains
 * both optimizers afterwards, so a value has no influence on the forecast it is compared with.
 * Judge is a chain of early returns, and the diagnostics text is built only for a pair that passes
 * them all. GetMeans and PredictionIntervals make the same selection and change no state.
 */
#include "afd/detector/stall/stall.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "afd/model/ewma/ewma.h"
#include "core/gofmt/gofmt.h"

namespace qx::afd::stall {

namespace {

// Ordered by level factor, then by multiplier, ascending. The bounds are exclusive and the
// factors are products of repeated multiplication, as a grid search steps them.
std::vector<std::unique_ptr<model::Model>> Grid(const Config& c) {
  std::vector<std::unique_ptr<model::Model>> models;
  // A positive start needs an increment above 1, since with 1 the factor would never reach its
  // maximum. The default levels run 0.01, 0.0125, 0.015625, 0.01953125, 0.0244140625; the next,
  // about 0.0305, is past 0.03.
  for (double a = c.LevelFactorMin; a < c.LevelFactorMax; a *= c.LevelFactorInc) {
    for (double m = c.MultFactorMin; m < c.MultFactorMax; m *= c.MultFactorInc) {
      models.push_back(std::make_unique<ewma::Model>(ewma::Params{
          .alpha = a, .beta = c.TrendFactor, .error_decay = c.ErrorDecay, .multiplier = m}));
    }
  }
  return models;
}

void AppendF(std::string& s, double v) { gofmt::AppendFloat(s, v, 'f', 6); }

}  // namespace

const Config& DefaultConfig() {
  static const Config c{
      .ErrorDecay = 0.03686635944700463,
      .LevelFactorMin = 0.01,
      .LevelFactorMax = 0.03,
      .LevelFactorInc = 1.25,
      .MultFactorMin = 2.1,
      .MultFactorMax = 6.0,
      .MultFactorInc = 1.25,
      .TrendFactor = 0,
      .MinCoverage = 0.8,
      .MinSeverityThreshold = 6,
  };
  return c;
}

const Config& DiskConfig() {
  static const Config c{
      .ErrorDecay = 0.03686635944700463,
      .LevelFactorMin = 0.0002,
      .LevelFactorMax = 0.001,
      .LevelFactorInc = 1.25,
      .MultFactorMin = 3.0,
      .MultFactorMax = 8.0,
      .MultFactorInc = 1.25,
      .TrendFactor = 0.00089,
      .MinCoverage = 0.85,
      .MinSeverityThreshold = 6,
  };
  return c;
}

// Grid runs twice because each optimizer owns its models and each model holds the state of one
// series. It reads the parameter, as config_ is initialized last.
Detector::Detector(const Config& config)
    : tput_optimizer_(config.MinCoverage, Grid(config)),
      conc_optimizer_(config.MinCoverage, Grid(config)),
      config_(config) {}

std::unique_ptr<Detector> New(const Config* config) {
  return std::make_unique<Detector>(config ? *config : DefaultConfig());
}

std::optional<Fault> Detector::Update(double throughput, double concurrency) {
  std::optional<Fault> fault = Judge(throughput, concurrency);
  // Every observation trains the models, after it was judged.
  conc_optimizer_.Update(concurrency);
  tput_optimizer_.Update(throughput);
  return fault;
}

std::optional<Fault> Detector::Judge(double t, double c) const {
  auto tm = tput_optimizer_.Select();
  auto cm = conc_optimizer_.Select();
  if (!tm.ok() || !cm.ok()) return std::nullopt;
  const model::Model& T = **tm;
  const model::Model& C = **cm;
  const interval::Interval ti = T.PredictionInterval();
  // Written as a negated "less than" so that a value or bound that is not a number ends here
  // without a fault; t >= ti.Lower() would let it through.
  if (!(t < ti.Lower())) return std::nullopt;
  const interval::Interval ci = C.PredictionInterval();
  if (!(c > ci.Upper())) return std::nullopt;
  // The floor uses the grid's smallest multiplier, not the selected model's: 4 * 2.1 = 8.4 by
  // default, 4 * 3 = 12 for "disk".
  if (4 * config_.MultFactorMin > C.Mean()) return std::nullopt;
  // Deviations are taken from the smoothed level, not from the forecast. With t = 0, mean 1000 and
  // square error 10000 the first term is 10; with c = 500, mean 50 and square error 8100 the
  // second is 5, so s is 15.
  const double s = std::abs(t - T.Mean()) / std::sqrt(T.SquareError()) +
                   std::abs(c - C.Mean()) / std::sqrt(C.SquareError());
  // A severity that is not a number is not below the threshold.
  if (config_.MinSeverityThreshold > s) return std::nullopt;
  std::string d = "{t: ";
  AppendF(d, t);
  d += ' ';
  d += ti.String();
  d += ", c: ";
  AppendF(d, c);
  d += ' ';
  d += ci.String();
  d += "} ms{t: [";
  d += T.String();
  d += "], c: [";
  d += C.String();
  d += ']';
  return Fault{"stall", 0, s, std::move(d)};
}

runtime::Result<Means> Detector::GetMeans() const {
  auto tm = tput_optimizer_.Select();
  auto cm = conc_optimizer_.Select();
  if (!tm.ok()) return tm.error();
  if (!cm.ok()) return cm.error();
  // Concurrency comes first here, the reverse of Update's parameters; both are doubles, so a swap
  // would still compile.
  return Means{(*cm)->Mean(), (*tm)->Mean()};
}

runtime::Result<Intervals> Detector::PredictionIntervals() const {
  auto tm = tput_optimizer_.Select();
  auto cm = conc_optimizer_.Select();
  if (!tm.ok()) return tm.error();
  if (!cm.ok()) return cm.error();
  return Intervals{(*cm)->PredictionInterval(), (*tm)->PredictionInterval()};
}

}  // namespace qx::afd::stall
