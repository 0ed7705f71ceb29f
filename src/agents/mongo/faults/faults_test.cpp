#include "agents/mongo/faults/faults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "agents/mongo/faults/pairing.h"
#include "core/runtime/task.h"
#include "support/captured_log.h"
#include "support/wait_until.h"

namespace qx::faults {
namespace {

using apiclient::Event;
using telemetry::Sample;
using telemetry::Specimen;
using namespace std::chrono_literals;

constexpr char kOps[] = "mongo.status.opcounters.total";
constexpr char kInflight[] = "mongo.status.inflight_ops.total";
constexpr char kPool[] = "mongo.connpool.totals.inuse";
constexpr char kCount[] = "mongo.status.pellucor_faults";
constexpr uint64_t kHost = 77;

struct P {
  const char* name;
  double value;
};

Sample Make(uint32_t second, std::initializer_list<P> points) {
  Sample s{kHost, ts::Ts(second), nullptr};
  for (const P& p : points) s.Set({p.name, p.value, 'g'});
  return s;
}

// ---- pairing ----

TEST(Pairing, ObservationsFromSamplesOfTheSameSecond) {
  struct Step {
    Sample sample;
    std::optional<Observation> want;
  };
  Sample unnamed = Make(20, {{kOps, 400}});
  (*unnamed.Points)[kInflight] = Specimen{"", 5, 'g'};  // held, but without its name
  const Step steps[] = {
      {Make(10, {{kInflight, 5}, {kOps, 100}}), Observation{10, 0, 5}},  // the first: rate 0
      {Make(11, {{kInflight, 6}, {kOps, 150}}), Observation{11, 50, 6}},
      {Make(13, {{kInflight, 7}, {kOps, 250}}), Observation{13, 50, 7}},  // over two seconds
      {Make(14, {{kOps, 40}}), std::nullopt},                             // a restart: lower
      {Make(14, {{kPool, 99}}), std::nullopt},                            // another metric
      {Make(14, {{kInflight, 8}}), Observation{14, 0, 8}},  // the later sample completes it
      {Make(15, {{kInflight, 9}, {kOps, 70}}), Observation{15, 30, 9}},  // from the lower value
      {Make(16, {{kInflight, 1}}), std::nullopt},
      {Make(17, {{kOps, 100}}), std::nullopt},               // different seconds never pair
      {Make(17, {{kInflight, 2}}), Observation{17, 15, 2}},  // a newer half replaced the older
      {Make(18, {{kOps, 110}}), std::nullopt},
      {Make(18, {{kOps, 130}, {kInflight, 3}}), Observation{18, 30, 3}},
      {Make(12, {{kInflight, 4}, {kOps, 200}}), Observation{12, 0, 4}},  // time went back
      {Make(19, {{kInflight, 4}, {kOps, 270}}), Observation{19, 10, 4}},
      {unnamed, std::nullopt},
      {Make(20, {}), std::nullopt},
      {Sample{kHost, ts::Ts(20), nullptr}, std::nullopt},
      {Make(0, {{kInflight, 4}, {kOps, 300}}), std::nullopt},  // second 0 never completes
  };
  Pairing pairing(kOps);
  int i = 0;
  for (const Step& s : steps) {
    auto got = pairing.Add(s.sample, kInflight);
    ASSERT_EQ(got.has_value(), s.want.has_value()) << "step " << i;
    if (got) {
      EXPECT_EQ(got->time, s.want->time) << "step " << i;
      EXPECT_EQ(got->throughput, s.want->throughput) << "step " << i;
      EXPECT_EQ(got->concurrency, s.want->concurrency) << "step " << i;
    }
    ++i;
  }
}

// ---- the stage ----

struct Options {
  bool pileup = false;
  bool send_faults = true;
  int32_t uptime = 100;
  size_t tracker_slots = 5;
};

// The stage on its own task, fed and drained one sample at a time.
class Stage {
 public:
  explicit Stage(Options o = {}) : tracker(o.tracker_slots) {
    uptime = o.uptime;
    StageConfig c{in,  out, events, tracker, kOps, {kInflight, kPool}, kCount, "MongoDB Server",
                  done};
    c.disable_pileup_detector = !o.pileup;
    c.send_faults = o.send_faults;
    c.clock = &clock;
    c.uptime = [this] { return uptime.load(); };
    task = runtime::Thread("detectFaults", [c] { DetectFaults(c); });
  }
  ~Stage() {
    in.Close();
    task.Join();
  }

