/*
 * Keeps one run counter between calls: a low observation clears it, a high one raises it.
 */
#include "afd/detector/pile_up/pile_up.h"

#include "core/gofmt/gofmt.h"

namespace qx::afd::pile_up {

std::optional<Fault> Detector::Update(double, double concurrency) {
  if (!(concurrency >= kThreshold)) {  // also a concurrency that is not a number
    time_over_threshold_ = 0;
    return std::nullopt;
  }
  // Observations 1 to 59 of a run leave here; the 60th goes on.
  if (++time_over_threshold_ < kObservations) return std::nullopt;
  std::string diagnostics = "pile-up {c: ";
  gofmt::AppendFloat(diagnostics, concurrency, 'f', 6);
  diagnostics += '}';
  return Fault{"pile-up", 0, concurrency / 10, std::move(diagnostics)};
}

}  // namespace qx::afd::pile_up
