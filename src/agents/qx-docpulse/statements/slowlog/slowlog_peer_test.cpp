// The poller against the MongoDB test server, which logs real server logs batch by batch and
// answers getLog with overlapping windows, as a server does.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "agents/checkin/checkin.h"
#include "agents/qx-docpulse/statements/slowlog/slowlog.h"
#include "agents/qx-docpulse/statements/slowlog/slowlog_testing.h"
#include "agents/qx-docpulse/statements/slowlog_common/slowlog_common.h"
#include "agents/qx-docpulse/statements/slowlog_json/slowlog_json.h"
#include "agents/qx-docpulse/statements/slowlog_text/slowlog_text.h"
#include "core/runtime/task.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"
#include "support/wait_until.h"

namespace qx::slowlog {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeTicker;

constexpr const char* kName = "GetSlowlogQueryMetrics";

void ResetProcessState() {
  slowlog_common::SetWatermark({});
  auto& pc = GetPollCounters();
  pc.fetchedLines = 0;
  pc.newLines = 0;
  pc.parsedQueries = 0;
}

slowlog_common::LineResult ParseAlone(const std::string& line) {
  slowlog_common::SetWatermark({});
  auto r =
      line.front() == '{' ? slowlog_json::ParseLogLine(line) : slowlog_text::ParseLogLine(line);
  slowlog_common::SetWatermark({});
  return r;
}

// Whether some second holds timestamp texts of different lengths (".1" beside ".123").
bool MixedFractionWidths(const std::vector<std::string>& texts) {
  std::map<std::string, std::set<size_t>> widths;
  for (const auto& t : texts) widths[t.substr(0, 19)].insert(t.size());
  for (const auto& [sec, w] : widths) {
    if (w.size() > 1) return true;
  }
  return false;
}

class SlowlogPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProcessState(); }
  void TearDown() override { ResetProcessState(); }

  testpeers::MongoPeer peer;
};

TEST_F(SlowlogPeerTest, BatchesOfRealLogsLoseNoLine) {
  const struct {
    const char* what;
    const char* feed;
    const char* fault;  // a fault of the test server for one getLog, or ""
    bool json;
  } cases[] = {
      {"JSON log of 6.0, a refused poll and a reply cut short",
       R"({"files": ["log-json/hatchet-sample-mongod-6.0.11.log.gz"], "limit": 2500,
           "increasing_times": true, "batch": 40, "window": 100,
           "errors": {"4": {"code": 6, "codeName": "HostUnreachable", "errmsg": "injected"}}})",
       R"({"command": "getLog", "kind": "close-mid-reply", "times": 1})", true},
      {"text log of 4.0", R"({"files": ["log-text/mtools-mongod_4.0.13_queryratio.log"],
           "increasing_times": true, "batch": 7, "window": 20})",
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetProcessState();
    auto conn = testsupport::ConnectToPeer(peer, "standalone-6.0");
    ASSERT_TRUE(conn);
    peer.Control("POST", "/getlog", c.feed);
    if (*c.fault) peer.Fault(c.fault);
    const auto feed = peer.Control("GET", "/getlog");
    const auto lines = feed.at("lines").get<std::vector<std::string>>();
    // Each line parsed on its own says what the poller must find.
    size_t want = 0;
    std::vector<std::string> texts;
    for (const auto& l : lines) {
      auto r = ParseAlone(l);
      if (r.event) ++want;
      if (!r.ts.empty()) texts.push_back(r.ts);
    }
    ASSERT_GT(want, 20u);
    if (c.json) {
      EXPECT_TRUE(MixedFractionWidths(texts));
    }

    testsupport::CapturedLog log;
    runtime::ManualClock clock;
    auto ticker = std::make_shared<FakeTicker>();
    auto state = checkin::StartWithTimeout(kName, 0s);
    runtime::Chan<EventPtr> sampled(10000);
    Poller p;
    p.out_metrics = runtime::Chan<telemetry::Sample>(100);
    p.one_sec = ticker;
    p.state = state;
    p.source = FromConnector(conn);
    p.sample_task = [sampled](runtime::Chan<EventPtr> events) {
      while (auto e = events.Recv()) (void)sampled.TrySend(*e);
    };
    p.host_var = [](const std::string&) { return std::pair<std::string, bool>{"1", true}; };
    p.clock = &clock;
    runtime::Thread run("poller", [p] { GetSlowlogQueryMetrics(p); });
    EXPECT_EQ(testsupport::RecvWithin(ticker->subscribed, "the poller's subscription"), kName);
    ASSERT_TRUE(ticker->Sub(kName)->ch.Send(clock.Now()));
    // Poll until the feed has logged everything, then once more.
    for (int extra = 0; extra < 2;) {
      if (!testsupport::PendingWithin(clock, 2, "the minute timer and the pause")) break;
      if (peer.Control("GET", "/getlog").at("pending").get<int>() == 0) ++extra;
      clock.Advance(10s);  // past either pause
    }
    EXPECT_TRUE(testsupport::PendingWithin(clock, 2, "the pause after the last poll"));
    ticker->Stop();
    run.Join();
    EXPECT_EQ(sampled.Len(), want);
    EXPECT_EQ(GetPollCounters().parsedQueries.load(), want);
    EXPECT_EQ(state->Get(), checkin::kOK);
    if (c.json) {
      EXPECT_TRUE(log.Has("[WARN] getLog failed: (HostUnreachable) injected")) << log.Text();
    }
  }
}

}  // namespace
}  // namespace qx::slowlog
