// Double exponential smoothing with a one-step-ahead forecast and an asymmetric prediction
// interval.
//
// The model smooths the level and the trend of a series, and keeps two smoothed square errors:
// one of the values at or below the forecast, one of the values above it. The interval around
// the forecast F = level + trend reaches down by ceil(sqrt(error below)) * multiplier and up by
// ceil(sqrt(error above)) * multiplier, rounded outward to whole numbers; so a series that only
// rises widens only the upper half. The coverage is the smoothed share of values that fell
// inside the interval forecast for them.
//
//   ewma::Model m({.alpha = 0.01, .beta = 0, .error_decay = 0.037, .multiplier = 2.1});
//   m.Update(x);                  // once per observation
//   m.PredictionInterval();       // the expected range of the next value
//
// The first value sets the level; the second sets the trend and both errors; until then the
// mean, the errors and the interval are not a number. A model belongs to one task.
#pragma once

#include <limits>
#include <string>

#include "afd/model/model.h"

namespace qx::afd::ewma {

struct Params {
  double alpha = 0;        // smoothing factor of the level and of the coverage
  double beta = 0;         // smoothing factor of the trend; exactly 0 keeps the trend at 0
  double error_decay = 0;  // smoothing factor of the two square errors
  double multiplier = 0;   // width factor of the prediction interval
};

class Model final : public model::Model {
 public:
  explicit Model(const Params& p)
      : alpha_(p.alpha), beta_(p.beta), error_decay_(p.error_decay), multiplier_(p.multiplier) {}

  double Coverage() const override { return coverage_proportion_; }
  double Mean() const override { return level_value_; }
  interval::Interval PredictionInterval() const override;
  // The sum of the errors below and above.
  double SquareError() const override { return error_value_below_ + error_value_above_; }
  void Update(double x) override;
  // "(a=%0.4f, b=%0.4f, m=%0.4f){l=%0.4f t=%0.4f e=(%0.4f, %0.4f) c=%0.4f}"; the error decay is
  // not shown.
  std::string String() const override;

  double Trend() const { return trend_value_; }
  double ErrorBelow() const { return error_value_below_; }
  double ErrorAbove() const { return error_value_above_; }
  double Alpha() const { return alpha_; }
  double Multiplier() const { return multiplier_; }

 private:
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  double alpha_;
  double beta_;
  double error_decay_;
  double level_value_ = kNaN;
  double trend_value_ = kNaN;
  double error_value_below_ = kNaN;
  double error_value_above_ = kNaN;
  double coverage_proportion_ = 0;
  double multiplier_;
};

}  // namespace qx::afd::ewma
