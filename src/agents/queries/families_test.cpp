/*
 * Checks, by exact values, the points that addSpecimens makes of a family and the bands into which
 * a histogram sorts durations. Each case fills a new family or histogram, emits it into an empty
 * sample or reads its bands, and mostly compares the whole set of points, so an unexpected point
 * fails the test just as a lacking one does.
 */
#include "agents/queries/families.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>

namespace qx::queries {
namespace {

using Points = std::map<std::string, std::pair<double, char>>;

// Copies the points into an ordered map of plain pairs, which gtest can compare whole. A sample
// without a point map gives an empty result, since the samples made by Empty start with a null
// one.
Points Of(const telemetry::Sample& s) {
  Points out;
  if (s.Points) {
    for (const auto& [name, p] : *s.Points) out[name] = {p.Value, p.Type};
  }
  return out;
}

telemetry::Sample Empty() { return telemetry::Sample{1, ts::Ts(100), nullptr}; }

TEST(FamilyStats, Points) {
  struct Case {
    const char* name;
    void (*fill)(familyStats&);
    Points want;
  } cases[] = {
      {"uncounted rows only",
       [](familyStats& f) { f.SentRows = 5; },
       {{"p.rows_sent.tput", {5, 'c'}}}},
      {"counted, no quantile value",
       [](familyStats& f) {
         // The sums are kept in ns and emitted in whole µs: 1500 ns gives 1, and 999 ns gives 0.
         // The lock time point still appears because the raw sum is not zero; in the next case
         // that sum is zero and the point is absent.
         f.Count = 2;
         f.Duration = 1500;
         f.LockTime = 999;
       },
       {{"p.tput", {2, 'c'}}, {"p.time_us", {1, 'c'}}, {"p.lock_time_us", {0, 'c'}}}},
      {"counted with zero sums",
       [](familyStats& f) { f.Count = 1; },
       {{"p.tput", {1, 'c'}}, {"p.time_us", {0, 'c'}}}},
      {"negative sums truncate toward zero",
       [](familyStats& f) {
         // Integer division drops the fraction, so -1999 ns becomes -1 µs and not -2.
         f.Count = 1;
         f.Duration = -1999;
       },
       {{"p.tput", {1, 'c'}}, {"p.time_us", {-1, 'c'}}}},
      {"every counter",
       [](familyStats& f) {
         // Each counter gets a different value, so two points that swapped their sources would
         // show. Count stays 0, hence no tput or time_us point.
         f.Warnings = 1;
         f.AffectedRows = 2;
         f.ExaminedRows = 3;
         f.SentRows = 4;
         f.NoIndexFlag = 5;
         f.NoGoodIndexFlag = 6;
         f.SlowFlag = 7;
       },
       {{"p.warnings.tput", {1, 'c'}},
        {"p.affected_rows.tput", {2, 'c'}},
        {"p.rows_examined.tput", {3, 'c'}},
        {"p.rows_sent.tput", {4, 'c'}},
        {"p.no_index.tput", {5, 'c'}},
        {"p.no_good_index.tput", {6, 'c'}},
        {"p.slow.tput", {7, 'c'}}}},
  };
  for (const auto& c : cases) {
    familyStats f;
    c.fill(f);
    telemetry::Sample s = Empty();
    addSpecimens("p", true, f, s, "mongo");
    EXPECT_EQ(Of(s), c.want) << c.name;
    // The family is cleared.
    telemetry::Sample again = Empty();
    // Emitting the same family a second time shows the reset from outside: anything left over
    // would produce a point.
    addSpecimens("p", true, f, again, "mongo");
    EXPECT_EQ(again.Size(), 0u) << c.name;
  }
}

// The p99 of the few values a family gets between two emissions: the nearest rank.
TEST(FamilyStats, P99FromTheBuffer) {
  // The values go in as ns and come out as µs. For 1e6 and 1e8 ns the answer is the larger, 1e5
  // µs; an interpolated value between the two would fail the exact comparison. The unsorted cases
  // show that the order of insertion does not matter.
  struct Case {
    std::vector<double> ns;
    double want_us;
  } cases[] = {
      {{2500}, 2.5},
      {{1e6, 1e8}, 1e5},
      {{3000, 1000, 2000}, 3},
      {{4000, 1000, 3000, 2000}, 4},
  };
  for (const auto& c : cases) {
    familyStats f;
    f.Count = c.ns.size();
    for (double v : c.ns) f.Quantiles.Insert(v);
    telemetry::Sample s = Empty();
    addSpecimens("p", true, f, s, "mongo");
    ASSERT_NE(s.Find("p.p99_latency_us"), nullptr) << c.ns.size();
    EXPECT_EQ(s.Find("p.p99_latency_us")->Value, c.want_us);
  }
}

TEST(FamilyStats, ErrorsInFirstSeenOrder) {
  familyStats f;
  f.Count = 3;
  f.AddError("timeout_");
  f.AddError("e11000");
  f.AddError("timeout_");
  ASSERT_EQ(f.Errors.size(), 2u);
  EXPECT_EQ(f.Errors[0].code, "timeout_");
  EXPECT_EQ(f.Errors[0].count, 2u);

  telemetry::Sample s = Empty();
  addSpecimens("host.totals.queries", true, f, s, "mongo");
  // Three reports of two codes: 2 + 1 make the plain errors point 3, and each code appears once by
  // itself and once qualified by the host type. time_us is 0 because only Count was set.
  const Points want = {
      {"host.totals.queries.tput", {3, 'c'}},
      {"host.totals.queries.time_us", {0, 'c'}},
      {"host.totals.queries.errors.tput", {3, 'c'}},
      {"host.totals.queries.errors.mongo.tput", {3, 'c'}},
      {"host.totals.queries.errors.timeout_.tput", {2, 'c'}},
      {"host.totals.queries.errors.mongo.timeout_.tput", {2, 'c'}},
      {"host.totals.queries.errors.e11000.tput", {1, 'c'}},
      {"host.totals.queries.errors.mongo.e11000.tput", {1, 'c'}},
  };
  EXPECT_EQ(Of(s), want);
  EXPECT_TRUE(f.Errors.empty());
  EXPECT_EQ(f.TotalErrors, 0u);

  // Not per query, or without a host type: no typed error points.
  for (auto [perQuery, type] : {std::pair{false, "mongo"}, std::pair{true, ""}}) {
    // Count stays 0 here and the error points still come out, so they do not depend on counted
    // events.
    familyStats g;
    g.AddError("e11000");
    telemetry::Sample t = Empty();
    addSpecimens("host.dbs.shop", perQuery, g, t, type);
    const Points plain = {{"host.dbs.shop.errors.tput", {1, 'c'}},
                          {"host.dbs.shop.errors.e11000.tput", {1, 'c'}}};
    EXPECT_EQ(Of(t), plain);
  }
}

TEST(Histogram, BandNames) {
  histogram h = NewLatencyHistogram();
  ASSERT_EQ(h.bands().size(), 13u);
  telemetry::Sample s = Empty();
  h.AddSpecimen(s);
  // Each band begins with the label that ended the one before. Numeric labels are padded to the
  // nine characters of "1000000us", while "inf" is left as it is. Empty bands are emitted too,
  // with the value 0.
  const char* want[] = {
      "0000000us_0000100us", "0000100us_0000500us", "0000500us_0001000us", "0001000us_0005000us",
      "0005000us_0010000us", "0010000us_0020000us", "0020000us_0040000us", "0040000us_0080000us",
      "0080000us_0160000us", "0160000us_0320000us", "0320000us_0640000us", "0640000us_1000000us",
      "1000000us_inf",
  };
  Points expected;
  for (const char* w : want) {
    expected[std::string("host.totals.queries.latency.band_") + w + ".count"] = {0, 'c'};
  }
  EXPECT_EQ(Of(s), expected);
}

TEST(Histogram, IncAndReset) {
  // The pairs sit on both sides of an edge: 0.0001 s belongs to band 1 because upper bounds are
  // inclusive, and 0.00010001 s to band 2. Infinity lands in the open band.
  struct Case {
    double seconds;
    int band;  // 1-based, 0 for none
  } cases[] = {
      {0.0001, 1}, {0.00010001, 2},   {1e-6, 0},      {1.1e-6, 1}, {0, 0},
      {-1, 0},     {0.005, 4},        {0.0050001, 5}, {1.0, 12},   {1.0001, 13},
      {1e9, 13},   {std::nan(""), 0}, {HUGE_VAL, 13},
  };
  for (const auto& c : cases) {
    histogram h = NewLatencyHistogram();
    h.Inc(c.seconds);
    for (size_t i = 0; i < h.bands().size(); ++i) {
      EXPECT_EQ(h.bands()[i].count, static_cast<int>(i + 1) == c.band ? 1u : 0u)
          << c.seconds << " band " << i + 1;
    }
    h.Reset();
    for (const auto& b : h.bands()) EXPECT_EQ(b.count, 0u);
  }
}

TEST(Histogram, PaddingIsTheWidestLabel) {
  // The longest band label, "10000s" with six characters, beats the width of 3, so "0s" becomes
  // "00000s". The top label "more" takes no part in the padding.
  histogram h = newHistogram(3, "0s", "more", {{0, 1, "1s"}, {0, 10, "10000s"}});
  telemetry::Sample s = Empty();
  h.AddSpecimen(s);
  const Points want = {
      {"host.totals.queries.latency.band_00000s_00001s.count", {0, 'c'}},
      {"host.totals.queries.latency.band_00001s_10000s.count", {0, 'c'}},
      {"host.totals.queries.latency.band_10000s_more.count", {0, 'c'}},
  };
  EXPECT_EQ(Of(s), want);
}

}  // namespace
}  // namespace qx::queries
