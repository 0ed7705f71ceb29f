// A grid of forecasting models run side by side on one series, and the choice of the one that
// fits best among those whose coverage is high enough.
//
//   optimizer::Optimizer opt(0.8, std::move(models));
//   opt.Update(x);                       // every model takes x
//   auto best = opt.Select();            // chosen afresh on every call
//   if (best.ok()) use((*best)->PredictionInterval());
//
// Nothing can be selected during the first 30 updates. An optimizer owns its models and
// belongs to one task.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "afd/model/model.h"
#include "core/runtime/result.h"

namespace qx::afd::optimizer {

// "optimizer: warming up" and "optimizer: all models unsuitable", made once; callers only ask
// whether an error came back.
const runtime::Error& ErrWarmingUp();
const runtime::Error& ErrAllUnsuitable();

class Optimizer {
 public:
  Optimizer(double coverage_threshold, std::vector<std::unique_ptr<model::Model>> models)
      : coverage_threshold_(coverage_threshold), models_(std::move(models)) {}

  // Every model takes `x`, in list order.
  void Update(double x);
  // Among the models whose coverage is strictly above the threshold, the one with the smallest
  // square error (the earliest of equals; a square error that is not a number never wins over
  // another). The model stays owned by the optimizer.
  runtime::Result<model::Model*> Select() const;

  int64_t Observed() const { return observed_; }
  const std::vector<std::unique_ptr<model::Model>>& Models() const { return models_; }

 private:
  static constexpr int64_t kWarmUp = 30;

  double coverage_threshold_;
  std::vector<std::unique_ptr<model::Model>> models_;
  int64_t observed_ = 0;
};

}  // namespace qx::afd::optimizer
