// The status poll's event detector and the restart exit, on hand-made replies and a manual
// clock.
#include "agents/qx-docpulse/status/statuspoll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "agents/qx-docpulse/status/restart.h"
#include "core/runtime/chan.h"
#include "support/captured_log.h"
#include "support/wait_until.h"

namespace qx::docpulse {
namespace {

using namespace std::chrono_literals;
using serverstatus::ServerStatus;

// Without `conns` the Connections member keeps its default, the state in which a reply carries no
// connection counts. Ok is set to 1 so that each reply reads as a successful one.
ServerStatus Reply(int64_t uptime, std::optional<std::pair<int64_t, int64_t>> conns = {}) {
  ServerStatus s;
  s.Uptime = uptime;
  s.Ok = 1;
  if (conns) s.Connections = serverstatus::ConnectionCounts{conns->first, conns->second};
  return s;
}

// TryRecv does not wait, so this returns just what is queued at the moment of the call. The tests
// may call it straight after DetectEvents because events are offered before that call returns.
std::vector<apiclient::Event> Drain(const runtime::Chan<apiclient::Event>& q) {
  std::vector<apiclient::Event> out;
  while (auto e = q.TryRecv()) out.push_back(*e);
  return out;
}

// Compares whole lines, so `want` has to include the level prefix, such as "[WARN] ".
bool HasLine(const testsupport::CapturedLog& log, const std::string& want) {
  const auto lines = log.Lines();
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

// Each test that may raise a restart replaces the exit with a signal it can wait on.
class Detector : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler keeps its own handle to the channel instead of a reference to the fixture.
    // TrySend does not block the restart task, whatever the test does with the signal.
    SetRestartExit([q = exited_] { (void)q.TrySend(runtime::Unit{}); });
    s_.host_id = 42;
    s_.clock = &clock_;
    // The threshold is read through the fixture at call time, so a test can change threshold_
    // after SetUp without building the settings again.
    s_.threshold = [this] { return threshold_; };
  }
  void TearDown() override { ResetRestartExit(); }