  // Feeds one sample and returns it as it left the stage.
  Sample Pass(Sample s) {
    EXPECT_TRUE(in.Send(std::move(s)));
    auto o = testsupport::RecvWithin(out, "the sample out of the stage");
    EXPECT_TRUE(o.has_value());
    return o ? *o : Sample{};
  }

  runtime::ManualClock clock;
  runtime::Chan<Sample> in{400}, out{400};
  runtime::Chan<Event> events{40};
  runtime::Chan<Event> tracker;
  runtime::Chan<runtime::Unit> done{0};
  std::atomic<int32_t> uptime{0};
  runtime::Thread task;
};

TEST(Stage, WithoutAConcurrencyMetricEverySamplePassesUnchanged) {
  testsupport::CapturedLog log;
  Stage st;
  for (uint32_t t = 1; t <= 120; ++t) {
    Sample s = Make(t, {{kOps, t * 10.0}, {"mongo.status.connections.current", 3}});
    auto points = s.Points;
    Sample o = st.Pass(s);
    EXPECT_EQ(o.Points, points);  // the same map, untouched
    EXPECT_EQ(o.Size(), 2u);
    EXPECT_EQ(o.Timestamp, ts::Ts(t));
  }
  Sample empty = st.Pass(Sample{kHost, ts::Ts(121), nullptr});
  EXPECT_EQ(empty.Points, nullptr);
  EXPECT_EQ(st.events.Len() + st.tracker.Len(), 0u);
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find("DetectFaults"), std::string::npos) << l;
}

TEST(Stage, CompletionClosesWhenTheInputIsClosedAndDrained) {
  runtime::Chan<Sample> in(10), out(10);
  runtime::Chan<runtime::Unit> done(0);
  for (uint32_t t = 1; t <= 3; ++t) ASSERT_TRUE(in.Send(Make(t, {{kOps, 1}})));
  in.Close();
  StageConfig c{in, out, {}, {}, kOps, {kInflight}, kCount, "MongoDB Server", done};
  c.clock = &runtime::RealClock();
  c.uptime = [] { return 100; };
  DetectFaults(c);
  EXPECT_TRUE(done.Closed());
  EXPECT_EQ(out.Len(), 3u);
}

TEST(Stage, CompletionClosesWhenTheOutputIsGone) {
  runtime::Chan<Sample> in(10), out(10);
  runtime::Chan<runtime::Unit> done(0);
  ASSERT_TRUE(in.Send(Make(1, {{kOps, 1}})));
  out.Close();
  StageConfig c{in, out, {}, {}, kOps, {kInflight}, kCount, "MongoDB Server", done};
  c.clock = &runtime::RealClock();
  c.uptime = [] { return 100; };
  DetectFaults(c);
  EXPECT_TRUE(done.Closed());
}

// What the stage reads of the process is the caller's to give: a stage given no clock or no
// uptime is a wiring mistake, refused before it reads a sample, and its completion still closes.
TEST(Stage, AMissingClockOrUptimeIsRefused) {
  runtime::ManualClock clock;
  const struct {
    bool clock, uptime;
    const char* panic;
  } cases[] = {
      {false, true, "faults::StageConfig: no clock given"},
      {true, false, "faults::StageConfig: no uptime given"},
  };
  for (const auto& tc : cases) {
    runtime::Chan<Sample> in(1), out(1);
    runtime::Chan<runtime::Unit> done(0);
    in.Close();
    StageConfig c{in, out, {}, {}, kOps, {kInflight}, kCount, "MongoDB Server", done};
    if (tc.clock) c.clock = &clock;
    if (tc.uptime) c.uptime = [] { return 100; };
    try {
      DetectFaults(c);
      ADD_FAILURE() << "taken without: " << tc.panic;
    } catch (const runtime::PanicError& e) {
      EXPECT_STREQ(e.what(), tc.panic);
    }
    EXPECT_TRUE(done.Closed()) << tc.panic;
  }
}

// A router's pool metric qualifies only from 30 s of uptime; the samples before pass through
// unobserved, so the pile-up detector counts only from the choice.
TEST(Stage, RouterMetricIsChosenAfterThirtySeconds) {
  testsupport::CapturedLog log;
  Stage st({.pileup = true, .uptime = 29});
  uint32_t t = 1;
  for (; t <= 40; ++t) st.Pass(Make(t, {{kPool, 150}, {kOps, t * 100.0}}));
  EXPECT_FALSE(log.Has("[INFO] DetectFaults: using mongo.connpool.totals.inuse for concurrency"));
  st.uptime = 30;
  for (int i = 1; i <= 59; ++i, ++t) st.Pass(Make(t, {{kPool, 150}, {kOps, t * 100.0}}));
  EXPECT_TRUE(log.Has("[INFO] DetectFaults: using mongo.connpool.totals.inuse for concurrency"));
  EXPECT_EQ(st.tracker.Len(), 0u);
  st.Pass(Make(t, {{kPool, 150}, {kOps, t * 100.0}}));  // the 60th observation
  EXPECT_EQ(st.tracker.Len(), 1u);
  EXPECT_TRUE(log.Has("[INFO] fault in progress"));
}

TEST(Stage, ChoiceByUptimeWhenBothMetricsArePresent) {
  struct Case {
    int32_t uptime;
    const char* chosen;
  };
  for (const Case& c :
       {Case{0, kInflight}, Case{29, kInflight}, Case{30, kPool}, Case{1000, kPool}}) {
    testsupport::CapturedLog log;
    {
      Stage st({.uptime = c.uptime});
      st.Pass(Make(1, {{kInflight, 1}, {kPool, 2}}));
      st.uptime = 1000;  // the choice is made once, for good
      st.Pass(Make(2, {{kInflight, 1}, {kPool, 2}}));
    }
    EXPECT_TRUE(log.Has(std::string("[INFO] DetectFaults: using ") + c.chosen + " for concurrency"))
        << c.uptime;
    int lines = 0;
    for (const auto& l : log.Lines()) lines += l.find("DetectFaults: using") != std::string::npos;
    EXPECT_EQ(lines, 1) << c.uptime;
  }
}

// Feeds a steady server: the counter grows by 1000 or 1010 a second, 50 or 52 operations in
// flight. Returns the counter.
double Steady(Stage& st, uint32_t& t, double ops, int seconds) {
  for (int i = 0; i < seconds; ++i, ++t) {
    ops += t % 2 ? 1010 : 1000;
    Sample o = st.Pass(Make(t, {{kOps, ops}, {kInflight, t % 2 ? 52.0 : 50.0}}));
    EXPECT_EQ(o.Find(kCount), nullptr) << t;
  }
  return ops;
}

void ExpectCompleted(const Event& e, uint32_t start, const std::string& category) {
  EXPECT_EQ(e.Start, start);
  EXPECT_EQ(e.Host, kHost);
  EXPECT_EQ(e.Type, "MongoDB Server Stall");
  EXPECT_EQ(e.Category, category);
  EXPECT_EQ(e.Metric, kOps);
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Group, "");
  EXPECT_EQ(e.Digest, 0u);
  EXPECT_EQ(e.UUID.size(), 32u);
  EXPECT_EQ(e.Message, "MongoDB Server Stall - Duration " + gofmt::FormatFloat(e.Duration, 'f', 2) +
                           "s, Severity " + gofmt::FormatFloat(e.Score, 'f', 2));
}

