// The event reporter against the recording HTTPS peer, with tick times from a manual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agents/eventreporter/eventreporter.h"
#include "core/runtime/task.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "peers/api_peer_test.h"
#include "support/captured_log.h"
#include "xnet/xnet.h"

namespace qx::eventreporter {
namespace {

using namespace std::chrono_literals;
using apiclient::Event;
using nlohmann::json;
using runtime::Chan;
using runtime::Time;

constexpr const char* kDBError = "Database Connection Error";
constexpr const char* kOtherCommon = "Replication Lag";

// Waits until the reporter took every value out of `c`.
template <class T>
void AwaitTaken(const Chan<T>& c) {
  for (int i = 0; i < 20000 && c.Len() != 0; ++i) std::this_thread::sleep_for(500us);
  ASSERT_EQ(c.Len(), 0u) << "the reporter did not read its queue";
}

Event MakeEvent(const std::string& type, const std::string& message) {
  Event e;
  e.Start = 1700000000;
  e.UUID = uuid::Rand();
  e.Host = 7;
  e.Type = type;
  e.Level = "warn";
  e.Message = message;
  return e;
}

class PeerEvents : public testpeers::ApiPeerTest {
 protected:
  static void SetUpTestSuite() {
    ApiPeerTest::SetUpTestSuite();
    RegisterThrottle(kDBError);
    RegisterThrottle(kOtherCommon);
  }
  void SetUp() override {
    ConnectToPeer();
    client_ = FromAPIClient(apiclient::NewClient("tok-1"));
  }

