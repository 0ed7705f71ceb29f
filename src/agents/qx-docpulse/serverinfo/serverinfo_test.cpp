/*
 * Tests the sender at three depths: tick by tick with a scripted reader, through the whole task
 * body with prepared channels, and through the real reader against a MongoDB test server. The
 * scripted reader counts its calls, which lets the schedule be checked without any waiting, and
 * scripted draws replace the random source. Other tests check the decoding and flattening of
 * profiler settings, which the sender shares with the host variables. Log lines, check-in state
 * and queued records are the results compared.
 */
#include "agents/qx-docpulse/serverinfo/serverinfo.h"

#include <gtest/gtest.h>

#include <deque>
#include <iterator>
#include <set>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "peers/mongo_peer.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"

namespace qx::docpulse {
namespace {

using namespace std::chrono_literals;
using runtime::Chan;
using runtime::Error;
using runtime::Status;
using Reading = runtime::Result<ProfilingStatus>;

// The fields are threshold, sample rate, profiling level and ok, in that order, so only the
// threshold varies here.
ProfilingStatus Good(int64_t ms) { return ProfilingStatus{ms, 1.0, 0, 1}; }

class FakeReader final : public ProfileReader {
 public:
  explicit FakeReader(std::deque<Reading> script) : script_(std::move(script)) {}
  // Hands out the scripted readings in order and then good ones of 100 ms without end. A case can
  // therefore script one failure and still see the next reading succeed.
  Reading ReadProfilingStatus() override {
    ++calls;
    if (script_.empty()) return Good(100);
    Reading r = script_.front();
    script_.pop_front();
    return r;
  }
  int calls = 0;

 private:
  std::deque<Reading> script_;
};

// The sender driven tick by tick.
struct SenderRun {
  // Large enough that no record is dropped in these runs, so the number of records equals the
  // number of good readings.
  Chan<common::MetricAgentData> info{512};
  std::shared_ptr<checkin::State> state;
  FakeReader reader;
  std::deque<int64_t> draws;
  // Declared after the state and the reader because it keeps references to both, and members are
  // built in the order of declaration.
  ServerInfoSender sender;
  bool ended = false;

