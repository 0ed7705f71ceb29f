/*
 * Folds samples into a running average; the variable form first sums ten of them, and their mean
 * then seeds the decay.
 */
#include "ewma/ewma.h"

namespace qx::ewma {
namespace {
constexpr double kDecay = 2.0 / 31.0;
}  // namespace

void SimpleEWMA::Add(double x) {
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * kDecay + value_ * (1 - kDecay);
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmup) {
    ++count_;
    value_ += x;
  } else if (count_ == kWarmup) {
    count_ = kWarmup + 1;
    // Until here value_ is a plain sum: ten samples of 2 leave 20, hence a mean of 2.
    value_ /= kWarmup;
    value_ = value_ * (1 - decay_) + x * decay_;
  } else {
    value_ = (1 - decay_) * value_ + x * decay_;
  }
}

void VariableEWMA::Set(double x) {
  value_ = x;
  if (count_ <= kWarmup) count_ = kWarmup + 1;
}

}  // namespace qx::ewma