  // The events the peer received, in order.
  std::vector<json> Posted() {
    std::vector<json> out;
    for (const auto& r : peer_->Requests()) {
      EXPECT_EQ(r["method"], "POST");
      EXPECT_EQ(r["path"], "/v2/events");
      out.push_back(json::parse(std::string(r["body"])));
    }
    return out;
  }
  std::vector<std::string> PostedMessages() {
    std::vector<std::string> out;
    for (const auto& e : Posted()) out.push_back(e["message"]);
    return out;
  }
  std::string Log() { return log_.Text(); }
  void AwaitLog(const std::string& text) {
    for (int i = 0; i < 2000 && Log().find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(Log().find(text), std::string::npos) << Log();
  }

  // Starts the reporter over fresh queues; with `switches`, it says there when it wants ticks.
  void Start(runtime::Duration period = 1h, Chan<bool> switches = {}) {
    events_ = Chan<Event>(kEventsQueueSize);
    ticks_ = Chan<Time>(1);
    done_ = Chan<runtime::Unit>(0);
    polytick::TickSwitch want;
    if (switches.valid()) want = [switches](bool on) { ASSERT_TRUE(switches.TrySend(on)); };
    reporter_ = runtime::Thread("sendEvents", [this, period, want] {
      ReportEvents(*client_, events_, ticks_, period, done_, want);
    });
  }
  // Offers an event and waits until the reporter has handled it.
  void Feed(const Event& e) {
    ASSERT_TRUE(SendEvent(events_, e));
    AwaitTaken(events_);
  }
  // A tick at the clock's time; returns once the reporter has taken it.
  void Tick() {
    ASSERT_TRUE(ticks_.Send(clock_.Now()));
    AwaitTaken(ticks_);
  }
  // Closes the tick queue (shutdown) and waits for the reporter to end.
  void Stop() {
    ticks_.Close();
    reporter_.Join();
    EXPECT_TRUE(done_.Closed());
  }

  static inline const Time kStart{std::chrono::seconds(1700000000)};
  runtime::ManualClock clock_{kStart};
  std::shared_ptr<EventClient> client_;
  testsupport::CapturedLog log_{log::DEBUG};
  Chan<Event> events_;
  Chan<Time> ticks_;
  Chan<runtime::Unit> done_;
  runtime::Thread reporter_;
};
TEST_F(PeerEvents, OtherTypesAreSentAtOnceWithTheirFields) {
  Start();
  std::vector<Event> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(MakeEvent("Long Running Query", "query " + std::to_string(i)));
    sent.back().Metric = "host.queries.q.00000000000000ff.time_us";
    sent.back().Duration = 12.5;
    Feed(sent.back());
  }
  // No tick has come: every one is out already.
  Stop();
  auto posted = Posted();
  ASSERT_EQ(posted.size(), 5u);
  const std::regex hex32("[0-9a-f]{32}");
  for (size_t i = 0; i < posted.size(); ++i) {
    const json& p = posted[i];
    EXPECT_EQ(p["uuid"], sent[i].UUID);
    EXPECT_TRUE(std::regex_match(std::string(p["uuid"]), hex32)) << p["uuid"];
    EXPECT_EQ(p["start"], 1700000000);
    EXPECT_EQ(p["host"], 7);
    EXPECT_EQ(p["type"], "Long Running Query");
    EXPECT_EQ(p["group"], "system");
    EXPECT_EQ(p["digest"], "0");
    EXPECT_EQ(p["level"], "warn");
    EXPECT_EQ(p["metric"], "host.queries.q.00000000000000ff.time_us");
    EXPECT_EQ(p["duration"], 12.5);
    EXPECT_EQ(p["message"], "query " + std::to_string(i));
    EXPECT_NE(Log().find("[INFO] pid[" + std::to_string(getpid()) + "] created event " +
                         sent[i].UUID + "/1700000000 (Long Running Query)\n"),
              std::string::npos);
  }
}

// Scenarios of common events. Each step happens at a time past the start: an event (its
// message names it) or a tick; the run ends with the shutdown's closing of the tick queue.
struct Step {
  int at;               // seconds
  const char* type;     // nullptr: a tick
  const char* message;  // of the event
};

TEST_F(PeerEvents, CommonEventsAreCoalescedPerResendPeriod) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"three in one second: the last is sent the first time, then dropped in the period",
       {{0, kDBError, "a"},
        {0, kDBError, "b"},
        {0, kDBError, "c"},
        {1, nullptr, ""},
        {5, kDBError, "d"},
        {5, kDBError, "e"},
        {5, kDBError, "f"},
        {6, nullptr, ""}},
       {"c"}},
      {"one arriving in the period is dropped at the next tick, not kept for later",
       {{0, kDBError, "a"},
        {1, nullptr, ""},
        {100, kDBError, "b"},
        {101, nullptr, ""},
        {5000, nullptr, ""},
        {9000, nullptr, ""}},
       {"a"}},
      {"the period is measured between ticks and must be exceeded",
       {{0, kDBError, "a"},
        {1, nullptr, ""},
        {3601, kDBError, "b"},  // exactly one period after the tick that sent "a"
        {3601, nullptr, ""},
        {3602, kDBError, "c"},
        {3602, nullptr, ""}},
       {"a", "c"}},
      {"a pending event goes out at shutdown even inside the period",
       {{0, kDBError, "a"}, {1, nullptr, ""}, {30, kDBError, "b"}},
       {"a", "b"}},
      {"common types have periods of their own; other types pass at once",
       {{0, kDBError, "a"},
        {1, nullptr, ""},
        {2, kOtherCommon, "x"},
        {3, nullptr, ""},
        {4, "Long Running Query", "q1"},
        {5, kOtherCommon, "y"},
        {5, "Long Running Query", "q2"},
        {6, nullptr, ""},
        {3602, kDBError, "b"},
        {3602, nullptr, ""},
        {3603, kOtherCommon, "z"},
        {3603, nullptr, ""}},
       {"a", "x", "q1", "q2", "b"}},
      {"before the first tick nothing is sent; the shutdown sends the latest",
       {{0, kDBError, "a"}, {0, kDBError, "b"}},
       {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->Reset();
    clock_.AdvanceTo(clock_.Now() + 24h);
    const Time base = clock_.Now();
    Start();
    for (const Step& s : c.steps) {
      clock_.AdvanceTo(base + std::chrono::seconds(s.at));
      if (s.type) {
        Feed(MakeEvent(s.type, s.message));
      } else {
        Tick();
      }
    }
    Stop();
    EXPECT_EQ(PostedMessages(), c.want);
  }
}

// Ticks are wanted only while a common event waits for one: other events go out without them.
TEST_F(PeerEvents, TicksAreWantedOnlyWhileACommonEventIsPending) {
  Chan<bool> switches(16);
  Start(1h, switches);
  Feed(MakeEvent("Long Running Query", "at once"));
  Feed(MakeEvent(kDBError, "first"));
  Feed(MakeEvent(kDBError, "second"));  // replaces the first: no second switch
  Tick();
  AwaitLog("(" + std::string(kDBError) + ")");
  Feed(MakeEvent("Long Running Query", "at once again"));
  Stop();
  EXPECT_EQ(PostedMessages(), (std::vector<std::string>{"at once", "second", "at once again"}));
  std::vector<bool> seen;
  while (auto on = switches.TryRecv()) seen.push_back(*on);
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
}

TEST_F(PeerEvents, ServerUnreachableForAnHourAndAHalfYieldsTwoEvents) {
  // The status poll raises an error every 10 s and the ticks follow each poll.
  Start();
  for (int s = 0; s <= 5400; s += 10) {
    clock_.AdvanceTo(kStart + std::chrono::seconds(s));
    Feed(MakeEvent(kDBError, "unreachable at " + std::to_string(s)));
    clock_.Advance(1s);
    Tick();
  }
  Stop();
  // Sent at the tick of second 1; the tick of second 3601 is exactly one period later, so the
  // first error more than an hour later is the one of second 3610.
  EXPECT_EQ(PostedMessages(),
            (std::vector<std::string>{"unreachable at 0", "unreachable at 3610"}));
}

TEST_F(PeerEvents, FailedSendIsLoggedAndTheReporterGoesOn) {
  peer_->SetRules(R"({"POST /v2/events": {"status": 500}})");
  Start();
  Feed(MakeEvent("Long Running Query", "lost"));
  AwaitLog("error sending event to API:");  // the answer is in: the rule may change
  peer_->SetRules("{}");
  Feed(MakeEvent("Long Running Query", "delivered"));
  Stop();
  EXPECT_EQ(PostedMessages(), (std::vector<std::string>{"lost", "delivered"}));
  std::string log = Log();
  EXPECT_NE(log.find("[WARN] pid[" + std::to_string(getpid()) +
                     "] error sending event to API: HTTP Status Code: 500 Internal Server Error"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("(Long Running Query)\n"), log.rfind("(Long Running Query)\n"))
      << "one created line only";
}

TEST_F(PeerEvents, ClosedEventsQueueLeavesTheTicks) {
  Start();
  Feed(MakeEvent(kDBError, "a"));
  events_.Close();
  clock_.Advance(1s);
  Tick();
  EXPECT_FALSE(done_.Closed());
  Stop();
  EXPECT_EQ(PostedMessages(), std::vector<std::string>{"a"});
}

TEST(SendEvent, OffersWithoutWaiting) {
  testsupport::CapturedLog captured(log::DEBUG);
  Event e = MakeEvent("Long Running Query", "m");
  EXPECT_FALSE(SendEvent(Chan<Event>(), e));
  Chan<Event> q(kEventsQueueSize);
  for (size_t i = 0; i < kEventsQueueSize; ++i) EXPECT_TRUE(SendEvent(q, e));
  EXPECT_EQ(captured.Text(), "");
  EXPECT_FALSE(SendEvent(q, e));
  EXPECT_EQ(q.Len(), kEventsQueueSize);
  q.Close();
  EXPECT_FALSE(SendEvent(q, e));
  const std::string log = captured.Text();
  const std::string line =
      "[DEBUG] pid[" + std::to_string(getpid()) + "] Unable to send event - events channel full.\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(q.TryRecv()->Message, "m");  // a copy went in
}

}  // namespace
}  // namespace qx::eventreporter