  // Draws are used from the front, and 0, the shortest wait, stands in once they run out. Each
  // draw also checks that the sender asks for a range of 61.
  SenderRun(const std::string& name, std::deque<Reading> script, std::deque<int64_t> d = {})
      : state(checkin::StartWithTimeout(name, 0s, runtime::RealClock())),
        reader(std::move(script)),
        draws(std::move(d)),
        sender(info, *state, reader, [this](int64_t n) {
          EXPECT_EQ(n, 61);
          if (draws.empty()) return int64_t{0};
          int64_t v = draws.front();
          draws.pop_front();
          return v;
        }) {}
  // Ticks `from` to `to` (counted from 1), the readings expected at the ticks of `at`.
  void Ticks(int from, int to, const std::set<int>& at) {
    for (int k = from; k <= to && !ended; ++k) {
      ended = !sender.Tick();
      // Counts the readings due up to tick k. With readings at 1, 31 and 121, tick 40 expects 2
      // calls, so both a late and an early reading fail at the very tick where they differ.
      int want = static_cast<int>(std::distance(at.begin(), at.upper_bound(k)));
      ASSERT_EQ(reader.calls, want) << "after tick " << k;
    }
  }
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    while (auto r = info.TryRecv()) out.push_back(r->Name + "=" + r->Value);
    return out;
  }
};

TEST(ServerInfo, ReadsAtTheFirstTickThenEvery30To90Ticks) {
  // The draws 0, 60 and 17 give waits of 30, 90 and 47 ticks: 1 + 30 = 31, then 121, then 168. The
  // default draw of 0 adds 30 more for 198, and the next reading would fall at 228, past the end.
  SenderRun run("sendServerInfo-schedule", {}, {0, 60, 17});
  // Readings 30, 90 and 47 ticks apart; the fourth draw (none scripted) is 0 again.
  run.Ticks(1, 200, {1, 31, 121, 168, 198});
  EXPECT_FALSE(run.ended);
  EXPECT_EQ(run.Records().size(), 5u);
  EXPECT_EQ(run.state->Get(), checkin::kOK);
}

// Given the ticker's period, the sender wakes only for the readings: a ticker that honours
// SetPeriod(n, 0) as the shared tickers do (the n-th tick from now, then every n-th) delivers
// the same ticks that the countdown reads at, and no others.
TEST(ServerInfo, TheTickerDeliversOnlyTheTicksThatRead) {
  Chan<common::MetricAgentData> info{512};
  auto state = checkin::StartWithTimeout("sendServerInfo-every", 0s, runtime::RealClock());
  FakeReader reader({});
  std::deque<int64_t> draws = {0, 60, 17};
  // These two stand for the ticker: its period, and how many ticks it still has to swallow before
  // the next delivery.
  int64_t n = 1, skip = 0;
  ServerInfoSender sender(
      info, *state, reader,
      [&draws](int64_t) {
        const int64_t v = draws.empty() ? 0 : draws.front();
        if (!draws.empty()) draws.pop_front();
        return v;
      },
      [&n, &skip](int64_t every, int64_t phase) {
        ASSERT_EQ(phase, 0);
        n = every;
        // The n-th tick from now is the one delivered, so n - 1 are skipped. After tick 1 with a
        // period of 30, ticks 2 to 30 are swallowed and 31 arrives.
        skip = every - 1;
      });
  std::vector<int> delivered, read;
  for (int k = 1; k <= 200; ++k) {
    if (skip > 0) {
      --skip;
      continue;
    }
    // Repeats the current period, as a ticker left alone would. The sender sets a new one during
    // each Tick here, which replaces this value.
    skip = n - 1;
    delivered.push_back(k);
    const int before = reader.calls;
    ASSERT_TRUE(sender.Tick());
    if (reader.calls > before) read.push_back(k);
  }
  EXPECT_EQ(read, (std::vector<int>{1, 31, 121, 168, 198}));
  // Equality shows that no delivered tick was spent on counting down: each of them led to a
  // reading.
  EXPECT_EQ(delivered, read);
}

TEST(ServerInfo, WhatEachReadingDoes) {
  struct Case {
    const char* name;
    Reading reading;
    std::vector<std::string> lines;
    std::string status;
    bool ends;
    std::vector<std::string> records;
  } cases[] = {
      {"threshold", Good(100), {}, checkin::kOK, false, {"slowOpThresholdMs=100"}},
      {"zero threshold", Good(0), {}, checkin::kOK, false, {"slowOpThresholdMs=0"}},
      {"unknown command",
       Error("(CommandNotFound) no such command: 'profile'", "59"),
       {"[INFO] sendServerInfo: profile unsupported; exiting"},
       checkin::kOK,
       true,
       {}},
      {"not authorized",
       Error("(Unauthorized) not authorized on admin to execute command", "13"),
       {"[WARN] sendServerInfo: profile not authorized; exiting: (Unauthorized) not authorized "
        "on admin to execute command"},
       checkin::kError,
       true,
       {}},
      {"lost connection",
       Error("connection closed"),
       {"[WARN] sendServerInfo: profile failed: connection closed"},
       checkin::kError,
       false,
       {}},
      {"negative threshold",
       ProfilingStatus{-1, 1, 0, 1},
       {"[WARN] sendServerInfo: profile failed: ok=1 slowms=-1"},
       checkin::kError,
       false,
       {}},
      {"ok not 1",
       ProfilingStatus{0, 0, 0, 0},
       {"[WARN] sendServerInfo: profile failed: ok=0 slowms=0"},
       checkin::kError,
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CapturedLog log;
    // Only the first reading is scripted, so a case that goes on gets the reader's default of 100
    // ms at tick 31.
    SenderRun run(std::string("sendServerInfo-") + c.name, {c.reading});
    run.Ticks(1, 1, {1});
    EXPECT_EQ(run.ended, c.ends);
    // The countdown stands: the next reading is 30 ticks later, and it works.
    if (!c.ends) run.Ticks(2, 32, {1, 31});
    EXPECT_EQ(log.Lines(), c.lines);
    // A lost connection, for example, sets Error at tick 1 and is back at OK after tick 31, while
    // a refused command ends the task and leaves Error standing.
    EXPECT_EQ(run.state->Get(), c.ends || c.status == checkin::kOK ? c.status : checkin::kOK)
        << "a failed reading followed by a good one ends at OK";
    auto records = run.Records();
    // Three outcomes: a failure that goes on leaves just the record of the second reading, a good
    // first reading leaves two, and a task that ended leaves none.
    if (!c.ends && c.status != checkin::kOK) {
      EXPECT_EQ(records, std::vector<std::string>{"slowOpThresholdMs=100"});
    } else if (!c.ends) {
      EXPECT_EQ(records.size(), 2u);
      EXPECT_EQ(records.at(0), c.records.at(0));
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(ServerInfo, AFullQueueDropsTheRecordSilently) {
  testsupport::CapturedLog log;
  Chan<common::MetricAgentData> info(1);
  // Fills the single place in the queue, so the sender's own record cannot fit.
  ASSERT_TRUE(info.TrySend({common::kPlainValue, "x", "1"}));
  Chan<runtime::Time> ticks(1);
  ASSERT_TRUE(ticks.TrySend(runtime::Time{}));
  // A closed channel still delivers the tick already in it and then ends the loop, which lets the
  // whole task body run on the test's own thread.
  ticks.Close();
  FakeReader reader({});
  auto state = checkin::StartWithTimeout("sendServerInfo-full", 0s, runtime::RealClock());
  sendServerInfo(info, ticks, *state, reader, [](int64_t) { return 0; });
  EXPECT_EQ(reader.calls, 1);
  // The earlier record is still at the front: the new one was dropped, not put in its place.
  EXPECT_EQ(info.TryRecv()->Name, "x");
  EXPECT_TRUE(log.Lines().empty());
  // Without a queue the task returns at once.
  sendServerInfo(Chan<common::MetricAgentData>(), ticks, *state, reader, nullptr);
  EXPECT_EQ(reader.calls, 1);
}

// The phrases match in any letter case and anywhere in the message, since servers add the
// command's name or other text around them.
TEST(ServerInfo, IsNoCmd) {
  EXPECT_FALSE(isNoCmd(std::nullopt));
  for (const char* t : {"Bad Cmd", "no such command: 'profile'", "Unrecognized command",
                        "x unsupported command y"}) {
    EXPECT_TRUE(isNoCmd(Error(t))) << t;
  }
  EXPECT_FALSE(isNoCmd(Error("not authorized")));
}

// A rate strictly between 0 and 1 is written with three decimals, so 0.25 becomes 0.250. The other
// rates come out as whole numbers: 0 as 1, anything negative as 0, and 1 or more as 1.
TEST(ServerInfo, LoadToMap) {
  struct Case {
    double rate;
    const char* text;
  } cases[] = {{0.5, "0.500"}, {0, "1"}, {-0.1, "0"}, {1, "1"}, {2, "1"}, {0.25, "0.250"}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    hostvars::LoadToMap(ProfilingStatus{100, c.rate, 2, 1}, vars);
    EXPECT_EQ(vars, (std::map<std::string, std::string>{{"profiler_slow_query_ms", "100"},
                                                        {"profiler_level", "2"},
                                                        {"profiler_sample_rate", c.text}}));
  }
}

// The reader on the shared connector, against the MongoDB test server.
TEST(ServerInfo, ReadsTheServersProfilerSettings) {
  testpeers::MongoPeer peer;
  auto conn = testsupport::ConnectTo(peer, {.timeout = 5000ms});
  ASSERT_TRUE(conn);
  auto reader = NewConnectorProfileReader(conn);
  auto r = reader->ReadProfilingStatus();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->SlowOpThresholdMs, 100);
  EXPECT_EQ(r->Ok, 1);
  // The same reader is kept while the reply changes, which shows that each call asks the server
  // again. The reply also mixes a double, an integer and a wrapped long.
  peer.SetReply("profile", R"({"ok": 1.0, "was": 2, "slowms": {"$numberLong": "250"},
                              "sampleRate": 0.5})");
  r = reader->ReadProfilingStatus();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->SlowOpThresholdMs, 250);
  EXPECT_EQ(r->ProfilingLevel, 2);
  EXPECT_EQ(r->SampleRate, 0.5);
  // An ok of 0 from the server arrives as an error, not as settings whose Ok field is 0.
  peer.SetReply("profile", R"({"ok": 0, "errmsg": "no such command: 'profile'", "code": 59,
                              "codeName": "CommandNotFound"})");
  r = reader->ReadProfilingStatus();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isNoCmd(r.error())) << r.error().message();
  peer.SetReply("profile", R"({"ok": 0, "errmsg": "not authorized on admin", "code": 13,
                              "codeName": "Unauthorized"})");
  r = reader->ReadProfilingStatus();
  ASSERT_FALSE(r.ok());
  // The server's numeric code is carried as text.
  EXPECT_EQ(r.error().code(), "13");
  EXPECT_FALSE(isNoCmd(r.error()));
}

