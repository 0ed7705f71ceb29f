// Exponentially weighted moving averages behind one interface. Not thread-safe: each average
// belongs to one task at a time.
#pragma once

#include <cstdint>

namespace qx::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual void Set(double x) = 0;
  virtual double Value() const = 0;
};

// Fixed age of 30 samples: decay 2/31. The first sample becomes the value.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double x) override;
  void Set(double x) override { value_ = x; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Decay chosen at creation; reads 0 until it has seen more than 10 samples (or was Set).
class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double x) override;
  void Set(double x) override;
  double Value() const override { return count_ <= kWarmup ? 0 : value_; }

 private:
  static constexpr uint8_t kWarmup = 10;
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

}  // namespace qx::ewma
