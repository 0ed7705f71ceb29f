// Timestamps of metric samples: whole Unix seconds (UTC) in an unsigned 32-bit count. All
// arithmetic wraps modulo 2^32, so code that runs past 2106 keeps counting from 0.
//
//   ts::Ts t = ts::Now(clock);
//   ts::Ts minute = t.Floor(60);
//   ts::Ts next = ts::RandomlyWithinNext(t.Ceil(60), 60, {seed});
//
// Constants convert implicitly (`t.Floor(60)`, checked at compile time); a variable converts
// explicitly from uint32_t (`ts::Ts(static_cast<uint32_t>(x))`), so that no 64-bit value is
// cut to 32 bits unseen.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "core/runtime/clock.h"
#include "core/runtime/task.h"

namespace qx::ts {

class Ts {
 public:
  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t seconds) : s_(seconds) {}
  // A non-negative constant that fits in 32 bits; anything else does not compile.
  template <std::integral I>
  consteval Ts(I seconds) : s_(CheckedConstant(seconds)) {}  // NOLINT: implicit by design

  constexpr uint32_t seconds() const { return s_; }

  // The start of second t, in UTC.
  runtime::Time Time() const;

  constexpr Ts Add(Ts d) const { return Ts(s_ + d.s_); }
  constexpr Ts Sub(Ts d) const { return Ts(s_ - d.s_); }
  // The start of t's period of length p. A period of 0 is a bug (runtime::Panic).
  Ts Floor(Ts p) const;
  // t itself on a multiple of p, else the next multiple of p (wrapping). A period of 0 is a bug
  // (runtime::Panic).
  Ts Ceil(Ts p) const;
  // 00:00:00 UTC of the day before t's day.
  constexpr Ts Yesterday() const { return Ts((s_ - kDay) / kDay * kDay); }
  // 00:00:00 UTC of the day after t's day.
  constexpr Ts Tomorrow() const { return Ts((s_ + kDay) / kDay * kDay); }

  friend constexpr bool operator==(Ts a, Ts b) = default;
  // clang-tidy 14 takes the comparison with 0 that it generates for a null pointer.
  friend constexpr auto operator<=>(Ts a, Ts b) = default;  // NOLINT(modernize-use-nullptr)

 private:
  static constexpr uint32_t kDay = 86400;

  template <class I>
  static consteval uint32_t CheckedConstant(I v) {
    if (!std::in_range<uint32_t>(v))
      runtime::Panic("Ts constant out of range");  // not a constant: a compile error
    return static_cast<uint32_t>(v);
  }

  uint32_t s_ = 0;
};

// The current second of `clock` (rounded down), in the low 32 bits.
Ts Now(runtime::Clock& clock);
// The second of `t`, rounded down.
Ts FromTime(runtime::Time t);

// A second in [t, t+d) picked by the MD5 digest of t plus the first seed, so that every caller
// with the same seed lands on the same second for the same t. Further seeds are ignored. A
// period of 0 is a bug (runtime::Panic).
Ts RandomlyWithinNext(Ts t, Ts d, std::initializer_list<Ts> seeds = {});
// RandomlyWithinNext of the start of t's period: one second per period, the same for every t in
// it.
Ts RandomlyWithin(Ts t, Ts d, std::initializer_list<Ts> seeds = {});

}  // namespace qx::ts
