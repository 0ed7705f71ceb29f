// The balancer round machine, step by step against its table.
#include "agents/qx-docpulse/config-server/balancer.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace qx::configserver {
namespace {

using P = std::map<std::string, double>;

// Step i of a case is polled at kT0 + i, so consecutive polls are one second apart and every
// expected length in the table is a difference of step indexes.
constexpr uint32_t kT0 = 1700000000;
constexpr const char* kRunning = "mongo.balancer.running";
constexpr const char* kCurrent = "mongo.balancer.current_round.time_s";
constexpr const char* kPrevious = "mongo.balancer.previous_round.time_s";

// One poll: the balancer reply fed in, then what must come out. The trailing members have
// defaults, so a row that expects no event can stop after its points.
struct Step {
  bool in_round;
  int64_t rounds;
  P points;                   // the step's sample
  std::string event = "";     // the round event it raises, if any
  bool reset_before = false;  // a new replica-set state arrives before this poll
};

// Steps of one case share a tracker, so a row's expected values depend on all the rows before it.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

// Flattens a sample to name and value so it can be compared with a table row. A sample whose
// Points is null gives an empty map, the same as one with no points.
P Points(const telemetry::Sample& s) {
  P out;
  if (s.Points) {
    for (const auto& [name, p] : *s.Points) {
      EXPECT_EQ(p.Type, 'g') << name;
      out[name] = p.Value;
    }
  }
  return out;
}

TEST(BalancerRounds, Table) {
  // In the first case round 4 is first seen at step 1 and the number changes at step 4, so its
  // length is 4 - 1 = 3. Round 5 runs from step 4 to step 6, which gives 2. The poll that starts a
  // round has no current-length point, and the previous length is repeated on later polls, idle
  // ones included. In the last case the reset comes before step 2, so round 3 is timed again from
  // there and shows 1 at step 3.
  const Case cases[] = {
      {"rounds 4, 4, 4, 5 from idle",
       {{false, 3, {}},
        {true, 4, {{kRunning, 1}}},
        {true, 4, {{kRunning, 1}, {kCurrent, 1}}},
        {true, 4, {{kRunning, 1}, {kCurrent, 2}}},
        {true, 5, {{kRunning, 1}, {kPrevious, 3}}, "Balancer round 4 finished after 3 seconds"},
        {true, 5, {{kRunning, 1}, {kCurrent, 1}, {kPrevious, 3}}},
        {false, 5, {{kPrevious, 2}}, "Balancer round 5 finished after 2 seconds"},
        {false, 5, {{kPrevious, 2}}}}},
      {"a round seen right after start is timed from that poll",
       {{true, 7, {{kRunning, 1}}},
        {true, 7, {{kRunning, 1}, {kCurrent, 1}}},
        {false, 7, {{kPrevious, 2}}, "Balancer round 7 finished after 2 seconds"}}},
      {"idle stays idle without points", {{false, 0, {}}, {false, 0, {}}}},
      {"a round numbered 0 ends without an event when the number changes",
       {{true, 0, {{kRunning, 1}}},
        {true, 1, {{kRunning, 1}}},
        {true, 1, {{kRunning, 1}, {kCurrent, 1}}},
        {false, 1, {{kPrevious, 2}}, "Balancer round 1 finished after 2 seconds"}}},
      {"a new state forgets the round being timed and the previous length",
       {{true, 2, {{kRunning, 1}}},
        {true, 3, {{kRunning, 1}, {kPrevious, 1}}, "Balancer round 2 finished after 1 seconds"},
        {true, 3, {{kRunning, 1}}, "", true},
        {true, 3, {{kRunning, 1}, {kCurrent, 1}}}}},
  };
  for (const auto& c : cases) {
    // The test sends and receives on one thread, so the channels must buffer what advance() sends
    // until it is drained below. A new tracker for each case keeps rounds from leaking between
    // cases.
    runtime::Chan<telemetry::Sample> samples(64);
    runtime::Chan<apiclient::Event> events(64);
    balancerTracker tracker(samples, events, {.host_id = 5});
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      // The reset has to come before advance(), because this same poll must already show the
      // forgotten state.
      if (st.reset_before) tracker.reset();
      const ts::Ts t(static_cast<uint32_t>(kT0 + i));
      tracker.advance(t, {1, "full", st.in_round, st.rounds});
      auto s = samples.TryRecv();
      // Every poll must yield a sample, even an idle one without points. This is an ASSERT because
      // the sample is dereferenced next.
      ASSERT_TRUE(s.has_value()) << c.name << " step " << i;
      // Whole maps are compared, so an unexpected extra point fails as well as a missing one.
      EXPECT_EQ(Points(*s), st.points) << c.name << " step " << i;
      EXPECT_EQ(s->Timestamp, t);
      EXPECT_EQ(s->Host, 5u);
      auto ev = events.TryRecv();
      // A missing event is read as an empty message, so rows that name no event also check that
      // none was raised.
      EXPECT_EQ(ev ? ev->Message : "", st.event) << c.name << " step " << i;
      if (ev) {
        EXPECT_EQ(ev->Type, "Balancer Round Complete");
        EXPECT_EQ(ev->Metric, kRunning);
        EXPECT_EQ(ev->Level, "info");
        EXPECT_EQ(ev->Start, t.seconds());
        EXPECT_EQ(ev->Host, 5u);
        EXPECT_EQ(ev->UUID.size(), 32u);
      }
    }
  }
}

// The polls are 12 seconds apart here, 112 - 100, so the duration must come from the timestamps
// and not from the number of polls.
TEST(BalancerRounds, EventDurationIsThePreviousRoundLength) {
  runtime::Chan<telemetry::Sample> samples(8);
  runtime::Chan<apiclient::Event> events(8);
  balancerTracker tracker(samples, events, {.host_id = 1});
  tracker.advance(ts::Ts(100), {1, "", true, 9});
  tracker.advance(ts::Ts(112), {1, "", false, 9});
  auto ev = events.TryRecv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Duration, 12);
  EXPECT_EQ(tracker.state(), balancerTracker::kIdle);
}

// The flag runs opposite to the wording: true gives "disabled" and false gives "enabled".
TEST(BalancerConfigEvent, Message) {
  runtime::Chan<apiclient::Event> events(2);
  sendBalancerConfigChangedEvent(events, true, 3, ts::Ts(1700000005).Time());
  sendBalancerConfigChangedEvent(events, false, 3, ts::Ts(1700000006).Time());
  // The initializers run from left to right, so a takes the event sent first.
  auto a = events.TryRecv(), b = events.TryRecv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Message, "Balancer config changed to disabled");
  EXPECT_EQ(b->Message, "Balancer config changed to enabled");
  EXPECT_EQ(a->Type, "Balancer Config Change");
  EXPECT_EQ(a->Metric, "mongo.balancer.enabled");
  EXPECT_EQ(a->Start, 1700000005u);
}

}  // namespace
}  // namespace qx::configserver