  runtime::ManualClock clock_;
  // Room for more than the three exits that UptimeChecks raises before it receives the first of
  // them; TrySend would drop a signal that found the channel full.
  runtime::Chan<runtime::Unit> exited_{4};
  runtime::Chan<apiclient::Event> events_{8};
  int64_t threshold_ = 95;
  StatusPollSettings s_;
};

// An excursion starts when the count reaches the limit and ends when it falls below it. Only the
// start raises an event, so the counts have to drop under 950 before a second event can come.
TEST_F(Detector, ConnectionEventOncePerExcursion) {
  // current + available = 1000, threshold 95: the limit is 950.
  struct Step {
    int64_t current;
    bool event;
  };
  // Traced: 990 is over the limit but only primes; 949 is under it; 950 raises; 951 and 960 belong
  // to the same excursion; 949 rearms; 950 raises again; the repeated 950 is silent, and 10 is
  // simply low.
  const std::vector<Step> steps = {{990, false},  // the first reply only primes
                                   {949, false}, {950, true}, {951, false}, {960, false},
                                   {949, false}, {950, true}, {950, false}, {10, false}};
  StatusEventDetector d(events_, s_);
  const runtime::Time tick = clock_.Now();
  int64_t uptime = 100;
  for (const Step& st : steps) {
    // The available count makes up the rest of 1000, which holds the limit at 950 through all
    // steps. The uptime rises by one each time so that no restart event mixes with the connection
    // events.
    d.DetectEvents(tick, Reply(uptime++, std::pair{st.current, 1000 - st.current}));
    // Emptying the queue after each reply ties the count below to this one step.
    auto got = Drain(events_);
    ASSERT_EQ(got.size(), st.event ? 1u : 0u) << "current " << st.current;
    if (!st.event) continue;
    const apiclient::Event& e = got[0];
    EXPECT_EQ(e.Type, "Approaching Max MongoDB Connections");
    EXPECT_EQ(e.Metric, "mongo.status.connections.current");
    EXPECT_EQ(e.Level, "warn");
    EXPECT_EQ(e.Message, "Current connections of 950 crossed threshold limit of 950");
    EXPECT_EQ(e.Host, 42u);
    // Neither the tick nor the clock moves during this test, so both events carry the same start
    // second.
    EXPECT_EQ(e.Start, 1700000000u);
    EXPECT_EQ(e.UUID.size(), 32u);
    EXPECT_TRUE(e.Group.empty() && e.Category.empty() && e.Meta.empty());
  }
}

// The limit is threshold * (current + available) / 100, cut to a whole number, and a count equal
// to it already raises. For 95 with 19 in use and 1 free it is 95 * 20 / 100 = 19, so 19 raises
// and 18 of the same 20 does not.
TEST_F(Detector, LimitsFromThresholdAndCounts) {
  struct Case {
    int64_t threshold, current, available;
    const char* message;  // null: no event at the second reply
  };
  const std::vector<Case> cases = {
      {0, 0, 0, "Current connections of 0 crossed threshold limit of 0"},
      {95, 10, 0, "Current connections of 10 crossed threshold limit of 9"},  // 9.5 truncated
      {95, 19, 1, "Current connections of 19 crossed threshold limit of 19"},
      {95, 18, 2, nullptr},  // 18 < 19
      {95, 9, 1, "Current connections of 9 crossed threshold limit of 9"},
      {95, 8, 2, nullptr},
      {100, 51199, 1, nullptr},
      {100, 51200, 0, "Current connections of 51200 crossed threshold limit of 51200"},
  };
  for (const Case& c : cases) {
    threshold_ = c.threshold;
    // A new detector for each case starts unprimed and armed; a shared one would carry the
    // excursion of one case into the next.
    StatusEventDetector d(events_, s_);
    // The same counts go in twice because the first reply only primes. The uptime goes from 1 to
    // 2, so it reads as no restart.
    d.DetectEvents(clock_.Now(), Reply(1, std::pair{c.current, c.available}));
    d.DetectEvents(clock_.Now(), Reply(2, std::pair{c.current, c.available}));
    auto got = Drain(events_);
    ASSERT_EQ(got.size(), c.message ? 1u : 0u) << c.threshold << " " << c.current;
    if (c.message) {
      EXPECT_EQ(got[0].Message, c.message);
    }
  }
}

// With threshold 0 the limit is 0 * 100 / 100 = 0, and a count of 0 is never below that. The first
// reply primes, the second raises, and the other three stay in the same excursion.
TEST_F(Detector, ZeroLimitNeverRearms) {
  threshold_ = 0;
  StatusEventDetector d(events_, s_);
  for (int i = 0; i < 5; ++i) d.DetectEvents(clock_.Now(), Reply(i + 1, std::pair{0, 100}));
  EXPECT_EQ(Drain(events_).size(), 1u);
}

// Missing counts must not be taken as 0 in use and 0 free: that would make the limit 0, and the
// second reply would raise an event as in the first row of the limits test.
TEST_F(Detector, NoConnectionsDocumentRaisesNothing) {
  StatusEventDetector d(events_, s_);
  for (int i = 0; i < 3; ++i) d.DetectEvents(clock_.Now(), Reply(i + 1));
  EXPECT_TRUE(Drain(events_).empty());
}

TEST_F(Detector, RefusedOfferIsLoggedAndRetried) {
  testsupport::CapturedLog log;
  runtime::Chan<apiclient::Event> full(1);
  // Fills the only slot, so the event raised by the second reply below is refused.
  ASSERT_TRUE(full.TrySend(apiclient::Event{}));
  StatusEventDetector d(full, s_);
  d.DetectEvents(clock_.Now(), Reply(1, std::pair{999, 1}));
  d.DetectEvents(clock_.Now(), Reply(2, std::pair{999, 1}));
  EXPECT_TRUE(HasLine(log, "[WARN] Unable to queue event for max db connections threshold"));
  (void)full.TryRecv();
  // The count has stayed at 999 throughout, so this event can only come from the detector having
  // stayed armed after the refusal. Had the refused offer counted as raised, the excursion would
  // pass unreported.
  d.DetectEvents(clock_.Now(), Reply(3, std::pair{999, 1}));
  auto got = Drain(full);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, "Current connections of 999 crossed threshold limit of 950");
}

TEST_F(Detector, FallingUptimeReportsRestartAndExitsAfterTheWait) {
  StatusEventDetector d(events_, s_);
  d.DetectEvents(clock_.Now(), Reply(5000));
  d.DetectEvents(clock_.Now(), Reply(4000));  // the first fall after priming counts
  // The wait is registered by the restart's own task, so the test has to see it pending before it
  // moves the clock; a wait registered after the advance would end later than the steps below
  // expect.
  ASSERT_TRUE(testsupport::PendingWithin(clock_, 1, "the restart's wait"));
  clock_.Advance(3s);
  auto got = Drain(events_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "Database Server Restart");
  EXPECT_EQ(got[0].Metric, "mongo.status.uptime");
  EXPECT_EQ(got[0].Level, "warn");
  EXPECT_EQ(got[0].Message, "uptime 5000 -> 4000");
  EXPECT_EQ(got[0].Host, 42u);
  EXPECT_EQ(got[0].Start, 1700000000u);  // the second when raised
  EXPECT_FALSE(exited_.TryRecv().has_value());
  // 3 s plus 1999 ms is 4.999 s, one millisecond short of the 5 s wait; the last advance completes
  // it.
  clock_.Advance(1999ms);
  EXPECT_FALSE(exited_.TryRecv().has_value());
  clock_.Advance(1ms);
  EXPECT_TRUE(testsupport::RecvWithin(exited_, "the restart's exit").has_value());
}

