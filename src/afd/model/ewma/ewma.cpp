#include "afd/model/ewma/ewma.h"

#include <cmath>

#include "core/gofmt/gofmt.h"

namespace qx::afd::ewma {

namespace {

// The interval around forecast f: each square root is rounded up to a whole number before the
// multiplier, then the bounds are rounded outward.
interval::Interval Around(double f, double below, double above, double m) {
  return interval::Interval(std::floor(f - std::ceil(std::sqrt(below)) * m),
                            std::ceil(f + std::ceil(std::sqrt(above)) * m));
}

void Append4(std::string& s, double v) { gofmt::AppendFloat(s, v, 'f', 4); }

}  // namespace

interval::Interval Model::PredictionInterval() const {
  if (std::isnan(levelValue_) || std::isnan(trendValue_) || std::isnan(errorValueBelow_) ||
      std::isnan(errorValueAbove_)) {
    return interval::Interval(kNaN, kNaN);
  }
  return Around(levelValue_ + trendValue_, errorValueBelow_, errorValueAbove_, multiplier_);
}

void Model::Update(double x) {
  if (std::isnan(levelValue_)) {
    levelValue_ = x;
    return;
  }
  if (std::isnan(trendValue_)) {
    // No interval yet, so the value counts as outside.
    coverageProportion_ = (1 - alpha_) * coverageProportion_;
    const double d = levelValue_ - x;
    errorValueAbove_ = errorValueBelow_ = d * d;
    const double level = (1 - alpha_) * levelValue_ + alpha_ * x;
    trendValue_ = beta_ == 0 ? 0 : beta_ * (x - level);
    levelValue_ = level;
    return;
  }
  // Judged against the state before this value.
  const double f = levelValue_ + trendValue_;
  const interval::Interval in = PredictionInterval();
  const double inside = in.Contains(x) ? 1 : 0;
  coverageProportion_ = (1 - alpha_) * coverageProportion_ + alpha_ * inside;
  const double level = (1 - alpha_) * f + alpha_ * x;
  const double trend = (1 - beta_) * trendValue_ + beta_ * (level - levelValue_);
  const double e = (f - x) * (f - x);
  if (x > f) {
    errorValueAbove_ = (1 - errorDecay_) * errorValueAbove_ + errorDecay_ * e;
  } else {
    errorValueBelow_ = (1 - errorDecay_) * errorValueBelow_ + errorDecay_ * e;
  }
  levelValue_ = level;
  trendValue_ = trend;
}

std::string Model::String() const {
  std::string s = "(a=";
  Append4(s, alpha_);
  s += ", b=";
  Append4(s, beta_);
  s += ", m=";
  Append4(s, multiplier_);
  s += "){l=";
  Append4(s, levelValue_);
  s += " t=";
  Append4(s, trendValue_);
  s += " e=(";
  Append4(s, errorValueBelow_);
  s += ", ";
  Append4(s, errorValueAbove_);
  s += ") c=";
  Append4(s, coverageProportion_);
  s += '}';
  return s;
}

}  // namespace qx::afd::ewma
