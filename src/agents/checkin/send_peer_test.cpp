// Check-ins and the agent events against the recording HTTPS peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>

#include "agents/checkin/checkin.h"
#include "api-client/apiclient.h"
#include "core/gofmt/gofmt.h"
#include "core/ident/ident.h"
#include "core/polytick/polytick.h"
#include "core/runtime/task.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "peers/api_peer_test.h"
#include "support/captured_log.h"
#include "xnet/xnet.h"

namespace qx::checkin {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// 2023-11-14 12:00:00 UTC.
constexpr uint32_t kNoon = 1699963200;

runtime::Time At(uint32_t second) { return runtime::Time(std::chrono::seconds(second)); }

class PeerCheckin : public testpeers::ApiPeerTest {
 protected:
  void SetUp() override {
    ConnectToPeer();
    api_ = apiclient::NewClient("tok-123");
  }

  std::vector<json> CheckIns() {
    std::vector<json> out;
    for (auto& r : peer_->Requests()) {
      if (r["path"] == "/v2/hosts/7/agents/qx-docpulse/checkin") out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<apiclient::Client> api_;
  testsupport::CapturedLog log_;
};
// Declared first: without Setup nothing is sent (run alone by ctest, so no earlier Setup).
TEST_F(PeerCheckin, SendBeforeSetupSendsNothing) {
  Send(7, runtime::RealClock());
  EXPECT_TRUE(peer_->Requests().empty());
  EXPECT_TRUE(log_.Has("[WARN] checkin failed: no API client (Setup not called)"));
}

TEST_F(PeerCheckin, BodyCarriesTheAgentAndEveryTask) {
  runtime::ManualClock clock(At(kNoon));
  checkin::Setup("qx-docpulse", "1.2.3", "build abc123", api_, clock);
  auto warn = StartWithTimeout("peer-warn", 0s, runtime::RealClock());
  warn->Warn("slow disk");
  auto done = StartWithTimeout("peer-done", 0s, runtime::RealClock());
  done->Exit();
  clock.Advance(90s);
  Send(7, clock);

  auto reqs = CheckIns();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  json body = json::parse(std::string(reqs[0]["body"]));
  EXPECT_EQ(body["pid"], ::getpid());
  EXPECT_EQ(body["version"], "1.2.3");
  EXPECT_EQ(body["started"], kNoon);
  EXPECT_EQ(body["ts"], kNoon + 90);
  EXPECT_EQ(body["sha"], "abc123");
  std::map<std::string, json> tasks;
  for (const auto& t : body["tasks"]) tasks[t["name"]] = t;
  ASSERT_TRUE(tasks.count("peer-warn"));
  EXPECT_EQ(tasks["peer-warn"]["status"], "Warn");
  EXPECT_EQ(tasks["peer-warn"]["event"], "slow disk");
  EXPECT_GT(tasks["peer-warn"]["ts"].get<uint32_t>(), 0u);
  ASSERT_TRUE(tasks.count("peer-done"));
  EXPECT_EQ(tasks["peer-done"]["status"], "ExitedOK");
  EXPECT_EQ(tasks["peer-done"]["event"], "");
  EXPECT_TRUE(log_.Has("[INFO] checkin OK"));
}

TEST_F(PeerCheckin, ShaIsThePartAfterTheLastBlank) {
  struct Case {
    const char* build;
    const char* sha;
  } cases[] = {
      {"", ""}, {"abc", ""}, {" abc", ""}, {"v1 abc", "abc"}, {"a b c", "c"}, {"a ", ""},
  };
  for (const auto& c : cases) {
    peer_->Reset();
    checkin::Setup("qx-docpulse", "1", c.build, api_, runtime::RealClock());
    Send(7, runtime::RealClock());
    auto reqs = CheckIns();
    ASSERT_EQ(reqs.size(), 1u) << c.build;
    EXPECT_EQ(json::parse(std::string(reqs[0]["body"]))["sha"], c.sha) << '"' << c.build << '"';
  }
}

TEST_F(PeerCheckin, AnswersAreLoggedAndNotRetried) {
  checkin::Setup("qx-docpulse", "1", "", api_, runtime::RealClock());
  struct Case {
    const char* rule;
    std::string line;  // without the byte count for status errors
  } cases[] = {
      {R"({"status": 500})", "[WARN] checkin failed: HTTP Status Code: 500 Internal Server Error"},
      {R"({"status": 404})", "[WARN] checkin failed: HTTP Status Code: 404 Not Found"},
      {R"({"status": 201})", "[INFO] checkin failed with http status 201 201 Created"},
      {R"({"status": 204})", "[INFO] checkin failed with http status 204 204 No Content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    peer_->Reset();
    const size_t before = log_.Lines().size();
    peer_->SetRules(std::string(R"({"*": )") + c.rule + "}");
    Send(7, runtime::RealClock());
    EXPECT_EQ(CheckIns().size(), 1u);
    auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().rfind(c.line, 0), 0u) << lines.back();
  }
  // A transport error.
  testpeers::RefusingPort refusing;
  const int port = refusing.port();
  apiclient::SetBaseURI("https://127.0.0.1:" + std::to_string(port));
  Send(7, runtime::RealClock());
  EXPECT_EQ(log_.Lines().back(),
            "[WARN] checkin failed: Post \"https://127.0.0.1:" + std::to_string(port) +
                "/v2/hosts/7/agents/qx-docpulse/checkin\": dial tcp 127.0.0.1:" +
                std::to_string(port) + ": connect: connection refused");
}

// Feeds ticks over an unbuffered queue. Each tick is followed by two ticks of second 0, which
// the loop ignores once a check-in is scheduled: the second of them is taken only after the
// first was, so once its send returns the real tick has been handled.
class LoopDriver {
 public:
  LoopDriver(const std::string& token, runtime::ManualClock& clock) : clock_(clock) {
    task_ = runtime::Thread("checkin-loop", [this, token] { SendLoop(token, 7, ticks_, clock_); });
  }
  ~LoopDriver() { Close(); }
  void Tick(uint32_t second) {
    clock_.AdvanceTo(At(second));
    ticks_.Send(At(second));
    ticks_.Send(At(0));
    ticks_.Send(At(0));
  }
  void Close() {
    ticks_.Close();
    task_.Join();
  }

 private:
  runtime::ManualClock& clock_;
  runtime::Chan<runtime::Time> ticks_{0};
  runtime::Thread task_;
};

TEST_F(PeerCheckin, LoopSendsAtOnceThenOncePerFollowingMinute) {
  log::SetLevel(log::DEBUG);
  struct Case {
    uint32_t first;  // second of the first tick
    uint32_t from;   // the second check-in falls in [from, to]
    uint32_t to;
  } cases[] = {
      {kNoon + 20, kNoon + 60, kNoon + 119},
      {kNoon + 59, kNoon + 60, kNoon + 119},
      // A check-in that ends on a whole minute schedules the next one within that minute; the
      // ticks from the next second on find it due at once or later in the minute.
      {kNoon + 60, kNoon + 61, kNoon + 119},
  };
  // A 500 answer changes nothing in the schedule.
  peer_->SetRules(R"({"*": {"status": 500}})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first - kNoon);
    peer_->Reset();
    runtime::ManualClock clock(At(c.first - 1));
    checkin::Setup("qx-docpulse", "1", "", api_, clock);
    LoopDriver loop("tok-123", clock);
    loop.Tick(c.first);
    ASSERT_EQ(CheckIns().size(), 1u) << "the first tick sends at once";
    std::vector<uint32_t> sent_at;
    size_t seen = 1;
    for (uint32_t s = c.first + 1; s <= kNoon + 120; ++s) {
      loop.Tick(s);
      size_t n = CheckIns().size();
      if (n != seen) sent_at.push_back(s);
      seen = n;
    }
    loop.Close();
    ASSERT_GE(sent_at.size(), 1u);
    EXPECT_GE(sent_at[0], c.from);
    EXPECT_LE(sent_at[0], c.to);
    // The second is the one the token and host id pick for that minute.
    const ts::Ts seed(static_cast<uint32_t>(ident::IDFromString("tok-123:7")));
    const uint32_t want = ts::RandomlyWithinNext(ts::Ts(kNoon + 60), 60, {seed}).seconds();
    EXPECT_EQ(sent_at[0], std::max(want, c.from));
    if (sent_at.size() > 1) {
      EXPECT_GE(sent_at[1], kNoon + 120) << "one per minute";
    }
    EXPECT_TRUE(log_.Has("[DEBUG] \tCheckin done! Go again at " + gofmt::FormatTime(At(want))));
  }
  EXPECT_TRUE(
      log_.Has("[WARN] checkin failed: HTTP Status Code: 500 Internal Server Error "
               "[sending " +
               std::to_string(CheckIns().back()["body_len"].get<int>()) + " bytes]"));
}

// Paced by its subscription on a real ticker, the loop is handed only the ticks around its
// check-ins and still checks in at the seconds that an unpaced loop picks.
TEST_F(PeerCheckin, PacedLoopIsHandedFewTicksAndKeepsItsSeconds) {
  runtime::ManualClock clock(At(kNoon + 20));
  checkin::Setup("qx-docpulse", "1", "", api_, clock);
  auto ticker = polytick::New(std::chrono::seconds(1), runtime::Duration(-1), clock);
  auto sub = ticker->Subscribe("SendLoop");
  const auto source = sub->C();
  // The test hands each tick the ticker delivers over an unbuffered queue and waits until the
  // loop has paced itself, so that the next tick follows the period the loop asked for.
  runtime::Chan<runtime::Time> ticks(0);
  runtime::Chan<runtime::Unit> paced(1);
  runtime::Thread loop("checkin-loop", [&] {
    SendLoop("tok-123", 7, ticks, clock, [&](int64_t n, int64_t phase) {
      sub->SetPeriod(n, phase);
      paced.Send({});
    });
  });
  const ts::Ts seed(static_cast<uint32_t>(ident::IDFromString("tok-123:7")));
  std::vector<uint32_t> want = {kNoon + 21};
  while (want.size() < 4) {
    want.push_back(ts::RandomlyWithinNext(ts::Ts(want.back()).Ceil(60), 60, {seed}).seconds());
  }
  std::vector<uint32_t> sent_at;
  int handed = 0;
  size_t seen = 0;
  for (uint32_t s = kNoon + 21; s <= want.back(); ++s) {
    clock.Advance(std::chrono::seconds(1));
    const auto tick = source.TryRecv();
    if (!tick) continue;
    ++handed;
    ticks.Send(*tick);
    runtime::Unit unit;
    ASSERT_EQ(paced.RecvFor(unit, std::chrono::seconds(10), runtime::RealClock()),
              runtime::RecvStatus::kValue)
        << "the loop did not pace itself after the tick of second " << s - kNoon;
    const size_t n = CheckIns().size();
    if (n != seen) sent_at.push_back(s);
    seen = n;
  }
  ticks.Close();
  loop.Join();
  sub->Unsubscribe();
  ticker->Stop();
  EXPECT_EQ(sent_at, want);
  // Three check-ins a little over a minute apart: a few ticks before each, and one in 30 between.
  EXPECT_LE(handed, 25) << "of " << want.back() - kNoon - 20 << " ticks";
}

TEST_F(PeerCheckin, StartupAndShutdownEvents) {
  runtime::ManualClock clock(At(kNoon + 5));
  SendStartupEvent(*api_, 7, "qx-docpulse", "1.2.3", clock);
  SendShutdownEvent(*api_, 7, "qx-docpulse 1.2.3 stopped: signal received (terminated)", clock);
  auto reqs = peer_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  struct Want {
    const char* type;
    const char* message;
  } want[] = {
      {"Agent Startup", "qx-docpulse starting version 1.2.3"},
      {"Agent Shutdown", "qx-docpulse 1.2.3 stopped: signal received (terminated)"},
  };
  std::set<std::string> uuids;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].type);
    EXPECT_EQ(reqs[i]["method"], "POST");
    EXPECT_EQ(reqs[i]["path"], "/v2/events");
    json e = json::parse(std::string(reqs[i]["body"]));
    EXPECT_EQ(e["start"], kNoon + 5);
    const std::string uuid = e["uuid"];
    EXPECT_EQ(uuid.size(), 32u);
    EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos) << uuid;
    uuids.insert(uuid);
    EXPECT_EQ(e["host"], 7);
    EXPECT_EQ(e["type"], want[i].type);
    EXPECT_EQ(e["group"], "system");
    EXPECT_EQ(e["level"], "info");
    EXPECT_EQ(e["digest"], "0");
    EXPECT_EQ(e["message"], want[i].message);
  }
  EXPECT_EQ(uuids.size(), 2u);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"[INFO] sent agent startup event to API",
                                                    "[INFO] sending shutdown event"}));
}

