/*
 * Checks the 32-bit second arithmetic at its edges: wrapping at both ends, rounding to periods and
 * days, the cut of a clock reading to 32 bits, and the digest-based pick of a second. Tables pair
 * inputs with expected seconds and name the failing input in the message. The pick is checked
 * against fixed values and by its properties: its range, one result per period, and its spread
 * over seeds. Times are constants or come from a ManualClock, so no result depends on when the
 * tests run.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/runtime/task.h"

namespace qx::ts {
namespace {

constexpr uint32_t kDay = 86400;
// 2023-11-14 00:00:00 UTC.
constexpr uint32_t kMidnight = 1699920000;

TEST(TsTest, ArithmeticWraps) {
  EXPECT_EQ(Ts(0u).Sub(1), Ts(UINT32_MAX));
  // UINT32_MAX + 2 is 2^32 + 1, which leaves 1.
  EXPECT_EQ(Ts(UINT32_MAX).Add(2), Ts(1u));
  EXPECT_EQ(Ts(100u).Add(Ts(20u)).Sub(Ts(120u)), Ts(0u));
}

TEST(TsTest, FloorAndCeil) {
  struct Case {
    uint32_t t, p, floor, ceil;
  };
  const Case cases[] = {
      {119, 60, 60, 120},
      {120, 60, 120, 120},
      {121, 60, 120, 180},
      {0, 60, 0, 0},
      {59, 1, 59, 59},
      // 4294967295 mod 60 is 15: the ceiling wraps past 2^32.
      {UINT32_MAX, 60, UINT32_MAX - 15, 44},
  };
  // For 119 and 60 the remainder is 59, so the ceiling adds 1 and gives 120. For UINT32_MAX the
  // remainder 15 adds 45, which passes 2^32 and leaves 44.
  for (const auto& c : cases) {
    EXPECT_EQ(Ts(c.t).Floor(Ts(c.p)), Ts(c.floor)) << c.t << " floor " << c.p;
    EXPECT_EQ(Ts(c.t).Ceil(Ts(c.p)), Ts(c.ceil)) << c.t << " ceil " << c.p;
  }
}

TEST(TsTest, PeriodOfZeroPanics) {
  EXPECT_THROW(Ts(5u).Floor(0), runtime::PanicError);
  EXPECT_THROW(Ts(5u).Ceil(0), runtime::PanicError);
  // The zero period is refused before the digest is taken; RandomlyWithin below already meets the
  // check in its call of Floor.
  EXPECT_THROW(RandomlyWithinNext(Ts(5u), 0), runtime::PanicError);
  EXPECT_THROW(RandomlyWithin(Ts(5u), 0), runtime::PanicError);
}

TEST(TsTest, YesterdayAndTomorrow) {
  struct Case {
    uint32_t t, yesterday, tomorrow;
  };
  const Case cases[] = {
      {kMidnight, kMidnight - kDay, kMidnight + kDay},
      {kMidnight + kDay - 1, kMidnight - kDay, kMidnight + kDay},  // 23:59:59
      {kMidnight + 1, kMidnight - kDay, kMidnight + kDay},
      // Before the second day of 1970 the subtraction wraps: the last whole day below 2^32.
      {0, 4294857600u, kDay},
  };
  // A day is taken off or added before rounding down: 23:59:59 less a day is one second before
  // kMidnight, which rounds to kMidnight - kDay.
  for (const auto& c : cases) {
    EXPECT_EQ(Ts(c.t).Yesterday(), Ts(c.yesterday)) << c.t;
    EXPECT_EQ(Ts(c.t).Tomorrow(), Ts(c.tomorrow)) << c.t;
  }
}

TEST(TsTest, NowRoundsDownAndKeepsLow32Bits) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    runtime::Time at;
    uint32_t want;
  };
  // Rounding goes down, not towards zero: -500 ms becomes second -1, whose low 32 bits are
  // UINT32_MAX.
  const Case cases[] = {
      {runtime::Time(seconds(1700000000) + milliseconds(999)), 1700000000u},
      {runtime::Time(seconds(1700000000)), 1700000000u},
      {runtime::Time(seconds((int64_t{1} << 32) + 7)), 7u},
      {runtime::Time(milliseconds(-500)), UINT32_MAX},
  };
  for (const auto& c : cases) {
    runtime::ManualClock clock(c.at);
    EXPECT_EQ(Now(clock), Ts(c.want));
  }
}

TEST(TsTest, TimeIsTheStartOfTheSecond) {
  EXPECT_EQ(Ts(kMidnight).Time(), runtime::Time(std::chrono::seconds(kMidnight)));
  // The count must widen as unsigned; read as a signed 32-bit number it would be second -1.
  EXPECT_EQ(Ts(UINT32_MAX).Time().time_since_epoch(), std::chrono::seconds(UINT32_MAX));
}

// Reference values from an independent MD5 of the 4 big-endian bytes of t + seed.
TEST(TsTest, RandomlyWithinNextKnownValues) {
  struct Case {
    uint32_t t, d;
    std::optional<uint32_t> seed;
    uint32_t want;
  };
  const Case cases[] = {
      {1700000040, 60, std::nullopt, 1700000076},
      {1700000040, 60, 12345, 1700000059},
      {0xffffffc4, 60, 0xfffffff0, 4294967249u},  // t + seed wraps
      {0, 1, std::nullopt, 0},
      {120, 7, 3, 121},
  };
  for (const auto& c : cases) {
    // A row without a seed calls with the default empty list, which digests t alone.
    const Ts got = c.seed ? RandomlyWithinNext(Ts(c.t), Ts(c.d), {Ts(*c.seed)})
                          : RandomlyWithinNext(Ts(c.t), Ts(c.d));
    EXPECT_EQ(got, Ts(c.want)) << c.t;
  }
}

TEST(TsTest, SeedsBeyondTheFirstAreIgnoredAndZeroIsNoSeed) {
  const Ts start(kMidnight + 600);
  for (uint32_t seed : {0u, 1u, 0xdeadbeefu}) {
    const Ts one = RandomlyWithinNext(start, 60, {Ts(seed)});
    EXPECT_EQ(RandomlyWithinNext(start, 60, {Ts(seed), Ts(99u), Ts(7u)}), one) << seed;
  }
  // The seed is added to t, so a seed of 0 digests the same four bytes as no seed.
  EXPECT_EQ(RandomlyWithinNext(start, 60, {0}), RandomlyWithinNext(start, 60));
}

TEST(TsTest, RandomlyWithinIsOneSecondPerPeriod) {
  for (uint32_t seed : {0u, 42u, 0x9e3779b9u}) {
    // Each start is a multiple of 60, so every second of that minute floors back to it and must
    // give the same pick.
    for (uint32_t minute = kMidnight; minute < kMidnight + 10 * 60; minute += 60) {
      const Ts pick = RandomlyWithinNext(Ts(minute), 60, {Ts(seed)});
      EXPECT_GE(pick, Ts(minute));
      EXPECT_LT(pick, Ts(minute + 60));
      for (uint32_t s = 0; s < 60; ++s) {
        ASSERT_EQ(RandomlyWithin(Ts(minute + s), 60, {Ts(seed)}), pick) << minute << "+" << s;
      }
    }
  }
}

TEST(TsTest, DifferentSeedsSpreadOverTheMinute) {
  // Many agents with different seeds should not all pick the same second.
  bool seen[60] = {};
  int distinct = 0;
  for (uint32_t seed = 0; seed < 200; ++seed) {
    const uint32_t s = RandomlyWithinNext(Ts(kMidnight), 60, {Ts(seed)}).seconds() - kMidnight;
    // A pick before kMidnight would wrap to a huge offset and fail here too; the check also guards
    // the index into `seen`.
    ASSERT_LT(s, 60u);
    if (!seen[s]) ++distinct, seen[s] = true;
  }
  // An even random spread of 200 picks would hit about 58 of the 60 seconds, so 30 leaves a wide
  // margin.
  EXPECT_GT(distinct, 30);
}

}  // namespace
}  // namespace qx::ts