// The sender reads any number or boolean, a fraction cut; anything else fails.
TEST(ServerInfo, ReadsNumbersLeniently) {
  // The value 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that an
  // integer does not pass through one. At 1e300 the number does not fit the field, and the case
  // expects the default threshold instead of an error.
  const struct {
    bsondoc::Document reply;
    std::string error;
    ProfilingStatus want;
  } cases[] = {
      {{{"ok", 1.0}, {"slowms", "100"}}, "profile: \"slowms\" is not a number", {}},
      {{{"ok", 1.0}, {"was", bsondoc::Null{}}}, "profile: \"was\" is not a number", {}},
      {{{"ok", true}, {"slowms", 99.9}, {"was", int32_t{2}}, {"sampleRate", 0.5}},
       "",
       {99, 0.5, 2, 1}},
      {{{"slowms", int64_t{9007199254740993}}}, "", {9007199254740993, 0, 0, 0}},
      {{{"slowms", 1e300}}, "", {}},
  };
  for (const auto& c : cases) {
    ProfilingStatus p;
    Status st = hostvars::DecodeProfilingStatus(c.reply, p, hostvars::ProfileNumbers::kLenient);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error);
    // After an error the fields are not compared, so these cases promise nothing about what a
    // failed decode leaves behind.
    if (!st.ok()) continue;
    EXPECT_EQ(p.SlowOpThresholdMs, c.want.SlowOpThresholdMs);
    EXPECT_EQ(p.SampleRate, c.want.SampleRate);
    EXPECT_EQ(p.ProfilingLevel, c.want.ProfilingLevel);
    EXPECT_EQ(p.Ok, c.want.Ok);
  }
}

}  // namespace
}  // namespace qx::docpulse
