/*
 * Trains detectors on synthetic series and then offers one stalled pair, usually throughput 0 with
 * concurrency 500. Flat series keep the square errors at 0, which shrinks the intervals to a point
 * and makes the severity infinite, so the other conditions can be tested alone. Wobbling series
 * give finite severities for the tests of the threshold and of the formula. Both training helpers
 * also assert that the training itself reports no fault.
 */
#include "afd/detector/stall/stall.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "afd/model/ewma/ewma.h"

namespace qx::afd::stall {
namespace {

// Fails by exception rather than silently: at() throws for an index outside the grid, and the
// reference cast throws if the model is of another type.
const ewma::Model& At(const optimizer::Optimizer& o, size_t i) {
  return dynamic_cast<const ewma::Model&>(*o.Models().at(i));
}

TEST(Stall, GridsOfTheBuiltInConfigurations) {
  struct Case {
    const Config* config;
    std::vector<double> levels, mults;
    double beta;
  };
  const Case cases[] = {
      {nullptr,
       {0.01, 0.0125, 0.015625, 0.01953125, 0.0244140625},
       {2.1, 2.625, 3.28125, 4.1015625, 5.126953125},
       0},
      {&DiskConfig(),
       {0.0002, 0.00025, 0.0003125, 0.000390625, 0.00048828125, 0.0006103515625, 0.000762939453125,
        0.00095367431640625},
       {3.0, 3.75, 4.6875, 5.859375, 7.32421875},
       0.00089},
  };
  for (const Case& c : cases) {
    auto d = New(c.config);
    for (const auto* o : {&d->ThroughputOptimizer(), &d->ConcurrencyOptimizer()}) {
      ASSERT_EQ(o->Models().size(), c.levels.size() * c.mults.size());
      size_t i = 0;
      for (double a : c.levels) {
        // The running index i checks the order as well as the values: the multiplier varies
        // fastest, so index = level index * number of multipliers + multiplier index.
        for (double m : c.mults) {
          const ewma::Model& model = At(*o, i++);
          // Compared with a small tolerance, because repeated multiplication by 1.25 need not
          // round to the same double as the decimal literal.
          EXPECT_DOUBLE_EQ(model.Alpha(), a);
          EXPECT_DOUBLE_EQ(model.Multiplier(), m);
        }
      }
    }
    // Two separate sets of models.
    EXPECT_NE(d->ThroughputOptimizer().Models()[0].get(),
              d->ConcurrencyOptimizer().Models()[0].get());
  }
  EXPECT_EQ(New(nullptr)->GetConfig().MinCoverage, 0.8);
}

TEST(Stall, GridBoundsAreExclusive) {
  Config c = DefaultConfig();
  c.LevelFactorMin = 0.25;
  c.LevelFactorInc = 2;
  c.LevelFactorMax = 1;  // 0.25, 0.5: 1 itself is left out
  c.MultFactorMin = 1;
  c.MultFactorInc = 2;
  c.MultFactorMax = 4;  // 1, 2
  Detector d(c);
  ASSERT_EQ(d.ThroughputOptimizer().Models().size(), 4u);
  // The four models are (0.25, 1), (0.25, 2), (0.5, 1), (0.5, 2), so index 3 is the last. Powers
  // of two are exact, which allows plain equality here.
  EXPECT_EQ(At(d.ThroughputOptimizer(), 3).Alpha(), 0.5);
  EXPECT_EQ(At(d.ThroughputOptimizer(), 3).Multiplier(), 2);
}

// Feeds `n` observations of a steady server.
void Steady(Detector& d, int n, double t = 1000, double c = 50) {
  // A failed ASSERT returns from this helper only; the calling test goes on.
  for (int i = 0; i < n; ++i) ASSERT_FALSE(d.Update(t, c)) << i;
}

TEST(Stall, NothingDuringWarmUpWhateverTheValues) {
  Detector d(DefaultConfig());
  for (int i = 0; i < 30; ++i) {
    // Odd rounds have the shape of an extreme stall, throughput 0 with concurrency 1e9, and must
    // still be ignored.
    EXPECT_FALSE(d.Update(i % 2 ? 0 : 1e9, i % 2 ? 1e9 : 0)) << i;
  }
  EXPECT_FALSE(d.GetMeans().ok());
  EXPECT_EQ(d.PredictionIntervals().error().message(), "optimizer: warming up");
}

// A steady series makes models selectable once the coverage of the grid's largest level factor
// passes the threshold: after 68 observations with the default grid, 1,991 with "disk".
TEST(Stall, FirstObservationThatCanBeAFault) {
  struct Case {
    const Config* config;
    int steady;
  };
  for (const Case& c : {Case{&DefaultConfig(), 68}, Case{&DiskConfig(), 1991}}) {
    Detector early(*c.config);
    // The pair is judged before it is counted, so with one steady value fewer no model has enough
    // coverage yet. By default the coverage after n values is 1 - (1 - 0.0244140625)^(n - 2),
    // which first exceeds 0.8 at n = 68, with about 0.8043.
    Steady(early, c.steady - 1);
    EXPECT_FALSE(early.Update(0, 500)) << c.steady;
    Detector d(*c.config);
    Steady(d, c.steady);
    EXPECT_TRUE(d.Update(0, 500)) << c.steady;
  }
}

TEST(Stall, FaultAgainstAFlatSeriesHasInfiniteSeverityAndItsDiagnostics) {
  Detector d(DefaultConfig());
  Steady(d, 68);
  auto f = d.Update(0, 500);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Detector, "stall");
  EXPECT_EQ(f->Duration, 0);
  EXPECT_TRUE(std::isinf(f->Severity));  // zero square errors: the deviations divide by 0
  EXPECT_EQ(f->Diagnostics,
            "{t: 0.000000 (1000.000000, 1000.000000), c: 500.000000 (50.000000, 50.000000)} "
            "ms{t: [(a=0.0244, b=0.0000, m=2.1000){l=1000.0000 t=0.0000 e=(0.0000, 0.0000) "
            "c=0.8043}], c: [(a=0.0244, b=0.0000, m=2.1000){l=50.0000 t=0.0000 e=(0.0000, "
            "0.0000) c=0.8043}]");
  // The faulty observation trained both grids afterwards.
  EXPECT_EQ(d.ThroughputOptimizer().Observed(), 69);
  EXPECT_EQ(d.ConcurrencyOptimizer().Observed(), 69);
  // Index 20 is the fifth level with the first multiplier (4 * 5 + 0), the model shown in the
  // diagnostics. All five models of that level tie at error 0, and the earliest wins. The 0 lies
  // below the throughput forecast and the 500 above the concurrency forecast, so each grid grows
  // the error on the side that was hit.
  EXPECT_GT(At(d.ThroughputOptimizer(), 20).ErrorBelow(), 0);
  EXPECT_GT(At(d.ConcurrencyOptimizer(), 20).ErrorAbove(), 0);
}

TEST(Stall, BothComparisonsAreStrict) {
  struct Case {
    double t, c;
    bool fault;
  };
  // Flat series: the intervals are [1000, 1000] and [50, 50].
  for (const Case& k : {Case{1000, 500, false}, Case{0, 50, false}, Case{999.999, 50.001, true}}) {
    Detector d(DefaultConfig());
    Steady(d, 100);
    // Only the interval comparisons decide these cases: a mean of 50 is over the floor of 8.4, and
    // with square errors of 0 even a deviation of 0.001 has infinite severity.
    EXPECT_EQ(d.Update(k.t, k.c).has_value(), k.fault) << k.t << " " << k.c;
  }
}

TEST(Stall, ConcurrencyLevelBelowFourMultipliersNeverFaults) {
  struct Case {
    const Config* config;
    double level;
    bool fault;
  };
  for (const Case& k : {Case{&DefaultConfig(), 8, false}, Case{&DefaultConfig(), 8.4, true},
                        Case{&DefaultConfig(), 9, true}, Case{&DiskConfig(), 11.5, false},
                        Case{&DiskConfig(), 12, true}}) {
    Detector d(*k.config);
    // 2000 values are enough for both configurations, as "disk" needs 1991 before it can select a
    // model.
    Steady(d, 2000, 1000, k.level);
    ASSERT_TRUE(d.GetMeans().ok());
    EXPECT_EQ(d.GetMeans()->concurrency, k.level);
    // At 8.4 the mean equals the floor and passes, because only a smaller mean is rejected.
    // Multiplying by 4 is exact in binary, so 4 * 2.1 is the same double as 8.4.
    EXPECT_EQ(d.Update(0, 1e9).has_value(), k.fault) << k.level;
  }
}

// A server whose throughput and concurrency wobble, so that the square errors are not 0.
void Wobbly(Detector& d, int n) {
  // Both series peak in the same rounds, 1010 with 52 and 1000 with 50, so low throughput never
  // meets high concurrency.
  for (int i = 0; i < n; ++i) ASSERT_FALSE(d.Update(i % 2 ? 1010 : 1000, i % 2 ? 52 : 50)) << i;
}

TEST(Stall, SeverityEqualToTheThresholdIsAFault) {
  Config c = DefaultConfig();
  // A threshold of 0 lets the probe report its severity, which then serves as the threshold of the
  // next two detectors. The same series and grid repeat the same arithmetic, so exact equality
  // holds.
  c.MinSeverityThreshold = 0;
  Detector probe(c);
  Wobbly(probe, 200);
  auto f = probe.Update(0, 500);
  ASSERT_TRUE(f);
  const double s = f->Severity;
  ASSERT_TRUE(std::isfinite(s));
  ASSERT_GT(s, 6);

  c.MinSeverityThreshold = s;
  Detector at(c);
  Wobbly(at, 200);
  auto g = at.Update(0, 500);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Severity, s);

