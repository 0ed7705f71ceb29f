/*
 * Grades an event by its duration alone.
 */
#include "agents/queryagent/filter/long_running/long_running.h"

namespace qx::long_running {

using filter::Result;

double Seconds(int64_t ns) {
  // 2'500'000'000 ns splits into 2 and 500'000'000, giving 2.5.
  const int64_t whole = ns / 1'000'000'000;
  const int64_t rest = ns % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

Result LongRunningFilter::Check(runtime::Time, filter::Event& event, Result r) {
  const int64_t d = event.Duration();
  // Tested first, so under a negative threshold even a duration of 0 is important.
  if (Seconds(d) > threshold_) return r.With(Result::SAMPLE | Result::IMPORTANT);
  if (d == 0 || d == 1000) return r.With(Result::UNIMPORTANT);
  return r;
}

}  // namespace qx::long_running
