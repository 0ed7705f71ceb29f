/*
 * Charges important samples to one of two budgets that refill when the minute number changes; a
 * refusal trades SAMPLE for RATELIMITED.
 */
#include "agents/queryagent/filter/limit/limit.h"

#include <algorithm>

#include "log/log.h"

namespace qx::limit {

using filter::Result;

LimitFilter::LimitFilter(uint32_t max, lastseen32::Sketch sampled)
    : sampled_(std::move(sampled)), remaining_(max), audited_remaining_(max), max_(max) {}

Result LimitFilter::Check(runtime::Time now, filter::Event& event, Result r) {
  if (!r.Sample() || !r.Important()) return r;
  const bool audit = r.Audit();
  uint32_t& budget = audit ? audited_remaining_ : remaining_;
  const uint32_t m = filter::MinuteNumber(now);
  // Either kind of event refills both budgets. With max_ above 0 the refilling event needs no zero
  // test, and the decrement below cannot wrap.
  if (m != last_) {
    last_ = m;
    remaining_ = max_;
    audited_remaining_ = max_;
  } else if (budget == 0) {
    log::Debugf("rate limiting sample for {:016x}/{}", event.QueryID(), event.Action());
    return r.Without(Result::SAMPLE).With(Result::RATELIMITED);
  }
  if (!audit) {
    const uint64_t id = event.QueryID();
    // Checked before the decrement, so a repeat within the minute costs no budget.
    if (sampled_.Lookup(id) == last_) return r.Without(Result::SAMPLE).With(Result::RATELIMITED);
    sampled_.Update(id, last_);
  }
  --budget;
  return r;
}

std::unique_ptr<filter::Filter> New(int64_t n) {
  if (n <= 0) return std::make_unique<filter::DummyFilter>();
  const int64_t keys = lastseen::SketchSize(static_cast<double>(n), "sample-rate-limit");
  // Clamped because a bare cast would turn 2^32 into a budget of 0.
  const auto max = static_cast<uint32_t>(std::min<int64_t>(n, UINT32_MAX));
  return std::make_unique<LimitFilter>(max, std::move(lastseen32::NewSketch(keys)).value());
}

}  // namespace qx::limit
