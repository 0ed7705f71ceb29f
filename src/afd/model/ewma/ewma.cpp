/*
 * Turns a series into a level, a trend, two one-sided square errors and a coverage, one value per
 * Update. NaN marks the stage: without a level the value becomes the level, without a trend it
 * sets up the rest, and after that full smoothing runs. Update takes the forecast and interval
 * from the old state before it overwrites level and trend.
 */
#include "afd/model/ewma/ewma.h"

#include <cmath>

#include "core/gofmt/gofmt.h"

namespace qx::afd::ewma {

namespace {

// The interval around forecast f: each square root is rounded up to a whole number before the
// multiplier, then the bounds are rounded outward.
interval::Interval Around(double f, double below, double above, double m) {
  // With f = 16.97, above = 40.28 and m = 2 the root 6.35 becomes 7, and 16.97 + 14 gives an upper
  // bound of 31.
  return interval::Interval(std::floor(f - std::ceil(std::sqrt(below)) * m),
                            std::ceil(f + std::ceil(std::sqrt(above)) * m));
}

void Append4(std::string& s, double v) { gofmt::AppendFloat(s, v, 'f', 4); }

}  // namespace

interval::Interval Model::PredictionInterval() const {
  if (std::isnan(level_value_) || std::isnan(trend_value_) || std::isnan(error_value_below_) ||
      std::isnan(error_value_above_)) {
    return interval::Interval(kNaN, kNaN);
  }
  return Around(level_value_ + trend_value_, error_value_below_, error_value_above_, multiplier_);
}

void Model::Update(double x) {
  if (std::isnan(level_value_)) {
    level_value_ = x;
    return;
  }
  if (std::isnan(trend_value_)) {
    // No interval yet, so the value counts as outside.
    coverage_proportion_ = (1 - alpha_) * coverage_proportion_;
    // Needs the old level, so it precedes the assignment below. Values 10 and 12 start both errors
    // at 4.
    const double d = level_value_ - x;
    error_value_above_ = error_value_below_ = d * d;
    const double level = (1 - alpha_) * level_value_ + alpha_ * x;
    trend_value_ = beta_ == 0 ? 0 : beta_ * (x - level);
    level_value_ = level;
    return;
  }
  // Judged against the state before this value.
  const double f = level_value_ + trend_value_;
  const interval::Interval in = PredictionInterval();
  const double inside = in.Contains(x) ? 1 : 0;
  coverage_proportion_ = (1 - alpha_) * coverage_proportion_ + alpha_ * inside;
  // Smooths from the forecast, not from the old level; the trend line still needs the old level,
  // hence the locals.
  const double level = (1 - alpha_) * f + alpha_ * x;
  const double trend = (1 - beta_) * trend_value_ + beta_ * (level - level_value_);
  const double e = (f - x) * (f - x);
  // Only the side that was hit changes. A value equal to the forecast goes below and shrinks that
  // error.
  if (x > f) {
    error_value_above_ = (1 - error_decay_) * error_value_above_ + error_decay_ * e;
  } else {
    error_value_below_ = (1 - error_decay_) * error_value_below_ + error_decay_ * e;
  }
  level_value_ = level;
  trend_value_ = trend;
}

std::string Model::String() const {
  std::string s = "(a=";
  Append4(s, alpha_);
  s += ", b=";
  Append4(s, beta_);
  s += ", m=";
  Append4(s, multiplier_);
  s += "){l=";
  Append4(s, level_value_);
  s += " t=";
  Append4(s, trend_value_);
  s += " e=(";
  Append4(s, error_value_below_);
  s += ", ";
  Append4(s, error_value_above_);
  s += ") c=";
  Append4(s, coverage_proportion_);
  s += '}';
  return s;
}

}  // namespace qx::afd::ewma
