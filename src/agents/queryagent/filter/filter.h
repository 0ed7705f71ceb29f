// The sample filter chain: each filter looks at a query event and the verdict so far and
// returns a new verdict; the chain runs its filters in order and stops at the first verdict
// that says DROP. The filters themselves live in the packages beside this one.
//
//   std::vector<std::unique_ptr<filter::Filter>> fs;
//   fs.push_back(std::make_unique<eligible::EligibleFilter>());
//   fs.push_back(limit::New(120));                // a DummyFilter for 0: left out
//   filter::FilterChain chain = filter::NewFilterChain(std::move(fs));
//   filter::Result r = chain.Check(clock.Now(), event);
//   if (!r.Drop() && r.Sample()) ...
//
// A chain and its filters belong to one task (the sample selector's); they take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/query/query.h"
#include "core/runtime/clock.h"

namespace qx::filter {

// The verdict on one event: an 8-bit set of flags.
class Result {
 public:
  static constexpr uint8_t DROP = 0x01;         // no sample; ends the chain
  static constexpr uint8_t SAMPLE = 0x02;       // to be sampled
  static constexpr uint8_t IMPORTANT = 0x04;    // longer text, per-minute budget
  static constexpr uint8_t AUDIT = 0x08;        // with IMPORTANT: an audit sample
  static constexpr uint8_t RATELIMITED = 0x10;  // a budget refused the sample
  static constexpr uint8_t UNIMPORTANT = 0x20;  // no text, or no real duration

  constexpr Result() = default;
  constexpr explicit Result(uint8_t bits) : bits_(bits) {}

  constexpr uint8_t bits() const { return bits_; }
  constexpr bool Drop() const { return (bits_ & DROP) != 0; }
  constexpr bool Sample() const { return (bits_ & SAMPLE) != 0; }
  constexpr bool Important() const { return (bits_ & IMPORTANT) != 0; }
  constexpr bool RateLimited() const { return (bits_ & RATELIMITED) != 0; }
  // UNIMPORTANT counts only while IMPORTANT is clear.
  constexpr bool Unimportant() const { return (bits_ & (UNIMPORTANT | IMPORTANT)) == UNIMPORTANT; }
  constexpr bool Audit() const { return (bits_ & (AUDIT | IMPORTANT)) == (AUDIT | IMPORTANT); }

  constexpr Result With(uint8_t flags) const { return Result(bits_ | flags); }
  constexpr Result Without(uint8_t flags) const {
    return Result(static_cast<uint8_t>(bits_ & ~flags));
  }

  // "[PASSTHROUGH]" for 0, else the members whose predicates hold, joined with "|" in
  // brackets: "[SAMPLE|IMPORTANT]".
  std::string String() const;

  friend constexpr bool operator==(Result a, Result b) { return a.bits_ == b.bits_; }

 private:
  uint8_t bits_ = 0;
};

// The view of a query event that filters read.
using Event = query::QueryEvent;

class Filter {
 public:
  virtual ~Filter() = default;
  // The new verdict, given the one so far. `now` is the wall-clock time the selector read for
  // this event.
  virtual Result Check(runtime::Time now, Event& event, Result r) = 0;
};

// Changes nothing; stands in for a filter that is switched off, and is left out of a chain.
class DummyFilter final : public Filter {
 public:
  Result Check(runtime::Time, Event&, Result r) override { return r; }
};

class FilterChain {
 public:
  FilterChain() = default;
  explicit FilterChain(std::vector<std::unique_ptr<Filter>> filters)
      : filters(std::move(filters)) {}

  // From the empty verdict through each filter; returns at the first verdict with DROP.
  Result Check(runtime::Time now, Event& event);

  std::vector<std::unique_ptr<Filter>> filters;
};

// A chain of the given filters in order, without the DummyFilters and absent entries.
FilterChain NewFilterChain(std::vector<std::unique_ptr<Filter>> filters);

// `t` as Unix seconds in 32 bits (the seconds before 1970 wrap, as a cast does), and the
// minute number of those seconds.
uint32_t UnixSeconds(runtime::Time t);
uint32_t MinuteNumber(runtime::Time t);

}  // namespace qx::filter