  // The next larger double is already too high a threshold, which shows that the comparison has no
  // slack.
  c.MinSeverityThreshold = std::nextafter(s, INFINITY);
  Detector above(c);
  Wobbly(above, 200);
  EXPECT_FALSE(above.Update(0, 500));
}

TEST(Stall, SeverityAddsBothDeviationsOverTheRootsOfTheErrors) {
  Detector d(DefaultConfig());
  Wobbly(d, 200);
  // The models the detector will judge against, chosen the same way.
  auto t = d.ThroughputOptimizer().Select();
  auto c = d.ConcurrencyOptimizer().Select();
  ASSERT_TRUE(t.ok() && c.ok());
  // Must be computed before Update, which trains these same model objects in place and would
  // change their means and errors.
  const double expected = std::abs(0 - (*t)->Mean()) / std::sqrt((*t)->SquareError()) +
                          std::abs(500 - (*c)->Mean()) / std::sqrt((*c)->SquareError());
  auto f = d.Update(0, 500);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Severity, expected);
}

TEST(Stall, LongStallWidensTheIntervalsAndLowersTheSeverity) {
  Detector d(DefaultConfig());
  Wobbly(d, 200);
  double last = INFINITY;
  int faults = 0;
  for (int i = 0; i < 600; ++i) {
    auto f = d.Update(0, 500);
    // The end can come from several conditions in Judge: the severity falls under 6, an interval
    // has grown to hold the value, or no model has enough coverage left.
    if (!f) break;
    EXPECT_LT(f->Severity, last) << i;
    last = f->Severity;
    ++faults;
  }
  // A stall of constant depth is learnt within seconds: the errors grow by the decay times the
  // square of the deviation at each observation.
  EXPECT_GE(faults, 2);
  EXPECT_LT(faults, 12);
}

TEST(Stall, MeansAndIntervalsOfTheSelectedModels) {
  Detector d(DefaultConfig());
  Steady(d, 100, 1000, 50);
  auto m = d.GetMeans();
  ASSERT_TRUE(m.ok());
  // Different levels for the two series make a swap of the two fields visible.
  EXPECT_EQ(m->throughput, 1000);
  EXPECT_EQ(m->concurrency, 50);
  auto i = d.PredictionIntervals();
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(i->throughput.String(), "(1000.000000, 1000.000000)");
  EXPECT_EQ(i->concurrency.String(), "(50.000000, 50.000000)");
}

}  // namespace
}  // namespace qx::afd::stall
