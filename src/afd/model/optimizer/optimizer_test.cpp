/*
 * Tests the warm-up and the selection rules with stub models whose coverage and error are set
 * directly, so each rule can be checked without producing a series that leads to it. The last test
 * puts a real smoothing model behind the optimizer to see when the two work together. Over builds
 * an optimizer that has just left its warm-up, so what Select returns there depends on the models
 * alone.
 */
#include "afd/model/optimizer/optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "afd/model/ewma/ewma.h"

namespace qx::afd::optimizer {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A model whose coverage and square error the test sets; it counts its updates.
class Fixed final : public model::Model {
 public:
  Fixed(double coverage, double error) : coverage_(coverage), error_(error) {}
  double Coverage() const override { return coverage_; }
  double Mean() const override { return 0; }
  interval::Interval PredictionInterval() const override { return {}; }
  double SquareError() const override { return error_; }
  void Update(double) override { ++updates; }
  std::string String() const override { return "fixed"; }
  // Public so that a test can read the count through the raw pointers that Over hands out.
  int updates = 0;

 private:
  double coverage_, error_;
};

struct Spec {
  double coverage, error;
};

// An optimizer over fixed models, past its warm-up; `*out` points at the models.
Optimizer Over(const std::vector<Spec>& specs, std::vector<Fixed*>* out = nullptr) {
  std::vector<std::unique_ptr<model::Model>> models;
  for (const Spec& s : specs) {
    auto m = std::make_unique<Fixed>(s.coverage, s.error);
    // Taken before the move, which empties m. The pointer stays good while the optimizer lives,
    // because moving a unique_ptr or its vector leaves the model where it is.
    if (out) out->push_back(m.get());
    models.push_back(std::move(m));
  }
  Optimizer o(0.8, std::move(models));
  // 31 is the smallest count that passes the warm-up, since Select still refuses at exactly 30.
  for (int i = 0; i < 31; ++i) o.Update(0);
  return o;
}

TEST(Optimizer, WarmsUpForThirtyUpdatesWhateverTheModels) {
  std::vector<std::unique_ptr<model::Model>> models;
  models.push_back(std::make_unique<Fixed>(1, 1));
  Optimizer o(0.8, std::move(models));
  for (int i = 0; i < 30; ++i) {
    // Asked before each update, so the loop covers the counts 0 to 29; the call after it covers
    // 30.
    auto r = o.Select();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrWarmingUp());
    o.Update(0);
  }
  auto r = o.Select();  // 30 updates: still warming up
  EXPECT_EQ(r.error().message(), "optimizer: warming up");
  o.Update(0);
  ASSERT_TRUE(o.Select().ok());  // on the 31st update the candidates are judged
  EXPECT_EQ(o.Observed(), 31);
}

TEST(Optimizer, UpdatesEveryModelAndCountsAlsoWhenEmpty) {
  std::vector<Fixed*> fixed;
  Optimizer o = Over({{1, 1}, {1, 2}}, &fixed);
  EXPECT_EQ(fixed[0]->updates, 31);
  EXPECT_EQ(fixed[1]->updates, 31);

  Optimizer empty = Over({});
  EXPECT_EQ(empty.Observed(), 31);
  // The warm-up is tested first, so an empty optimizer gives this error only once 30 updates have
  // passed.
  EXPECT_EQ(empty.Select().error().message(), "optimizer: all models unsuitable");
}

TEST(Optimizer, SelectionRules) {
  struct Case {
    const char* what;
    std::vector<Spec> models;
    int chosen;  // index, or -1 for "all models unsuitable"
  };
  // In the tie, index 0 is dropped for its coverage of 0.7 and index 1 wins over its equal. In the
  // last case 3 > NaN is false, so 3 stays the best until 2 beats it.
  const Case cases[] = {
      {"coverage must be strictly above the threshold", {{0.8, 1}}, -1},
      {"a coverage that is not a number never qualifies", {{kNaN, 1}}, -1},
      {"smallest square error among candidates", {{0.9, 5}, {0.95, 3}, {0.85, 4}}, 1},
      {"a better error without coverage does not count", {{0.9, 5}, {0.5, 1}}, 0},
      {"equal errors: the earliest wins", {{0.7, 1}, {0.9, 2}, {0.99, 2}}, 1},
      {"a NaN error first is never replaced", {{0.9, kNaN}, {0.9, 1}}, 0},
      {"a NaN error later never replaces", {{0.9, 3}, {0.9, kNaN}, {0.9, 2}}, 2},
  };
  for (const Case& c : cases) {
    std::vector<Fixed*> fixed;
    Optimizer o = Over(c.models, &fixed);
    auto r = o.Select();
    if (c.chosen < 0) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), ErrAllUnsuitable()) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what;
      // Compares addresses, so the very model at that index must come back, not one with equal
      // numbers.
      EXPECT_EQ(*r, fixed[static_cast<size_t>(c.chosen)]) << c.what;
    }
  }
}

// With a constant series a smoothing model becomes selectable only once its coverage, growing
// from 0, passes the threshold.
TEST(Optimizer, FirstSelectableObservation) {
  struct Case {
    double alpha, threshold;
    int64_t first;
  };
  for (const Case& c :
       {Case{0.0244140625, 0.8, 68}, Case{0.01, 0.8, 163}, Case{0.00095367431640625, 0.85, 1991}}) {
    std::vector<std::unique_ptr<model::Model>> models;
    models.push_back(std::make_unique<ewma::Model>(
        ewma::Params{.alpha = c.alpha, .beta = 0, .error_decay = 0.037, .multiplier = 2.1}));
    Optimizer o(c.threshold, std::move(models));
    while (!o.Select().ok() && o.Observed() < 5000) o.Update(42);
    // Each count is well past the 30 of the warm-up, so coverage alone decides: 66 values inside
    // the interval after the first two give 68.
    EXPECT_EQ(o.Observed(), c.first) << c.alpha;
  }
}

}  // namespace
}  // namespace qx::afd::optimizer
