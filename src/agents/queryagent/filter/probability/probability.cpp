#include "agents/queryagent/filter/probability/probability.h"

#include "core/randsource/randsource.h"

namespace qx::probability {

using filter::Result;

Result ProbabilityFilter::Check(runtime::Time now, filter::Event& event, Result r) {
  const uint64_t id = event.QueryID();
  const uint32_t c = sketch_.Lookup(id);
  const uint32_t n = filter::UnixSeconds(now);
  if (c == n) return r;  // already seen in this second
  // Unsigned: a last sighting ahead of now (the clock moved back) reads as long ago.
  const double elapsed = static_cast<double>(static_cast<uint32_t>(n - c));
  if (r.Unimportant() && elapsed < sample_interval_) return r;
  const double u = randsource::Float64();
  if (elapsed / sample_interval_ >= 1 - u) {
    if (rate_limit_time_ != n) {
      rate_limit_time_ = n;
      rate_limit_remaining_ = kPerSecond;
    }
    if (rate_limit_remaining_ > 0) {
      --rate_limit_remaining_;
      r = r.With(Result::SAMPLE);
    }
  }
  // Sampled or not, the next sighting counts from this one.
  sketch_.Update(id, n);
  return r;
}

}  // namespace qx::probability