TEST_F(PeerCheckin, FailedEventsAreLogged) {
  peer_->SetRules(R"({"/v2/events": {"status": 500}})");
  SendStartupEvent(*api_, 7, "qx-docpulse", "1.2.3", runtime::RealClock());
  SendShutdownEvent(*api_, 7, "bye", runtime::RealClock());
  EXPECT_EQ(peer_->Requests().size(), 2u) << "not retried";
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[INFO] could not send agent startup event to API");
  EXPECT_EQ(lines[1], "[INFO] sending shutdown event");
  EXPECT_EQ(lines[2].rfind("[INFO] could not send shutdown event: HTTP Status Code: 500 "
                           "Internal Server Error [sending ",
                           0),
            0u)
      << lines[2];
}

TEST_F(PeerCheckin, SendWhileTasksChange) {
  checkin::Setup("qx-docpulse", "1", "", api_, runtime::RealClock());
  std::atomic<bool> stop{false};
  std::vector<runtime::Thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back("worker", [&stop, w] {
      for (int round = 0; !stop.load(); ++round) {
        auto s = StartWithTimeout("peer-busy-" + std::to_string(w), 0s, runtime::RealClock());
        s->Warn("round " + std::to_string(round));
        s->Exit();
      }
    });
  }
  for (int i = 0; i < 5; ++i) Send(7, runtime::RealClock());
  stop = true;
  for (auto& w : workers) w.Join();
  auto reqs = CheckIns();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& r : reqs) {
    json body = json::parse(std::string(r["body"]));
    for (const auto& t : body["tasks"]) {
      if (std::string(t["name"]).rfind("peer-busy-", 0) != 0) continue;
      std::string st = t["status"];
      EXPECT_TRUE(st == "Started" || st == "Warn" || st == "ExitedWarn") << st;
    }
  }
}

}  // namespace
}  // namespace qx::checkin
