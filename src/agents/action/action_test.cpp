/*
 * Drives action timers on a hand-moved clock, so that durations, messages and event times can be
 * compared exactly. A test starts a timer, advances the clock, calls Done, then reads what reached
 * the recorder and the captured log. Events from Done are sent on the calling task and can be read
 * at once; stale reports are made on shared workers and have to be awaited. The API client and
 * host id are process-wide state, so the fixture sets them again before each test. The last test
 * sends through a real API client to a local HTTPS peer instead of the recorder.
 */
#include "agents/action/action.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core/runtime/task.h"
#include "log/log.h"
#include "peers/peers.h"
#include "support/captured_log.h"
#include "xnet/xnet.h"

namespace qx::action {
namespace {

using namespace std::chrono_literals;
using apiclient::Event;
using runtime::Duration;
using runtime::ManualClock;
using runtime::Time;

// Whole seconds since the epoch, so an event's Start is this number plus the whole seconds
// advanced.
const Time kStart{std::chrono::seconds(1700000000)};

// Keeps every event handed to it; fails them with "boom" when told to.
class Recorder final : public EventClient {
 public:
  // Called by Done on the test's task and by stale reports on a worker, hence the lock. The event
  // is stored before the failure check, so a failed send is still counted.
  apiclient::Reply Create(Event& e) override {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(e);
    cv_.notify_all();
    if (fail_) return runtime::Error("boom");
    return apiclient::Reply();
  }
  void Fail() {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = true;
  }
  // Waits (at most 10 s) until at least n events came.
  std::vector<Event> Await(size_t n) {
    // On a timeout this returns the events that did come, so callers check the size before they
    // index.
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 10s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool fail_ = false;
};

// Timers are locals of the test bodies and so are destroyed before clock_, which they point to.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A client left here would win over the options' client, and the recorder would stay empty.
    SetAPIClient(nullptr);
    SetHostID(7);
    rec_ = std::make_shared<Recorder>();
  }
  // The log without the time stamps that begin its lines.
  std::string Log() {
    // Group 1 puts the newline before a stamp back, so the lines stay apart.
    static const std::regex stamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    return std::regex_replace(log_.Text(), stamp, "$1");
  }
  void ClearLog() { log_.Clear(); }
  // The line of `level` carrying `text`, as the log writes it at DEBUG.
  static std::string Line(const char* level, const std::string& text) {
    // The text ends in a newline, so comparing it for equality with Log() also proves that nothing
    // else was logged.
    return std::string("[") + level + "] pid[" + std::to_string(getpid()) + "] " + text + "\n";
  }
  TimerOptions Opts() {
    // Takes the recorder of this moment: a test that replaces rec_ must do so before it calls
    // Opts().
    TimerOptions o;
    o.Client = rec_;
    return o;
  }

