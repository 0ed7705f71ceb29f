/*
 * Exercises the verdict flags, the chain and the filters beside it with events whose fields each
 * test sets. Filters without changing state share one table of cases; the probability and limit
 * filters, whose answers depend on earlier calls, get fixtures and run through sequences of
 * sightings. Time is passed in as Unix seconds and the random source is replaced by a fixed
 * number, so each outcome can be worked out by hand. Within those sequences the order of calls
 * matters, as each one changes budgets or sketches that the next one reads.
 */
#include "agents/queryagent/filter/filter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/queries/test_event.h"
#include "agents/queryagent/filter/drop_pellucor_queries/drop_pellucor_queries.h"
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "core/ident/ident.h"
#include "core/randsource/randsource.h"

namespace qx::filter {
namespace {

using TestEvent = queries::testing::Event;
using R = Result;

runtime::Time At(int64_t unix_seconds) { return runtime::Time(std::chrono::seconds(unix_seconds)); }

// A random source that answers what the test put in.
struct Fixed final : randsource::Source {
  explicit Fixed(double v) : v(v) {}
  double Float64() override { return v; }
  double v;
};

// Installs a fixed random source for the life of the object and then puts back what SetForTesting
// handed over, so one test's number does not reach the next.
class FixedRandom {
 public:
  explicit FixedRandom(double v) : src_(std::make_shared<Fixed>(v)) {
    old_ = randsource::SetForTesting(src_);
  }
  ~FixedRandom() { randsource::SetForTesting(old_); }
  // The installed source is this same object, so the new value counts from the next draw without a
  // second install.
  void Set(double v) { src_->v = v; }