int Count(const testsupport::CapturedLog& log, const std::string& line) {
  const auto lines = log.Lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// The counter stops for 12 seconds while the operations in flight climb: one event to the
// tracker at the first faulty second, one to the cloud, with the number of faulty seconds,
// at the first second that is not faulty, and the count point in that second's sample.
TEST(Stage, StallGivesOneTrackerEventAtItsStartAndOneCloudEventAtItsEnd) {
  testsupport::CapturedLog log;
  Stage st;
  uint32_t t = 1;
  double ops = Steady(st, t, 0, 400);
  const uint32_t start = t;
  double inflight = 500;
  int faulty = 0;
  std::optional<uint32_t> counted;
  for (int i = 0; i < 12; ++i, ++t, inflight *= 1.5) {
    Sample o = st.Pass(Make(t, {{kOps, ops}, {kInflight, inflight}}));
    const int now = Count(log, "[INFO] fault in progress");
    if (now > faulty) {
      faulty = now;
      EXPECT_FALSE(counted) << "a second fault";
      EXPECT_EQ(o.Find(kCount), nullptr);
      EXPECT_EQ(st.events.Len(), 0u);
    } else if (faulty > 0 && !counted) {
      ASSERT_NE(o.Find(kCount), nullptr) << "second " << i + 1 << " of the stall";
      EXPECT_EQ(*o.Find(kCount), (Specimen{kCount, 1, 'c'}));
      counted = t;
    } else {
      EXPECT_EQ(o.Find(kCount), nullptr);
    }
    ASSERT_EQ(st.tracker.Len(), 1u) << "second " << i + 1 << " of the stall";
  }
  ASSERT_TRUE(counted);
  EXPECT_GE(faulty, 2);

  auto began = st.tracker.TryRecv();
  ASSERT_TRUE(began);
  ExpectCompleted(*began, start, "stall");
  EXPECT_EQ(began->Duration, 1);
  ASSERT_EQ(st.events.Len(), 1u);
  auto ended = st.events.TryRecv();
  ExpectCompleted(*ended, start, "stall");
  EXPECT_EQ(ended->UUID, began->UUID);
  EXPECT_EQ(ended->Duration, faulty);
  EXPECT_EQ(ended->Score, began->Score);  // the first second deviates most
  EXPECT_GT(ended->Score, 6);

  Steady(st, t, ops + 1000, 5);
  EXPECT_EQ(st.tracker.Len() + st.events.Len(), 0u);
}

// A fault of 12 observations: concurrency of 150 from the 60th to the 71st. Pile-ups are
// reported under the same event type; the detector is the category.
TEST(Stage, TwelveSecondFaultWithAndWithoutSendFaults) {
  for (bool send : {true, false}) {
    Stage st({.pileup = true, .send_faults = send});
    uint32_t t = 1;
    for (int i = 1; i <= 59; ++i, ++t) st.Pass(Make(t, {{kOps, t * 100.0}, {kInflight, 150}}));
    const uint32_t start = t;
    for (int i = 0; i < 12; ++i, ++t) st.Pass(Make(t, {{kOps, t * 100.0}, {kInflight, 150}}));
    // The halves of the ending observation come in two samples; the later one is counted.
    Sample first = st.Pass(Make(t, {{kOps, t * 100.0}}));
    EXPECT_EQ(first.Find(kCount), nullptr);
    Sample second = st.Pass(Make(t, {{kInflight, 20}, {"mongo.repl.lag", 0}}));
    ASSERT_NE(second.Find(kCount), nullptr) << send;
    EXPECT_EQ(second.Find(kCount)->Value, 1);
    EXPECT_EQ(second.Find(kCount)->Type, 'c');

    ASSERT_EQ(st.tracker.Len(), 1u);
    auto began = st.tracker.TryRecv();
    ExpectCompleted(*began, start, "pile-up");
    EXPECT_EQ(began->Message, "MongoDB Server Stall - Duration 1.00s, Severity 15.00");
    if (!send) {
      EXPECT_EQ(st.events.Len(), 0u);
      continue;
    }
    ASSERT_EQ(st.events.Len(), 1u);
    auto ended = st.events.TryRecv();
    ExpectCompleted(*ended, start, "pile-up");
    EXPECT_EQ(ended->Duration, 12);
    EXPECT_EQ(ended->Message, "MongoDB Server Stall - Duration 12.00s, Severity 15.00");
  }
}

// A tracker queue that stays full costs the new fault after half a second, not the sample.
TEST(Stage, FullTrackerQueueHoldsTheSampleOnlyForTheBudget) {
  testsupport::CapturedLog log;
  Stage st({.pileup = true, .tracker_slots = 1});
  ASSERT_TRUE(st.tracker.TrySend(Event{}));
  uint32_t t = 1;
  for (int i = 1; i <= 59; ++i, ++t) st.Pass(Make(t, {{kOps, t * 100.0}, {kInflight, 150}}));
  ASSERT_TRUE(st.in.Send(Make(t, {{kOps, t * 100.0}, {kInflight, 150}})));
  ASSERT_TRUE(testsupport::PendingWithin(st.clock, 1, "the wait for room in the tracker queue"));
  st.clock.Advance(499ms);
  EXPECT_EQ(st.out.Len(), 0u);
  st.clock.Advance(1ms);
  auto o = testsupport::RecvWithin(st.out, "the sample held for the budget");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Timestamp, ts::Ts(t));
  bool logged = false;
  for (const auto& l : log.Lines()) {
    logged |= l.rfind("[WARN] unable to send fault event ", 0) == 0 &&
              l.find(" to tracker") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace qx::faults