  ManualClock clock_{kStart};
  testsupport::CapturedLog log_{log::DEBUG};
  std::shared_ptr<Recorder> rec_;
};

// Gets the average, not the run's own duration, when the timer has a moving average.
std::string SizeMessage(Duration d) {
  return "DatabaseNames poll time exceeded, lasting " + gofmt::FormatDuration(d) +
         ". Disabling size metrics";
}

// The simple average starts at its first value and then moves 2/31 of the way to each new one.
// Five runs of 1s and one of 5s give 1s + 4s*2/31, about 1.26s, which is under 2s. After 3s and 1s
// it is 2870967741.9 ns, and the conversion to a duration drops the fraction, hence the
// 2.870967741s in the message. The variable average reads 0 for its first ten values, so only the
// eleventh run is exceeded.
TEST_F(TimerTest, ExpectedMaximumThroughTheMovingAverage) {
  enum Avg { kNone, kSimple, kVariable };
  struct Case {
    const char* name;
    Duration max;
    Avg avg;
    std::vector<Duration> runs;
    std::vector<bool> exceeded;
    const char* last_message;  // of the last event; nullptr: no event
  } cases[] = {
      {"size collector: a first read above the limit",
       2s,
       kSimple,
       {3s},
       {true},
       "DatabaseNames poll time exceeded, lasting 3s. Disabling size metrics"},
      {"one slow run among fast ones stays under the average",
       2s,
       kSimple,
       {1s, 1s, 1s, 1s, 1s, 5s},
       {false, false, false, false, false, false},
       nullptr},
      // 3s, then 3s - 2s*2/31: the average stays above the limit after a fast run.
      {"the average carries a slow run over",
       2s,
       kSimple,
       {3s, 1s},
       {true, true},
       "DatabaseNames poll time exceeded, lasting 2.870967741s. Disabling size metrics"},
      {"without an average each run counts alone",
       2s,
       kNone,
       {3s, 1s},
       {true, false},
       "DatabaseNames poll time exceeded, lasting 3s. Disabling size metrics"},
      {"a run of exactly the maximum is within it", 2s, kNone, {2s}, {false}, nullptr},
      {"no maximum, never exceeded", 0s, kSimple, {1h, 2h}, {false, false}, nullptr},
      {"a negative maximum is no maximum", -1s, kNone, {1h}, {false}, nullptr},
      {"an average still warming up reads 0",
       2s,
       kVariable,
       {3s, 3s, 3s, 3s, 3s, 3s, 3s, 3s, 3s, 3s, 3s},
       {false, false, false, false, false, false, false, false, false, false, true},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder and a fresh average for each case, so that neither events nor earlier runs
    // leak into the next one.
    rec_ = std::make_shared<Recorder>();
    TimerOptions o = Opts();
    o.MaxExpected = c.max;
    o.EvtTypeDone = "Size Metrics Aborted";
    o.MsgDone = SizeMessage;
    std::shared_ptr<ewma::MovingAverage> avg;
    if (c.avg == kSimple) avg = std::make_shared<ewma::SimpleEWMA>();
    if (c.avg == kVariable) avg = std::make_shared<ewma::VariableEWMA>(2.0 / 31);
    // One context serves all runs of a case; that is how a slow run can affect the following one.
    std::unique_ptr<TimerContext> ctx;
    if (avg) {
      ctx = std::make_unique<EWMAContext>(o, avg, clock_);
    } else {
      ctx = std::make_unique<StdContext>(o, clock_);
    }
    size_t want_events = 0;
    for (size_t i = 0; i < c.runs.size(); ++i) {
      ClearLog();
      Timer t = ctx->Start("DatabaseNames");
      clock_.Advance(c.runs[i]);
      // Done returns this run's duration even where the limit and the message go by the average.
      EXPECT_EQ(t.Done(), c.runs[i]) << i;
      EXPECT_EQ(t.Exceeded(), c.exceeded[i]) << i;
      if (c.exceeded[i]) ++want_events;
      // LogCompletion is off, so a run within the limit must not log this line at all.
      EXPECT_EQ(Log().find("[WARN] pid[" + std::to_string(getpid()) + "] Size Metrics Aborted: ") !=
                    std::string::npos,
                c.exceeded[i])
          << i << Log();
    }
    auto events = rec_->Events();
    ASSERT_EQ(events.size(), want_events);
    // A null message only skips the look at the last event; the count above is checked for such
    // cases too, and the warming-up case does send one.
    if (!c.last_message) continue;
    const Event& e = events.back();
    EXPECT_EQ(e.Type, "Size Metrics Aborted");
    EXPECT_EQ(e.Level, "warn");
    EXPECT_EQ(e.Message, c.last_message);
  }
}

// Follows one exceeded run through the result, the log line and the fields of the event.
TEST_F(TimerTest, ExceededTimerLogsAndSendsItsEvent) {
  TimerOptions o = Opts();
  o.MaxExpected = 2s;
  o.EvtTypeDone = "Size Metrics Aborted";
  o.MsgDone = SizeMessage;
  EWMAContext ctx(o, std::make_shared<ewma::SimpleEWMA>(), clock_);
  Timer t = ctx.Start("DatabaseNames");
  clock_.Advance(3500ms);
  EXPECT_EQ(t.Done(), 3500ms);
  EXPECT_TRUE(t.Exceeded());
  EXPECT_EQ(t.StartTs(), kStart);
  EXPECT_EQ(t.FinishTs(), kStart + 3500ms);
  EXPECT_NE(Log().find(Line("WARN", "Size Metrics Aborted: " + SizeMessage(3500ms))),
            std::string::npos)
      << Log();
  auto events = rec_->Events();
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  // The event's time is cut to whole seconds: 3.5s after the start gives ...003.
  EXPECT_EQ(e.Start, 1700000003u);
  EXPECT_TRUE(std::regex_match(e.UUID, std::regex("[0-9a-f]{32}"))) << e.UUID;
  EXPECT_EQ(e.Host, 7u);
  EXPECT_EQ(e.Type, "Size Metrics Aborted");
  EXPECT_EQ(e.Level, "warn");
  EXPECT_EQ(e.Message, SizeMessage(3500ms));
  // From here on, fields the timer leaves alone: they still have their defaults when the client
  // gets the event.
  EXPECT_EQ(e.Metric, "");
  EXPECT_EQ(e.Group, "");
  EXPECT_EQ(e.Category, "");
  EXPECT_EQ(e.Duration, 0);
  EXPECT_EQ(e.Digest, 0u);
  EXPECT_EQ(e.Meta, "");

  // Done again: the same duration, nothing more.
  clock_.Advance(10s);
  // The clock has moved on by 10s, so a second reading of it would show up as 13.5s.
  ClearLog();
  EXPECT_EQ(t.Done(), 3500ms);
  EXPECT_EQ(t.FinishTs(), kStart + 3500ms);
  EXPECT_EQ(rec_->Events().size(), 1u);
  EXPECT_EQ(Log(), "");
}

// The level word goes into the event as it stands and only the log maps it, so "CRIT" is sent
// unchanged but logged at DEBUG. An empty word becomes "warn" before either use.
TEST_F(TimerTest, LevelWords) {
  struct Case {
    const char* word;
    const char* tag;
    const char* event_level;
  } cases[] = {
      {"crit", "ERROR", "crit"}, {"warn", "WARN", "warn"},  {"info", "INFO", "info"},
      {"", "WARN", "warn"},      {"CRIT", "DEBUG", "CRIT"}, {"debug", "DEBUG", "debug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    rec_ = std::make_shared<Recorder>();
    ClearLog();
    TimerOptions o = Opts();
    o.MaxExpected = 1s;
    o.LevelDone = c.word;
    // Made without a context, so the host id is the 9 given here and not the fixture's 7.
    Timer t = NewEWMATimer(nullptr, 9, "backup", &o, nullptr, clock_);
    clock_.Advance(2s);
    t.Done();
    EXPECT_EQ(Log(), Line(c.tag, "Stale Action: Action \"backup\" completed after 2s"));
    auto events = rec_->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Level, c.event_level);
    EXPECT_EQ(events[0].Type, "Stale Action");
    EXPECT_EQ(events[0].Host, 9u);
  }
}

// With no maximum and no stale watch a timer cannot be exceeded, so the only possible trace is the
// DEBUG line that LogCompletion turns on.
TEST_F(TimerTest, CompletionLogAndQuietTimers) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    ClearLog();
    TimerOptions o = Opts();
    o.LogCompletion = on;
    StdContext ctx(o, clock_);
    Timer t = ctx.Start("sizes");
    clock_.Advance(1500ms);
    EXPECT_EQ(t.Done(), 1500ms);
    EXPECT_FALSE(t.Exceeded());
    EXPECT_EQ(Log(),
              on ? Line("DEBUG", "Stale Action: Action \"sizes\" completed after 1.5s") : "");
  }
  // Default options and no client at all: nothing goes anywhere.
  Timer t = NewEWMATimer(nullptr, 1, "plain", nullptr, nullptr, clock_);
  clock_.Advance(1h);
  EXPECT_FALSE(t.Exceeded());
  EXPECT_EQ(t.Done(), 1h);
  EXPECT_FALSE(t.Exceeded());
  EXPECT_TRUE(rec_->Events().empty());
}

