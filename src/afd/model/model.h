// A forecasting model of one series: it takes the series' values one at a time and tells,
// from what it has seen, where it expects the next value.
#pragma once

#include <string>

#include "afd/model/interval/interval.h"

namespace qx::afd::model {

class Model {
 public:
  virtual ~Model() = default;

  // The smoothed share of recent values that fell inside the prediction interval.
  virtual double Coverage() const = 0;
  // The smoothed level of the series, without its trend.
  virtual double Mean() const = 0;
  // Where the next value is expected; both bounds are not a number until the model can tell.
  virtual interval::Interval PredictionInterval() const = 0;
  // How badly the model has fitted so far (smaller is better; not a number at first).
  virtual double SquareError() const = 0;
  virtual void Update(double x) = 0;
  // The parameters and state in one line, for fault diagnostics.
  virtual std::string String() const = 0;
};

}  // namespace qx::afd::model
