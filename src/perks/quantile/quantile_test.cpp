#include "perks/quantile/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/runtime/task.h"

namespace qx::quantile {
namespace {

std::vector<double> OneTo(size_t k) {
  std::vector<double> v(k);
  for (size_t i = 0; i < k; ++i) v[i] = static_cast<double>(i + 1);
  return v;
}

TEST(Quantile, EmptyStreamAnswersZero) {
  Stream s = NewTargeted({0.99});
  for (double q : {0.0, 0.5, 0.99, 1.0}) EXPECT_EQ(s.Query(q), 0) << q;
  s.Insert(5);
  s.Reset();
  EXPECT_EQ(s.Query(0.99), 0);
}

// While fewer than 500 values are buffered the answer is exact, by nearest rank (index
// ceil(k·q) - 1 of the sorted values), whatever the order of insertion.
TEST(Quantile, BufferedAnswerIsTheNearestRank) {
  struct Case {
    size_t k;
    double want;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {100, 99}, {499, 495}};
  for (const auto& c : cases) {
    std::vector<double> v = OneTo(c.k);
    std::vector<std::vector<double>> orders{v, std::vector<double>(v.rbegin(), v.rend())};
    std::mt19937_64 g(c.k);
    std::shuffle(v.begin(), v.end(), g);
    orders.push_back(v);
    for (const auto& order : orders) {
      Stream s = NewTargeted({0.99});
      for (double x : order) s.Insert(x * 1000);
      EXPECT_EQ(s.Query(0.99), c.want * 1000) << "k=" << c.k;
      EXPECT_EQ(s.SummarySize(), 0u);
    }
  }
}

TEST(Quantile, BufferedExtremes) {
  Stream s = NewTargeted({0.99});
  for (double x : {7.0, 3.0, 9.0, 1.0}) s.Insert(x);
  EXPECT_EQ(s.Query(0), 1);
  EXPECT_EQ(s.Query(0.5), 3);
  EXPECT_EQ(s.Query(1), 9);
  s.Insert(std::nan(""));  // has no rank: ignored
  EXPECT_EQ(s.BufferSize(), 4u);
  EXPECT_EQ(s.Query(1), 9);
}

// Signs, zero, infinities and denormals come out in order from the buffer's sort.
TEST(Quantile, BufferOrdersAnyFiniteOrInfiniteValue) {
  std::mt19937_64 g(5);
  std::vector<double> v;
  for (int i = 0; i < 200; ++i)
    v.push_back(std::ldexp(static_cast<double>(g() % 1000) - 500, static_cast<int>(g() % 80) - 40));
  for (double x : {0.0, -0.0, 5e-324, -5e-324, HUGE_VAL, -HUGE_VAL, 1e308, -1e308}) v.push_back(x);
  std::shuffle(v.begin(), v.end(), g);
  Stream s = NewTargeted({0.99});
  for (double x : v) s.Insert(x);
  std::sort(v.begin(), v.end());
  for (size_t i = 0; i < v.size(); ++i) {
    const double q = (static_cast<double>(i) + 0.5) / static_cast<double>(v.size());
    ASSERT_EQ(s.Query(q), v[i]) << i;
  }
}

TEST(Quantile, FiveHundredthInsertFlushesAndCompresses) {
  Stream s = NewTargeted({0.99});
  std::vector<double> v = OneTo(500);
  std::mt19937_64 g(7);
  std::shuffle(v.begin(), v.end(), g);
  for (size_t i = 0; i < 499; ++i) s.Insert(v[i]);
  EXPECT_EQ(s.BufferSize(), 499u);
  EXPECT_EQ(s.SummarySize(), 0u);
  s.Insert(v[499]);
  EXPECT_EQ(s.BufferSize(), 0u);
  EXPECT_EQ(s.Count(), 500);
  EXPECT_GT(s.SummarySize(), 1u);
  EXPECT_LT(s.SummarySize(), 500u);
  // The summary keeps the extremes exact.
  EXPECT_EQ(s.Summary().front().Value, 1);
  EXPECT_EQ(s.Summary().back().Value, 500);
  double weight = 0;
  for (const Sample& e : s.Summary()) weight += e.Width;
  EXPECT_EQ(weight, 500);
  EXPECT_LE(std::abs(s.Query(0.99) - 495), 0.01 * 500 + 1);
  // A reset returns to the exact buffered answers; epsilon stays.
  s.SetEpsilon(0.001);
  s.Reset();
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.SummarySize(), 0u);
  s.Insert(2);
  s.Insert(1);
  EXPECT_EQ(s.Query(0.99), 2);
  EXPECT_EQ(s.epsilon(), 0.001);
}

// Input orders, among them those that defeat a summary whose merged values take the whole
// allowed error of their rank: descending values, both ends inward, up then down.
std::vector<double> Ordered(const std::string& order, size_t n, uint64_t seed) {
  std::vector<double> v = OneTo(n);
  if (order == "descending") std::reverse(v.begin(), v.end());
  if (order == "random") {
    std::mt19937_64 g(seed);
    std::shuffle(v.begin(), v.end(), g);
  }
  for (size_t i = 0; i < n; ++i) {
    const auto d = static_cast<double>(n);
    const auto h = static_cast<double>(i / 2);
    if (order == "ends-inward") v[i] = i % 2 ? h + 1 : d - h;
    if (order == "up-then-down") v[i] = i < n / 2 ? 2.0 * i + 1 : 2.0 * (n - i);
    if (order == "sawtooth") v[i] = static_cast<double>((i % 1000) * (n / 1000) + i / 1000 + 1);
  }
  return v;
}

// In the summary regime the 0.99 answer of n distinct values 1..n (its value is its rank) lies
// within epsilon·n (+1 for the rounding of ranks) of 0.99·n, and the summary stays small.
TEST(Quantile, SummaryStaysWithinItsErrorBoundAndSmall) {
  const size_t n = 400000;
  for (double eps : {0.01, 0.001}) {
    for (const std::string order :
         {"ascending", "descending", "random", "ends-inward", "up-then-down", "sawtooth"}) {
      for (uint64_t seed : {1, 2}) {
        if (seed == 2 && order != "random") continue;
        Stream s = NewTargeted({0.99});
        s.SetEpsilon(eps);
        size_t largest = 0;
        for (double x : Ordered(order, n, seed)) {
          s.Insert(x);
          largest = std::max(largest, s.SummarySize());
        }
        const double got = s.Query(0.99);
        EXPECT_LE(std::abs(got - 0.99 * n), eps * n + 1) << order << " eps " << eps;
        EXPECT_LE(largest, eps == 0.01 ? 64u : 1024u) << order << " eps " << eps;
      }
    }
  }
}

// Querying between a few inserts flushes small batches; they are compressed too.
TEST(Quantile, FrequentQueriesKeepTheSummarySmall) {
  Stream s = NewTargeted({0.99});
  std::mt19937_64 g(3);
  std::uniform_real_distribution<double> u(0, 1e6);
  for (int i = 0; i < 500; ++i) s.Insert(u(g));
  size_t largest = 0;
  for (int round = 0; round < 20000; ++round) {
    for (int i = 0; i < 3; ++i) s.Insert(u(g));
    (void)s.Query(0.99);
    largest = std::max(largest, s.SummarySize());
  }
  EXPECT_LE(largest, 64u);
}

// Past its hard limit the summary is compressed with a looser bound: memory stays fixed, the
// answer stays a value of the stream's upper part.
TEST(Quantile, HardLimitHoldsOnAHostileOrder) {
  const size_t n = 400000;
  Stream s = NewTargeted({0.99});
  s.SetEpsilon(0.001);
  s.SetHardLimitForTesting(64);
  size_t largest = 0;
  for (double x : Ordered("up-then-down", n, 0)) {
    s.Insert(x);
    largest = std::max(largest, s.SummarySize());
  }
  EXPECT_LE(largest, 64u);
  EXPECT_EQ(s.Count(), n);
  double weight = 0;
  for (const Sample& e : s.Summary()) weight += e.Width;
  EXPECT_EQ(weight, n);
  EXPECT_GT(s.Query(0.99), 0.5 * n);
}

TEST(Quantile, TargetsMustLieStrictlyBetweenZeroAndOne) {
  for (double q : {0.0, 1.0, -0.5, std::nan("")}) {
    EXPECT_THROW((void)NewTargeted({0.5, q}), runtime::PanicError) << q;
  }
}

}  // namespace
}  // namespace qx::quantile
