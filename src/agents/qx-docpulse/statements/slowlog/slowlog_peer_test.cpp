// The poller against the MongoDB test server, which logs real server logs batch by batch and
// answers getLog with overlapping windows, as a server does.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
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

// A slow find logged at `t` whose filter holds `v`, in the JSON form or the text form.
std::string JsonFind(std::string_view t, int v) {
  return R"({"t":{"$date":"2024-04-01T18:45:)" + std::string(t) +
         R"(+00:00"},"s":"I","c":"COMMAND","id":51803,"ctx":"conn7","msg":"Slow query","attr":{"type":"command","ns":"test.c","command":{"find":"c","filter":{"a":)" +
         std::to_string(v) +
         R"(},"$db":"test"},"docsExamined":10,"nreturned":1,"durationMillis":3}})";
}
std::string TextFind(std::string_view t, int v) {
  return "2019-10-01T12:00:" + std::string(t) +
         "+0000 I COMMAND  [conn12] command test.c command: find { find: \"c\", filter: { a: " +
         std::to_string(v) +
         " } } planSummary: COLLSCAN keysExamined:0 docsExamined:10 numYields:0 nreturned:1 "
         "reslen:100 locks:{} 3ms";
}

class SlowlogPeerTest : public testsupport::MongoPeerTest<> {
 protected:
  void SetUp() override { ResetProcessState(); }
  void TearDown() override { ResetProcessState(); }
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
      // Every line kept: most of these share their millisecond with a line before them, and
      // the batches end between such lines.
      {"JSON log of 6.0, every line",
       R"({"files": ["log-json/hatchet-sample-mongod-6.0.11.log.gz"], "limit": 2500,
           "batch": 40, "window": 100})",
       "", true},
      {"text log of 4.0, every line",
       R"({"files": ["log-text/mtools-mongod_4.0.13_queryratio.log"], "batch": 7,
           "window": 20})",
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetProcessState();
    auto conn = Connect("standalone-6.0");
    ASSERT_TRUE(conn);
    mongo_->Control("POST", "/getlog", c.feed);
    if (*c.fault) mongo_->Fault(c.fault);
    const auto feed = mongo_->Control("GET", "/getlog");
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
    auto state = checkin::StartWithTimeout(kName, 0s, runtime::RealClock());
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
      if (mongo_->Control("GET", "/getlog").at("pending").get<int>() == 0) ++extra;
      clock.Advance(10s);  // past either pause
    }
    EXPECT_TRUE(testsupport::PendingWithin(clock, 2, "the pause after the last poll"));
    ticker->Stop();
    run.Join();
    EXPECT_EQ(sampled.Len(), want);
    EXPECT_EQ(GetPollCounters().parsedQueries.load(), want);
    EXPECT_EQ(state->Get(), checkin::kOK);
    if (*c.fault) {
      EXPECT_TRUE(log.Has("[WARN] getLog failed: (HostUnreachable) injected")) << log.Text();
    }
  }
}

// The server writes many lines in one millisecond; a poll that runs between two of them must
// leave the second for the next poll, and take it once.
TEST_F(SlowlogPeerTest, LinesSharingTheWatermarksMillisecondAreTakenOnce) {
  const struct {
    const char* what;
    std::vector<std::string> lines;  // logged one a poll
    std::vector<uint64_t> events, fresh;
  } cases[] = {
      {"JSON: a poll between two lines of one millisecond",
       {JsonFind("01.100", 1), JsonFind("01.100", 2)},
       {1, 1, 0},
       {1, 1, 0}},
      {"text: a poll between two lines of one millisecond",
       {TextFind("01.100", 1), TextFind("01.100", 2)},
       {1, 1, 0},
       {1, 1, 0}},
      {"exact repeats: each is a line of its own",
       {JsonFind("01.100", 1), JsonFind("01.100", 1), JsonFind("01.100", 1)},
       {1, 1, 1, 0},
       {1, 1, 1, 0}},
      {"text exact repeats", {TextFind("01.1", 1), TextFind("01.1", 1)}, {1, 1, 0}, {1, 1, 0}},
      // Of the lines at 02.5, the watermark's new millisecond, only the one taken counts.
      {"the watermark moves on",
       {JsonFind("01.100", 1), JsonFind("02.500", 1), JsonFind("02.500", 2)},
       {1, 1, 1, 0},
       {1, 1, 1, 0}},
      // A line that does not decode is never new, at the watermark's millisecond too.
      {"an undecodable line between them",
       {JsonFind("01.100", 1), R"({"t":{"$date":"2024-04-01T18:45:01.100+00:00"},"s":)",
        JsonFind("01.100", 2)},
       {1, 0, 1, 0},
       {1, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetProcessState();
    auto conn = Connect("standalone-6.0");
    ASSERT_TRUE(conn);
    mongo_->Control("POST", "/getlog", nlohmann::json{{"lines", c.lines}, {"batch", 1}}.dump());
    auto source = FromConnector(conn);
    runtime::Chan<EventPtr> metrics(64), samples(64);
    std::vector<uint64_t> events, fresh;
    for (size_t i = 0; i < c.events.size(); ++i) {
      auto r = fetchLogLines(*source, metrics, samples);
      ASSERT_TRUE(r.ok()) << r.error().message();
      events.push_back(r->events);
      fresh.push_back(r->fresh);
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(fresh, c.fresh);
    // Each line's own event, once.
    std::multiset<std::string> texts, want;
    while (auto e = samples.TryRecv()) texts.insert(std::string((*e)->Text()));
    for (const auto& l : c.lines) {
      if (ParseAlone(l).event) want.insert(ParseAlone(l).event->Text());
    }
    EXPECT_EQ(texts, want);
  }
}

// A server that writes more lines between two polls than getLog returns: its count of lines
// written tells how many no poll read, and which lines of each reply are new.
TEST_F(SlowlogPeerTest, TheServersCountTellsTheLinesNoPollRead) {
  auto conn = Connect("standalone-6.0");
  ASSERT_TRUE(conn);
  mongo_->Control("POST", "/getlog",
                  R"({"files": ["log-json/hatchet-sample-mongod-6.0.11.log.gz"], "skip": 2000,
                      "limit": 2500, "batch": 1200})");
  const auto lines = mongo_->Control("GET", "/getlog").at("lines").get<std::vector<std::string>>();
  ASSERT_EQ(lines.size(), 2500u);
  const auto events_of = [&](size_t from, size_t to) {
    uint64_t n = 0;
    for (size_t i = from; i < to; ++i) n += ParseAlone(lines[i]).event ? 1 : 0;
    return n;
  };
  const struct {
    uint64_t missed, events, fresh_at_most;
  } want[] = {
      {0, events_of(1200 - 1024, 1200), 1024},  // the first poll: the whole reply, by time
      {1200 - 1024, events_of(2400 - 1024, 2400), 1024},
      {0, events_of(2400, 2500), 100},
  };
  auto source = FromConnector(conn);
  runtime::Chan<EventPtr> metrics(2048), samples(2048);
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    auto r = fetchLogLines(*source, metrics, samples);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->fetched, 1024u);
    EXPECT_EQ(r->missed, want[i].missed);
    EXPECT_EQ(r->events, want[i].events);
    EXPECT_LE(r->fresh, want[i].fresh_at_most);
    while (metrics.TryRecv()) {
    }
    while (samples.TryRecv()) {
    }
  }
  EXPECT_GT(want[2].events, 50u);
}

}  // namespace
}  // namespace qx::slowlog
