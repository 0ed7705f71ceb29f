// A closed interval of two floats, the prediction interval of a forecasting model.
//
//   interval::Interval i(2, 5);
//   i.Contains(5);   // true: both bounds belong to it
//   i.Above(5.5);    // true
//   i.String();      // "(2.000000, 5.000000)"
//
// A bound that is not a number makes every comparison false.
#pragma once

#include <string>

namespace qx::afd::interval {

class Interval {
 public:
  constexpr Interval() = default;
  constexpr Interval(double lower, double upper) : lower_(lower), upper_(upper) {}

  constexpr double Lower() const { return lower_; }
  constexpr double Upper() const { return upper_; }
  // lower <= x <= upper.
  constexpr bool Contains(double x) const { return lower_ <= x && x <= upper_; }
  constexpr bool Above(double x) const { return x > upper_; }
  constexpr bool Below(double x) const { return x < lower_; }
  // "(%f, %f)" of the bounds, six decimals each ("NaN" for a bound that is not a number).
  std::string String() const;

 private:
  double lower_ = 0;
  double upper_ = 0;
};

}  // namespace qx::afd::interval