 private:
  std::shared_ptr<Fixed> src_;
  std::shared_ptr<randsource::Source> old_;
};

TEST(Result, TextForms) {
  const struct {
    uint8_t bits;
    const char* want;
  } cases[] = {
      {0x00, "[PASSTHROUGH]"},
      {0x06, "[SAMPLE|IMPORTANT]"},
      {0x25, "[DROP|IMPORTANT]"},  // UNIMPORTANT is masked by IMPORTANT
      {0x12, "[SAMPLE|RATELIMITED]"},
      {0x08, "[]"},  // AUDIT without IMPORTANT
      {0x20, "[UNIMPORTANT]"},
      {0x0c, "[IMPORTANT|AUDIT]"},
      {0x3f, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {0x21, "[DROP|UNIMPORTANT]"},
      {0xc0, "[]"},  // bits without a member
  };
  // The cast makes a failure print a number; a uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_EQ(R(c.bits).String(), c.want) << int(c.bits);
}

TEST(Result, Predicates) {
  EXPECT_TRUE(R(0x20).Unimportant());
  EXPECT_FALSE(R(0x24).Unimportant());
  EXPECT_TRUE(R(0x0c).Audit());
  EXPECT_FALSE(R(0x08).Audit());
  EXPECT_TRUE(R(0x10).RateLimited());
  // 0x06 loses SAMPLE (0x02), which leaves 0x04, then gains RATELIMITED (0x10): 0x14.
  EXPECT_EQ(R(0x06).Without(R::SAMPLE).With(R::RATELIMITED), R(0x14));
}

// Records the verdict it was handed and adds its flag.
struct Recorder final : Filter {
  Recorder(uint8_t add, std::vector<uint8_t>* seen) : add(add), seen(seen) {}
  Result Check(runtime::Time, filter::Event&, Result r) override {
    // Stored before the flag is added, so seen shows what the earlier filters passed on.
    seen->push_back(r.bits());
    return r.With(add);
  }
  uint8_t add;
  std::vector<uint8_t>* seen;
};
// The default time serves the filters that ignore now.
Result Check(Filter& f, TestEvent& e, Result r, runtime::Time now = At(1700000000)) {
  return f.Check(now, e, r);
}

TEST(FilterChain, LeavesOutDummiesAndStopsAtTheFirstDrop) {
  std::vector<uint8_t> seen;
  std::vector<std::unique_ptr<Filter>> fs;
  fs.push_back(std::make_unique<Recorder>(R::SAMPLE, &seen));
  fs.push_back(std::make_unique<DummyFilter>());
  fs.push_back(nullptr);
  fs.push_back(std::make_unique<Recorder>(R::DROP, &seen));
  fs.push_back(std::make_unique<Recorder>(R::IMPORTANT, &seen));
  FilterChain chain = NewFilterChain(std::move(fs));
  // Five entries less the dummy and the null leave the three recorders.
  ASSERT_EQ(chain.filters.size(), 3u);
  TestEvent e;
  EXPECT_EQ(chain.Check(At(0), e), R(R::SAMPLE | R::DROP));
  // The first recorder gets the empty verdict; the second gets SAMPLE and adds DROP.
  EXPECT_EQ(seen, (std::vector<uint8_t>{0, R::SAMPLE}));  // the third never ran

  FilterChain empty = NewFilterChain({});
  EXPECT_EQ(empty.Check(At(0), e), R(0));
}

// One set of filter objects can serve the whole table because none of them changes during Check:
// an outcome rests on the event and the incoming verdict alone.
TEST(Filters, StatelessRules) {
  const uint64_t malformed = ident::MalformedQueryID();
  eligible::EligibleFilter eligible;
  long_running::LongRunningFilter long_running(1.0);
  query_error::ErrorFilter errors;
  drop_unsampled::DropUnsampledFilter unsampled;
  drop_pellucor_queries::DropPellucorQueriesFilter own;
  const struct {
    const char* name;
    Filter* f;
    std::function<void(TestEvent&)> set;
    // The whole flag set is compared, so a filter that loses an incoming flag fails its case too.
    uint8_t in, want;
  } cases[] = {
      {"fetch is not eligible", &eligible, [](TestEvent& e) { e.action = "fetch"; }, 0, R::DROP},
      {"a cursor operation is not", &eligible,
       [](TestEvent& e) {
         e.cursor = true;
         e.text = "x";
       },
       R::SAMPLE, R::SAMPLE | R::DROP},
      {"execute is", &eligible,
       [](TestEvent& e) {
         e.action = "execute";
         // Text is filled in because an empty one would add UNIMPORTANT to the expected 0.
         e.text = "x";
       },
       0, 0},
      {"an empty text is unimportant", &eligible, [](TestEvent&) {}, 0, R::UNIMPORTANT},
      {"the agent's explain is dropped", &eligible,
       [](TestEvent& e) {
         // The text stays empty, so UNIMPORTANT is added before the loop reaches the second tag
         // and adds DROP.
         e.tags = {{"app", "x"}, {"qxopts", "sampleexplain"}};
       },
       0, R::UNIMPORTANT | R::DROP},
      {"another qxopts value stays", &eligible,
       [](TestEvent& e) {
         e.text = "t";
         e.tags = {{"qxopts", "other"}};
       },
       0, 0},
      {"2 s is long", &long_running, [](TestEvent& e) { e.duration = 2'000'000'000; },
       R::UNIMPORTANT, R::UNIMPORTANT | R::SAMPLE | R::IMPORTANT},
      {"exactly the threshold is not", &long_running,
       [](TestEvent& e) { e.duration = 1'000'000'000; }, 0, 0},
      {"1 s and 1 ns is", &long_running, [](TestEvent& e) { e.duration = 1'000'000'001; }, 0,
       R::SAMPLE | R::IMPORTANT},
      {"0 ns measured nothing", &long_running, [](TestEvent& e) { e.duration = 0; }, 0,
       R::UNIMPORTANT},
      {"1000 ns measured nothing", &long_running, [](TestEvent& e) { e.duration = 1000; }, 0,
       R::UNIMPORTANT},
      {"1001 ns is a real duration", &long_running, [](TestEvent& e) { e.duration = 1001; }, 0, 0},
      {"an error is important", &errors, [](TestEvent& e) { e.error = "E11000"; }, 0,
       R::SAMPLE | R::IMPORTANT},
      {"a warning is important", &errors, [](TestEvent& e) { e.warnings = 1; }, 0,
       R::SAMPLE | R::IMPORTANT},
      {"a malformed query without text is dropped", &errors,
       [malformed](TestEvent& e) { e.id = malformed; }, 0, R::DROP},
      {"a malformed query with text is important", &errors,
       [malformed](TestEvent& e) {
         e.id = malformed;
         e.text = "{";
       },
       0, R::SAMPLE | R::IMPORTANT},
      {"a plain query passes", &errors, [](TestEvent& e) { e.text = "x"; }, R::UNIMPORTANT,
       R::UNIMPORTANT},
      {"unsampled is dropped", &unsampled, [](TestEvent&) {}, R::IMPORTANT, R::IMPORTANT | R::DROP},
      {"sampled stays", &unsampled, [](TestEvent&) {}, R::SAMPLE, R::SAMPLE},
      {"own explain text is dropped even when important", &own,
       [](TestEvent& e) { e.text = "db.c.find({$comment:'sampleexplain'})"; },
       R::SAMPLE | R::IMPORTANT, R::SAMPLE | R::IMPORTANT | R::DROP},
      {"other text stays", &own, [](TestEvent& e) { e.text = "db.c.find()"; }, R::SAMPLE,
       R::SAMPLE},
  };
  for (const auto& c : cases) {
    // A fresh event for each case keeps the fields set by one out of the next.
    TestEvent e;
    c.set(e);
    EXPECT_EQ(Check(*c.f, e, R(c.in)), R(c.want)) << c.name;
  }
}

// Each test gets a new filter and sketch, so sightings and the per-second budget start afresh.
class Probability : public ::testing::Test {
 protected:
  Probability() : filter_(360, lastseen32::NewSketch(100).value()) {}
  Result See(uint64_t id, int64_t second, uint8_t in = 0) {
    TestEvent e;
    e.id = id;
    return filter_.Check(At(second), e, R(in));
  }
  FixedRandom random_{0.0};  // chance min(1, e / I) with u = 0: chosen only when e >= I
  probability::ProbabilityFilter filter_;
};

TEST_F(Probability, FirstSightingIsChosenAtMostFivePerSecond) {
  const int64_t t = 1700000000;
  // With u at 0 a query is chosen only after a full interval, so these ids also show that an
  // unseen query reads as at least 360 s old.
  for (uint64_t id = 1; id <= 5; ++id) EXPECT_EQ(See(id, t), R(R::SAMPLE)) << id;
  // Id 6 is just as due, but the five of this second are spent, so its verdict comes back
  // unchanged.
  EXPECT_EQ(See(6, t), R(0));
  EXPECT_EQ(See(7, t + 1), R(R::SAMPLE));  // a new second, a new budget
  // Already seen in this second: never chosen, whatever the chance.
  random_.Set(0.999);
  EXPECT_EQ(See(7, t + 1), R(0));
}

TEST_F(Probability, ImportantEventsTakeFromTheBudgetToo) {
  const int64_t t = 1700000000;
  const uint8_t important = R::SAMPLE | R::IMPORTANT;
  // An event that arrives with SAMPLE set still uses up one of the five when it is chosen, which
  // is why id 9 gets nothing below.
  for (uint64_t id = 1; id <= 5; ++id) EXPECT_EQ(See(id, t, important), R(important));
  EXPECT_EQ(See(9, t), R(0));
}

TEST_F(Probability, ChanceGrowsWithTheTimeSinceTheLastSighting) {
  const int64_t t = 1700000000;
  ASSERT_EQ(See(1, t), R(R::SAMPLE));
  random_.Set(0.5);                  // chosen once e / 360 >= 0.5
  // 179 / 360 is about 0.497, just under the 0.5 needed.
  EXPECT_EQ(See(1, t + 179), R(0));  // 179 s: not chosen, but now the last sighting
  // 180 s after the previous sighting the ratio is exactly 0.5, and the comparison includes
  // equality.
  EXPECT_EQ(See(1, t + 179 + 180), R(R::SAMPLE));
  // The count restarted at the sampled sighting, so 179 s falls short again.
  EXPECT_EQ(See(1, t + 179 + 180 + 179), R(0));
}

TEST_F(Probability, UnimportantWithinTheIntervalLeavesTheSketchAlone) {
  const int64_t t = 1700000000;
  ASSERT_EQ(See(1, t), R(R::SAMPLE));
  random_.Set(0.999);  // would choose almost anything
  // 100 / 360 is about 0.28, well over the 0.001 needed, so it is the early return for UNIMPORTANT
  // that keeps this event from being chosen.
  EXPECT_EQ(See(1, t + 100, R::UNIMPORTANT), R(R::UNIMPORTANT));
  // Its last sighting is still t: at t + 360 the query is due, at once.
  random_.Set(0.0);
  // Had the sighting at t + 100 been recorded, only 260 s would have passed, and 260 / 360 is
  // below the 1 that u = 0 asks for.
  EXPECT_EQ(See(1, t + 360), R(R::SAMPLE));
}

TEST_F(Probability, AClockThatMovedBackLooksLongUnseen) {
  const int64_t t = 1700000000;
  ASSERT_EQ(See(1, t), R(R::SAMPLE));
  // The unsigned difference of -10 is 4294967286 s, far beyond the interval, so the query is due
  // even with u at 0.
  EXPECT_EQ(See(1, t - 10), R(R::SAMPLE));
}

class Limit : public ::testing::Test {
 protected:
  Result See(Filter& f, uint64_t id, int64_t second, uint8_t in) {
    TestEvent e;
    e.id = id;
    return f.Check(At(second), e, R(in));
  }
  static constexpr uint8_t kImportant = R::SAMPLE | R::IMPORTANT;
  // Integer division rounds down to the start of a minute, 1699999980, so kMinute + 59 is its last
  // second and kMinute + 60 opens the next.
  static constexpr int64_t kMinute = 1700000000 / 60 * 60;
};

TEST_F(Limit, ImportantSamplesPerMinuteAndPerQuery) {
  auto f = limit::New(120);
  for (uint64_t id = 1; id <= 120; ++id) {
    // ASSERT ends the test at the first failure, since the checks below need the budget fully
    // spent.
    ASSERT_EQ(See(*f, id, kMinute + 1, kImportant), R(kImportant)) << id;
  }
  // Id 121 has no sample in this minute, so it is the empty budget that refuses it; IMPORTANT
  // stays and SAMPLE gives way to RATELIMITED.
  EXPECT_EQ(See(*f, 121, kMinute + 59, kImportant), R(R::IMPORTANT | R::RATELIMITED));
  // Ordinary samples are not counted.
  EXPECT_EQ(See(*f, 122, kMinute + 59, R::SAMPLE), R(R::SAMPLE));
  // The next minute refills the budget.
  EXPECT_EQ(See(*f, 121, kMinute + 60, kImportant), R(kImportant));
  // Id 1 was last sampled in the minute before, so the stored minute no longer matches and it may
  // be sampled again.
  EXPECT_EQ(See(*f, 1, kMinute + 61, kImportant), R(kImportant));
  // One per query a minute, while budget remains.
  EXPECT_EQ(See(*f, 1, kMinute + 62, kImportant), R(R::IMPORTANT | R::RATELIMITED));
}

TEST_F(Limit, AuditSamplesHaveTheirOwnBudget) {
  auto f = limit::New(2);
  const uint8_t audit = kImportant | R::AUDIT;
  EXPECT_EQ(See(*f, 1, kMinute, kImportant), R(kImportant));
  EXPECT_EQ(See(*f, 2, kMinute, kImportant), R(kImportant));
  // A third id, so the refusal comes from the spent budget of 2 and not from the rule of one per
  // query.
  EXPECT_EQ(See(*f, 3, kMinute, kImportant), R(R::IMPORTANT | R::RATELIMITED));
  // Audits are not one-per-query limited, only counted.
  EXPECT_EQ(See(*f, 1, kMinute, audit), R(audit));
  EXPECT_EQ(See(*f, 1, kMinute, audit), R(audit));
  // The third audit finds its own budget of 2 at zero. The ordinary budget was already empty
  // before the first audit passed, which shows that the two are counted apart.
  EXPECT_EQ(See(*f, 1, kMinute, audit), R(R::IMPORTANT | R::AUDIT | R::RATELIMITED));
}

TEST_F(Limit, NoBudgetIsNoFilter) {
  // The dynamic type is what matters here, because NewFilterChain uses it to leave the filter out.
  EXPECT_NE(dynamic_cast<DummyFilter*>(limit::New(0).get()), nullptr);
  EXPECT_NE(dynamic_cast<DummyFilter*>(limit::New(-3).get()), nullptr);
  EXPECT_NE(dynamic_cast<limit::LimitFilter*>(limit::New(1).get()), nullptr);
}

}  // namespace
}  // namespace qx::filter