// Each uptime is compared with the one just before it, not with the highest seen. In the last case
// 120 is measured against 4001 and then becomes the base itself, so 121 is a normal rise and 5 is
// a second fall.
TEST_F(Detector, UptimeChecks) {
  struct Case {
    std::vector<int64_t> uptimes;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {{10}, {}},                             // priming only
      {{4000, 4000, 4000}, {}},               // equal is no restart
      {{4000, 120}, {"uptime 4000 -> 120"}},  // the Part's example
      {{4000, 4001, 120, 121, 5}, {"uptime 4001 -> 120", "uptime 121 -> 5"}},
  };
  for (const Case& c : cases) {
    StatusEventDetector d(events_, s_);
    for (int64_t u : c.uptimes) d.DetectEvents(clock_.Now(), Reply(u));
    std::vector<std::string> got;
    for (const auto& e : Drain(events_)) got.push_back(e.Message);
    EXPECT_EQ(got, c.messages);
  }
  // One restart comes from the third case and two from the fourth, each with a wait of its own.
  // The clock stood still while they were raised, so a single advance of 5 s ends all three.
  ASSERT_TRUE(testsupport::PendingWithin(clock_, 3, "the three restarts' waits"));
  clock_.Advance(5s);
  EXPECT_TRUE(testsupport::RecvWithin(exited_, "the first restart's exit").has_value());
  EXPECT_TRUE(testsupport::RecvWithin(exited_, "the second restart's exit").has_value());
  EXPECT_TRUE(testsupport::RecvWithin(exited_, "the third restart's exit").has_value());
}

TEST_F(Detector, RestartWithoutQueueSchedulesNoExit) {
  // A default-constructed Chan stands for having no queue at all, which differs from the full
  // queue in the next test: here not even the wait is set up.
  serverRestarted(runtime::Chan<apiclient::Event>(), "uptime 2 -> 1", 5s, 42, clock_);
  EXPECT_EQ(clock_.Pending(), 0u);
}

TEST_F(Detector, RestartOnFullQueueStillExits) {
  // The line about the full channel is logged at debug level, so the capture has to be opened at
  // that level to hold it.
  testsupport::CapturedLog log(log::DEBUG);
  runtime::Chan<apiclient::Event> full(1);
  ASSERT_TRUE(full.TrySend(apiclient::Event{}));
  // The queue's one slot is taken, so the event is dropped; the exit must not depend on its
  // delivery.
  serverRestarted(full, "uptime 86400 -> 12", 5s, 42, clock_);
  ASSERT_TRUE(testsupport::PendingWithin(clock_, 1, "the restart's wait"));
  clock_.Advance(5s);
  EXPECT_TRUE(testsupport::RecvWithin(exited_, "the restart's exit").has_value());
  EXPECT_TRUE(HasLine(log, "[DEBUG] Unable to send event - events channel full."));
}

TEST(RestartExit, EndsTheProcessWith31) {
  // The restart runs on another thread. The threadsafe style starts the test binary afresh for the
  // child instead of continuing from a fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This is a plain TEST without the fixture, so the real exit is in place. The final receive is
  // on a channel nobody sends to; it keeps the child alive while the restart task ends the
  // process.
  EXPECT_EXIT(
      {
        runtime::ManualClock clock;
        runtime::Chan<apiclient::Event> events(1);
        serverRestarted(events, "uptime 86400 -> 12", 5s, 42, clock);
        (void)testsupport::PendingWithin(clock, 1, "the restart's wait");
        clock.Advance(5s);
        // the exit comes from the restart task; without it the statement ends: "failed to die"
        (void)testsupport::RecvWithin(runtime::Chan<runtime::Unit>(0), "the restart's exit");
      },
      ::testing::ExitedWithCode(31),
      R"(\[FATAL\] pid\[[0-9]+\] database server restart/failover detected; exiting)");
}

// The phrase has to be the suffix of the message: text in front of it is allowed, text after it is
// not. "o reachable servers" is one character shorter than the phrase, so the length matters
// before any comparison from the end.
TEST(IsUnreachable, OnlyAtTheEnd) {
  EXPECT_TRUE(IsUnreachable("no reachable servers"));
  EXPECT_TRUE(IsUnreachable("server selection error: no reachable servers"));
  EXPECT_FALSE(IsUnreachable("no reachable servers, retrying"));
  EXPECT_FALSE(IsUnreachable("o reachable servers"));
  EXPECT_FALSE(IsUnreachable(""));
}

}  // namespace
}  // namespace qx::docpulse
