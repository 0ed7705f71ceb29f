/*
 * Formats the bounds, lower first; the stall detector copies this text into its fault diagnostics.
 */
#include "afd/model/interval/interval.h"

#include "core/gofmt/gofmt.h"

namespace qx::afd::interval {

std::string Interval::String() const {
  std::string s = "(";
  gofmt::AppendFloat(s, lower_, 'f', 6);
  s += ", ";
  gofmt::AppendFloat(s, upper_, 'f', 6);
  s += ')';
  return s;
}

}  // namespace qx::afd::interval
