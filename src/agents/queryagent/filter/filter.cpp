/*
 * Folds a verdict through an ordered list of filters, and supplies the flag text and clock
 * conversions used with it.
 */
#include "agents/queryagent/filter/filter.h"

#include <chrono>

namespace qx::filter {

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&out](bool on, const char* name) {
    if (!on) return;
    if (out.size() > 1) out += '|';
    out += name;
  };
  // The predicates mask, so 0x25 prints as [DROP|IMPORTANT], and 0x08 as [] because AUDIT needs
  // IMPORTANT.
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  out += ']';
  return out;
}

Result FilterChain::Check(runtime::Time now, Event& event) {
  Result r;
  for (const auto& f : filters) {
    r = f->Check(now, event, r);
    if (r.Drop()) return r;
  }
  return r;
}

FilterChain NewFilterChain(std::vector<std::unique_ptr<Filter>> filters) {
  std::vector<std::unique_ptr<Filter>> kept;
  kept.reserve(filters.size());
  for (auto& f : filters) {
    // Null entries must go, since FilterChain::Check calls through each pointer untested.
    if (f && dynamic_cast<DummyFilter*>(f.get()) == nullptr) kept.push_back(std::move(f));
  }
  return FilterChain(std::move(kept));
}

namespace {
int64_t Seconds(runtime::Time t) {
  // Floor rounds toward the past: half a second before 1970 is second -1, which UnixSeconds wraps
  // to 4294967295.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

uint32_t UnixSeconds(runtime::Time t) { return static_cast<uint32_t>(Seconds(t)); }

uint32_t MinuteNumber(runtime::Time t) { return UnixSeconds(t) / 60; }

}  // namespace qx::filter