// Done settles the exceeded flag before it sends, and a failed reply leads to nothing but a
// warning.
TEST_F(TimerTest, FailedSendIsLoggedAndTheResultStands) {
  rec_->Fail();
  TimerOptions o = Opts();
  o.MaxExpected = 1s;
  Timer t = NewEWMATimer(nullptr, 7, "x", &o, nullptr, clock_);
  clock_.Advance(2s);
  t.Done();
  EXPECT_TRUE(t.Exceeded());
  // A search rather than a comparison, since the completion line is in the log as well.
  EXPECT_NE(Log().find(Line("WARN",
                            "failed to send 'Stale Action' event (Action \"x\" completed after "
                            "2s): boom")),
            std::string::npos)
      << Log();
}

// CONCURRENCY: the stale watcher runs on its own task.
TEST_F(TimerTest, StaleWatchReportsOnceAndMakesTheTimerExceeded) {
  TimerOptions o = Opts();
  o.Stale = 1s;
  Timer t = NewEWMATimer(nullptr, 7, "reindex", &o, nullptr, clock_);
  clock_.Advance(1s);
  // The report is handed from the clock to a worker, so the event may come after Advance has
  // returned.
  auto events = rec_->Await(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "Stale Action");
  EXPECT_EQ(events[0].Level, "warn");
  EXPECT_EQ(events[0].Message, "Action \"reindex\" stale after 1s");
  EXPECT_EQ(events[0].Start, 1700000001u);
  // Reading the log right after Await is sound because the worker writes the line before it sends
  // the event.
  EXPECT_EQ(Log(), Line("WARN", "reindex: Action \"reindex\" stale after 1s"));
  clock_.Advance(2s);
  EXPECT_EQ(t.Done(), 3s);
  EXPECT_TRUE(t.Exceeded());  // no maximum, but the watch fired
  // No waiting here: Done sends its event before it returns, and the stale one had already come.
  events = rec_->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Message, "Action \"reindex\" completed after 3s");
  EXPECT_NE(Log().find(Line("WARN", "Stale Action: Action \"reindex\" completed after 3s")),
            std::string::npos);
}

