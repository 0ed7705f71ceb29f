// The collection schedule driven by a ticker that honours SetPeriod as the shared tickers do
// (every n-th tick, the first after n-phase-1 skipped ones), against the same schedule fed
// every tick.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "agents/qx-docpulse/variables/variables.h"

namespace qx::variables {
namespace {

constexpr int64_t kStart = 1700000000;  // 5 past a multiple of 15

struct Outcome {
  std::vector<int64_t> collected;
  int delivered = 0;
};

// Fires a tick at each of `seconds`; a collection at a second in `failing` fails.
Outcome Drive(const std::vector<int64_t>& seconds, int64_t period, bool every,
              const std::set<int64_t>& failing = {}) {
  int64_t n = 1, skip = 0;
  Schedule schedule(period, every ? [&n, &skip](int64_t nn, int64_t phase) {
    n = nn;
    skip = phase >= 0 && phase < nn ? nn - phase - 1 : 0;
  } : polytick::Pace());
  Outcome r;
  for (int64_t s : seconds) {
    if (skip > 0) {
      --skip;
      continue;
    }
    skip = n - 1;
    ++r.delivered;
    if (schedule.Due(s) && !failing.count(s)) {
      r.collected.push_back(s);
      schedule.Collected();
    }
    schedule.After(s);
  }
  return r;
}

std::vector<int64_t> Seconds(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

std::vector<int64_t> Join(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Schedule, TheTickerPassesOverTheSecondsBetweenCollections) {
  const std::vector<int64_t> minutes = Seconds(kStart, kStart + 300);
  struct Case {
    const char* what;
    std::vector<int64_t> seconds;
    int64_t period;
    std::set<int64_t> failing;
    int max_delivered;  // with the ticker passing over ticks
  };
  const Case cases[] = {
      {"period 15", minutes, 15, {}, 22},
      {"period 60", minutes, 60, {}, 7},
      {"every second", minutes, 1, {}, 301},
      {"the first collections fail", minutes, 15, {kStart, kStart + 1, kStart + 2}, 24},
      {"a later one fails", minutes, 15, {kStart + 55}, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome each = Drive(c.seconds, c.period, false, c.failing);
    const Outcome passed = Drive(c.seconds, c.period, true, c.failing);
    EXPECT_EQ(passed.collected, each.collected);
    EXPECT_EQ(each.delivered, static_cast<int>(c.seconds.size()));
    EXPECT_LE(passed.delivered, c.max_delivered);
  }
}

// Steps of the clock. Forward: the tick every 15th from the last collection falls past the next
// multiple, so that collection comes late, at that tick, rather than not at all. Back: a
// multiple seen again is collected again only once the ticker is set right.
TEST(Schedule, StepsOfTheClock) {
  const int64_t m = kStart + 10;  // a multiple of 15
  struct Case {
    const char* what;
    std::vector<int64_t> seconds;
    std::vector<int64_t> each, passed;
  };
  const Case cases[] = {
      {"forward over a multiple",
       Join(Seconds(kStart, m + 5), Seconds(m + 13, m + 60)),
       {kStart, m, m + 15, m + 30, m + 45, m + 60},
       {kStart, m, m + 22, m + 30, m + 45, m + 60}},
      {"forward by less than a period",
       Join(Seconds(kStart, m + 2), Seconds(m + 8, m + 50)),
       {kStart, m, m + 15, m + 30, m + 45},
       {kStart, m, m + 20, m + 30, m + 45}},
      {"forward by more than a period",
       Join(Seconds(kStart, m + 2), Seconds(m + 40, m + 80)),
       {kStart, m, m + 45, m + 60, m + 75},
       {kStart, m, m + 52, m + 60, m + 75}},
      {"back",
       Join(Seconds(kStart, m + 30), Seconds(m + 10, m + 60)),
       {kStart, m, m + 15, m + 30, m + 15, m + 30, m + 45, m + 60},
       {kStart, m, m + 15, m + 30, m + 30, m + 45, m + 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Drive(c.seconds, 15, false).collected, c.each);
    EXPECT_EQ(Drive(c.seconds, 15, true).collected, c.passed);
  }
}

}  // namespace
}  // namespace qx::variables
