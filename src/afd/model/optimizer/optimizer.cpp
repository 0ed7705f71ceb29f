/*
 * Trains a set of models on one series and picks one of them on request. Select changes nothing,
 * so repeated calls between two updates give the same model.
 */
#include "afd/model/optimizer/optimizer.h"

namespace qx::afd::optimizer {

const runtime::Error& ErrWarmingUp() {
  static const runtime::Error e("optimizer: warming up");
  return e;
}

const runtime::Error& ErrAllUnsuitable() {
  static const runtime::Error e("optimizer: all models unsuitable");
  return e;
}

void Optimizer::Update(double x) {
  for (auto& m : models_) m->Update(x);
  ++observed_;
}

runtime::Result<model::Model*> Optimizer::Select() const {
  if (observed_ <= kWarmUp) return ErrWarmingUp();
  model::Model* best = nullptr;
  double best_error = 0;
  for (const auto& m : models_) {
    if (!(m->Coverage() > coverage_threshold_)) continue;  // a NaN coverage never qualifies
    const double e = m->SquareError();
    // The null test admits the first candidate whatever its error, even NaN; the strict comparison
    // keeps the earlier of equals.
    if (best == nullptr || best_error > e) {  // false for NaN on either side
      best = m.get();
      best_error = e;
    }
  }
  if (best == nullptr) return ErrAllUnsuitable();
  return best;
}

}  // namespace qx::afd::optimizer