TEST_F(TimerTest, StaleWatchOptions) {
  struct Case {
    const char* name;
    Duration stale;
    Duration run;
    bool stale_event;
  } cases[] = {
      {"done before the period", 10s, 3s, false},
      {"a negative period is stale at once", -1s, 0s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = std::make_shared<Recorder>();
    ClearLog();
    TimerOptions o = Opts();
    o.Stale = c.stale;
    o.LevelStale = "crit";
    o.EvtTypeDone = "Slow Job";
    o.MsgStale = [](Duration d) { return "still running after " + gofmt::FormatDuration(d); };
    Timer t = NewEWMATimer(nullptr, 7, "job", &o, nullptr, clock_);
    // The negative period is due at the start time itself, so advancing by nothing fires it, with
    // an elapsed time of 0s.
    clock_.Advance(0s);  // what is due now runs
    if (c.stale_event) {
      auto events = rec_->Await(1);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Type, "Slow Job");
      EXPECT_EQ(events[0].Level, "crit");
      EXPECT_EQ(events[0].Message, "still running after 0s");
      EXPECT_EQ(Log(), Line("ERROR", "job: still running after 0s"));
    }
    clock_.Advance(c.run);
    t.Done();
    EXPECT_EQ(t.Exceeded(), c.stale_event);
    // Done cancelled the watch in the first case; in the second it had already fired.
    EXPECT_EQ(clock_.Pending(), 0u);  // the watch is over: nothing can fire later
    clock_.Advance(1min);
    // Two events for the stale case: the watch's own, and the one Done sends because a fired watch
    // makes the timer exceeded.
    EXPECT_EQ(rec_->Events().size(), c.stale_event ? 2u : 0u);
  }
}

// CONCURRENCY: the reports are made on the shared workers.
TEST_F(TimerTest, StaleWatchesShareAFewWorkersAndOutliveTheirTimer) {
  TimerOptions o = Opts();
  o.Stale = 1s;
  std::vector<Timer> timers;
  for (int i = 0; i < 20; ++i) {
    timers.push_back(NewEWMATimer(nullptr, 7, "job" + std::to_string(i), &o, nullptr, clock_));
  }
  // The scheduled callback shares ownership of the name, client and start time, so it needs
  // nothing from the timer.
  timers.clear();  // dropped unfinished: each watch still reports when its period ends
  clock_.Advance(1s);
  auto events = rec_->Await(20);
  EXPECT_EQ(events.size(), 20u);
  size_t workers = 0;
  for (const auto& t : runtime::RunningTasks()) workers += t.name == "staleWatch";
  EXPECT_LE(workers, 2u);
  // Had the workers refused a report, its retry would still be scheduled on the clock here.
  EXPECT_EQ(clock_.Pending(), 0u);
}

class PeerTimer : public TimerTest {
 protected:
  void SetUp() override {
    TimerTest::SetUp();
    // A proxy set in the environment could take the request away from the local peer.
    for (const char* v : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                          "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(v);
    }
    xnet::testing::SetSystemRootsFile(peer_.ca_file());
    ASSERT_TRUE(xnet::NetSetup(xnet::Settings{}).ok());
    apiclient::SetBaseURI(peer_.url());
  }
  void TearDown() override {
    // The module would otherwise keep the client after this test's peer is gone.
    SetAPIClient(nullptr);
    xnet::testing::SetSystemRootsFile("");
    TimerTest::TearDown();
  }
  testpeers::HttpsPeer peer_;
};

TEST_F(PeerTimer, EventGoesToTheAPIClientsEventService) {
  SetAPIClient(apiclient::NewClient("tok-1"));
  SetHostID(4242);
  TimerOptions o = Opts();  // the API client wins over the options' client
  o.MaxExpected = 2s;
  o.EvtTypeDone = "Size Metrics Aborted";
  o.MsgDone = SizeMessage;
  EWMAContext ctx(o, std::make_shared<ewma::SimpleEWMA>(), clock_);
  Timer t = ctx.Start("DatabaseNames");
  clock_.Advance(5s);
  t.Done();
  EXPECT_TRUE(rec_->Events().empty());
  // The send happens inside Done, so the request is already recorded.
  auto reqs = peer_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v2/events");
  auto body = nlohmann::json::parse(std::string(reqs[0]["body"]));
  EXPECT_TRUE(std::regex_match(std::string(body["uuid"]), std::regex("[0-9a-f]{32}"))) << body;
  // The uuid is random; without it the rest of the body can be compared whole. The "system" group
  // was not set by the timer but filled in by the API client.
  body.erase("uuid");
  EXPECT_EQ(body, nlohmann::json::parse(R"({"start":1700000005,"host":4242,
      "type":"Size Metrics Aborted","group":"system","metric":"","duration":0,"level":"warn",
      "score":0,"digest":"0",
      "message":"DatabaseNames poll time exceeded, lasting 5s. Disabling size metrics",
      "meta":""})"));
}

}  // namespace
}  // namespace qx::action
