#include "agents/qx-docpulse/statements/slowlog/slowlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "agents/checkin/checkin.h"
#include "agents/proto/mongo/mongodigest/mongodigest.h"
#include "agents/qx-docpulse/statements/slowlog/slowlog_testing.h"
#include "agents/qx-docpulse/statements/slowlog_common/slowlog_common.h"
#include "core/gzip/gzip.h"
#include "core/runtime/mutex.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"
#include "support/captured_log.h"
#include "support/paths.h"
#include "support/wait_until.h"

namespace qx::slowlog {
namespace {

using testing_support::FakeSub;
using testing_support::FakeTicker;

using namespace std::chrono_literals;

constexpr size_t kWindow = 1024;  // the lines a server keeps for getLog

// A slow find on connection 7 of database `db`, logged at `t`.
std::string FindLine(std::string_view t, std::string_view db = "test") {
  return R"({"t":{"$date":")" + std::string(t) +
         R"("},"s":"I","c":"COMMAND","id":51803,"ctx":"conn7","msg":"Slow query","attr":{"type":"command","ns":")" +
         std::string(db) + R"(.c","command":{"find":"c","filter":{"a":1},"$db":")" +
         std::string(db) +
         R"("},"planSummary":"COLLSCAN","docsExamined":10,"nreturned":1,"durationMillis":3}})";
}
// A line that is no slow operation.
std::string PlainLine(std::string_view t) {
  return R"({"t":{"$date":")" + std::string(t) +
         R"("},"s":"I","c":"NETWORK","id":22943,"ctx":"listener","msg":"Connection accepted","attr":{}})";
}
// A line that is no slow operation, told apart from others of its time by `n`.
std::string PlainLine(std::string_view t, int n) {
  return R"({"t":{"$date":")" + std::string(t) +
         R"("},"s":"I","c":"NETWORK","id":22943,"ctx":"listener","msg":"Connection accepted","attr":{"connectionCount":)" +
         std::to_string(n) + "}}";
}
std::string At(int sec, std::string_view frac = "000") {
  return "2024-04-01T18:45:" + std::string(sec < 10 ? "0" : "") + std::to_string(sec) + "." +
         std::string(frac) + "+00:00";
}

void ResetProcessState() {
  slowlog_common::SetWatermark({});
  auto& pc = GetPollCounters();
  pc.fetchedLines = 0;
  pc.newLines = 0;
  pc.parsedQueries = 0;
  auto& lc = slowlog_common::GetCounters();
  lc.truncatedDigests = 0;
  lc.truncatedDurations = 0;
  lc.tokenDurations = 0;
}

// Replies scripted one per call (the last repeats); a reply with `fail` set throws. Each call
// is announced on `calls`.
class FakeSource final : public LogSource {
 public:
  struct Reply {
    std::vector<std::string> lines;
    std::string error{};                // non-empty: the driver's error
    bool fail = false;                  // an unexpected failure inside the loop
    std::optional<uint64_t> written{};  // the server's count of lines written
    uint64_t left_out = 0;              // lines of the reply not passed on
  };
  explicit FakeSource(std::vector<Reply> replies) : replies_(std::move(replies)) {}

  runtime::Result<LogReply> GetLog() override {
    Reply r;
    {
      runtime::MutexLock l(mu_);
      r = replies_[std::min(next_, replies_.size() - 1)];
      ++next_;
    }
    (void)calls.TrySend(runtime::Unit{});
    if (r.fail) throw std::runtime_error("injected failure");
    if (!r.error.empty()) return runtime::Error(r.error);
    return LogReply{r.lines, r.written, r.left_out};
  }

  runtime::Chan<runtime::Unit> calls{1000};

 private:
  runtime::Mutex mu_;
  std::vector<Reply> replies_ QX_GUARDED_BY(mu_);
  size_t next_ QX_GUARDED_BY(mu_) = 0;
};

using Reply = FakeSource::Reply;
std::vector<Reply> Polls(std::initializer_list<std::vector<std::string>> polls) {
  std::vector<Reply> out;
  for (const auto& p : polls) out.push_back(Reply{p});
  return out;
}
Reply Err(std::string text) { return Reply{{}, std::move(text)}; }
Reply Fail() { return Reply{{}, "", true}; }

TEST(PollPauseTest, ShrinksWithTheShareOfNewLines) {
  const struct {
    uint64_t fetched, fresh;
    runtime::Duration want;
  } cases[] = {
      {0, 0, 250ms},       {20, 20, 40ms}, {20, 0, 250ms},
      {20, 11, 134'500us}, {3, 1, 180ms},  {1000, 1, 249'790us},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PollPause(c.fetched, c.fresh), c.want) << c.fetched << " " << c.fresh;
  }
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProcessState(); }
  void TearDown() override { ResetProcessState(); }

  runtime::Chan<EventPtr> metrics{1024}, samples{1024};
};

TEST_F(FetchTest, NewCountStartsAtTheFirstNewLine) {
  // The five lines at 5 s below were all taken already.
  FakeSource warm(Polls({std::vector<std::string>(5, PlainLine(At(5)))}));
  ASSERT_TRUE(fetchLogLines(warm, metrics, samples).ok());
  std::vector<std::string> lines;
  for (int i = 1; i <= 9; ++i) lines.push_back(PlainLine(At(i <= 5 ? i : 5)));
  lines.push_back(FindLine(At(6)));  // the 10th: first new
  for (int i = 11; i <= 20; ++i) lines.push_back(PlainLine(At(i % 2 ? 4 : 7)));  // mixed
  FakeSource src(Polls({lines}));
  auto r = fetchLogLines(src, metrics, samples);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->fetched, 20u);
  EXPECT_EQ(r->fresh, 11u);
  EXPECT_EQ(r->events, 1u);
  EXPECT_EQ(r->pause, 134'500us);
  EXPECT_EQ(slowlog_common::GetWatermark().text, "2024-04-01T18:45:07Z");
}

// Within one second, fractions of varying width: as texts ".1Z" sorts after ".12Z", as
// instants it does not; no line may be lost or taken twice.
TEST_F(FetchTest, FractionWidthsWithinOneSecondLoseNoLine) {
  FakeSource src(Polls({{FindLine(At(1, "100"))},
                        {FindLine(At(1, "100")), FindLine(At(1, "120"))},
                        {FindLine(At(1, "100")), FindLine(At(1, "120")), FindLine(At(1, "123")),
                         FindLine("2024-04-01T18:45:01.1234+00:00")}}));
  std::vector<uint64_t> events, fresh;
  for (int i = 0; i < 3; ++i) {
    auto r = fetchLogLines(src, metrics, samples);
    ASSERT_TRUE(r.ok());
    events.push_back(r->events);
    fresh.push_back(r->fresh);
  }
  EXPECT_EQ(events, (std::vector<uint64_t>{1, 1, 2}));
  EXPECT_EQ(fresh, (std::vector<uint64_t>{1, 1, 2}));
  EXPECT_EQ(slowlog_common::GetWatermark().text, "2024-04-01T18:45:01.1234Z");
  EXPECT_EQ(samples.Len(), 4u);
  EXPECT_EQ(metrics.Len(), 4u);
}

TEST_F(FetchTest, LinesAtTheWatermarkAreNotNew) {
  FakeSource src(Polls({{FindLine(At(3)), FindLine(At(3))}, {FindLine(At(3)), FindLine(At(3))}}));
  auto first = fetchLogLines(src, metrics, samples);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->events, 2u);  // a whole poll is judged against the watermark before it
  auto second = fetchLogLines(src, metrics, samples);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->events, 0u);
  EXPECT_EQ(second->fresh, 0u);
  EXPECT_EQ(second->pause, 250ms);
}

// More lines in one millisecond than the memory of taken lines holds: none is taken twice, and
// the memory is free again once the watermark moves on.
TEST_F(FetchTest, TheMemoryOfLinesTakenAtTheWatermarkIsBoundedAndForgotten) {
  std::vector<std::string> crowd;
  for (size_t i = 0; i <= slowlog_common::kMaxTakenLines; ++i) {
    crowd.push_back(PlainLine(At(1), static_cast<int>(i)));
  }
  std::vector<std::string> more = crowd;
  more.push_back(PlainLine(At(1), -1));
  FakeSource src(Polls({crowd,
                        more,
                        {PlainLine(At(2), 1)},
                        {PlainLine(At(2), 1), PlainLine(At(2), 2)},
                        {PlainLine(At(2), 1), PlainLine(At(2), 2)}}));
  std::vector<uint64_t> fresh;
  for (int i = 0; i < 5; ++i) {
    auto r = fetchLogLines(src, metrics, samples);
    ASSERT_TRUE(r.ok());
    fresh.push_back(r->fresh);
  }
  // With the memory full, the new line of that millisecond is lost; once the watermark moves
  // on, each line is taken once again.
  EXPECT_EQ(fresh, (std::vector<uint64_t>{slowlog_common::kMaxTakenLines + 1, 0, 1, 1, 0}));
}

// Lines whose time cannot be read give nothing; the poll tells so only when no line of it has
// a readable time.
TEST_F(FetchTest, PollsWhoseLinesTimesCannotBeRead) {
  const std::string ctime =
      "Wed Jul 13 16:14:35.324 I QUERY    [conn39] query test.c query: "
      "{ a: 1 } planSummary: COLLSCAN ntoreturn:0 nreturned:1 120ms";
  const std::string json_line =
      R"({"t":{"$date":"Wed Jul 13 16:14:35.324"},"s":"I","c":"COMMAND","ctx":"conn1","msg":"x"})";
  const struct {
    const char* what;
    std::vector<std::string> lines;
    std::string shown;  // bounded, up to the line's context
  } cases[] = {
      {"ctime lines",
       {ctime, "Wed Jul 13 16:14:35.325 I NETWORK  [conn39] end connection"},
       "Wed Jul 13 16:14:35.324 I QUERY    [conn39]"},
      {"a JSON line whose time is no time", {"", json_line}, json_line.substr(0, 80)},
      {"a long line without a context", {std::string(200, 'x')}, std::string(80, 'x')},
      {"one readable time among them", {ctime, PlainLine(At(1))}, ""},
      {"one readable time of a line that is not used",
       {ctime, "2024-04-01T18:45:01.000+0000 W NETWORK  [conn39] slow"},
       ""},
      {"lines that are not JSON", {"{", "{\"s\":"}, ""},
      {"no line", {}, ""},
  };
  for (const auto& c : cases) {
    ResetProcessState();
    FakeSource src(Polls({c.lines}));
    auto r = fetchLogLines(src, metrics, samples);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->unreadable_times, c.shown) << c.what;
    EXPECT_EQ(r->events, 0u) << c.what;
  }
}

TEST_F(FetchTest, MetricsGetADigestedCopySamplesTheEventUnlessFull) {
  runtime::Chan<EventPtr> small(1);
  ASSERT_TRUE(small.TrySend(nullptr));  // already full
  FakeSource src(Polls({{FindLine(At(1), "Shop_2024_01"), FindLine(At(2), "Shop_2024_01")}}));
  auto r = fetchLogLines(src, metrics, small);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->events, 2u);  // counted although sampling lost them
  EXPECT_EQ(small.Len(), 1u);
  ASSERT_EQ(metrics.Len(), 2u);
  auto m = metrics.TryRecv();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->Database(), mongodigest::DigestString("Shop_2024_01"));
  EXPECT_NE((*m)->Database(), "Shop_2024_01");
  EXPECT_EQ((*m)->Digest(), "c.find(filter:{a:?})");

  runtime::Chan<EventPtr> roomy(4);
  slowlog_common::SetWatermark({});
  FakeSource again(Polls({{FindLine(At(1), "Shop_2024_01")}}));
  ASSERT_TRUE(fetchLogLines(again, metrics, roomy).ok());
  auto s = roomy.TryRecv();
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->Database(), "Shop_2024_01");
}

// At shutdown the metrics task stops reading; a poll held by its full queue must not hold up
// the exit.
TEST_F(FetchTest, AFullMetricsQueueHoldsThePollOnlyUntilShutdown) {
  runtime::Chan<EventPtr> full(1);
  ASSERT_TRUE(full.TrySend(nullptr));
  runtime::Chan<runtime::Time> ticks(0);
  FakeSource src(Polls({{FindLine(At(1)), FindLine(At(2)), FindLine(At(3))}}));
  runtime::Result<FetchResult> r = runtime::Error("not run");
  runtime::Thread poll("poll", [&] { r = fetchLogLines(src, full, samples, ticks); });
  ASSERT_TRUE(ticks.Send(runtime::Time{}));  // taken and dropped while waiting
  ASSERT_TRUE(full.Recv());                  // room for one
  ticks.Close();
  poll.Join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->events, 3u);
  EXPECT_EQ(samples.Len(), 3u);
  EXPECT_EQ(slowlog_common::GetWatermark().text, "2024-04-01T18:45:03Z");
}

TEST_F(FetchTest, ErrorsCountNothingAndKeepTheWatermark) {
  FakeSource ok(Polls({{FindLine(At(1))}}));
  ASSERT_TRUE(fetchLogLines(ok, metrics, samples).ok());
  FakeSource bad({Err("(HostUnreachable) connection refused")});
  auto r = fetchLogLines(bad, metrics, samples);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "getLog failed: (HostUnreachable) connection refused");
  EXPECT_EQ(slowlog_common::GetWatermark().text, "2024-04-01T18:45:01Z");
}

// ---- judged by the server's count of lines written ----

// A reply as a server gives it: `lines`, and its count of lines written.
Reply Counted(std::vector<std::string> lines, uint64_t written, uint64_t left_out = 0) {
  Reply r{std::move(lines)};
  r.written = written;
  r.left_out = left_out;
  return r;
}

std::string FindLine(std::string_view t, int v) {
  std::string l = FindLine(t);
  l.replace(l.find(R"("a":1)"), 5, R"("a":)" + std::to_string(v));
  return l;
}

// Where the server's count says which lines were added since the last poll, those lines are
// new whatever their times; where it is absent or has gone back, lines are judged by time.
TEST_F(FetchTest, TheServersCountOfLinesTellsWhichAreNew) {
  const std::string ahead = FindLine("2099-01-01T00:00:00.000+00:00");
  const auto F = [](int sec, std::string_view frac = "000") { return FindLine(At(sec, frac)); };
  const struct {
    const char* what;
    std::vector<Reply> polls;
    std::vector<uint64_t> events, fresh, missed;
  } cases[] = {
      {"after a line dated 2099, later lines",
       {Counted({F(1)}, 1), Counted({F(1), ahead}, 2), Counted({F(1), ahead, F(2), F(3)}, 4),
        Counted({F(1), ahead, F(2), F(3)}, 4)},
       {1, 1, 2, 0},
       {1, 1, 2, 0},
       {0, 0, 0, 0}},
      {"after the clock stepped back 4 s",
       {Counted({F(10), F(11)}, 2), Counted({F(10), F(11), F(7), F(8)}, 4),
        Counted({F(10), F(11), F(7), F(8), F(9)}, 5)},
       {2, 2, 1},
       {2, 2, 1},
       {0, 0, 0}},
      {"a line 2 ms older than the one before it",
       {Counted({F(1, "005")}, 1), Counted({F(1, "005"), F(1, "003")}, 2)},
       {1, 1},
       {1, 1},
       {0, 0}},
      {"a line of the watermark's millisecond, and again that line's text",
       {Counted({F(1)}, 1), Counted({F(1), F(1)}, 2), Counted({F(1), F(1), F(1)}, 3)},
       {1, 1, 1},
       {1, 1, 1},
       {0, 0, 0}},
      {"lines that are no slow operation are new once",
       {Counted({PlainLine(At(1)), F(2)}, 2),
        Counted({PlainLine(At(1)), F(2), PlainLine(At(0))}, 3),
        Counted({PlainLine(At(1)), F(2), PlainLine(At(0))}, 3)},
       {1, 0, 0},
       {2, 1, 0},
       {0, 0, 0}},
      // More lines between two polls than the reply holds: every line of it is new, and the
      // rest were lost.
      {"a burst",
       {Counted({F(1)}, 1), Counted({F(4), F(5)}, 10), Counted({F(5), F(6)}, 11)},
       {1, 2, 1},
       {1, 2, 1},
       {0, 7, 0}},
      // A restarted server counts from 0 again: its lines are judged by time, as are those
      // of a reply without a count, and the lines taken by count at the watermark's
      // millisecond are not taken again.
      {"a count gone back",
       {Counted({F(1), F(2)}, 2), Counted({F(1), F(2), FindLine(At(2), 7)}, 3),
        Counted({F(2), FindLine(At(2), 7), F(0), FindLine(At(2), 8), F(3)}, 1),
        Counted({F(0), F(3), F(4)}, 2)},
       {2, 1, 2, 1},
       {2, 1, 2, 1},
       {0, 0, 0, 0}},
      // A count after a reply without one is the first again: by time.
      {"no count",
       {Counted({F(1)}, 1), Reply{{F(1), F(0), F(2)}}, Counted({F(1), F(0), F(2), F(1, "5")}, 4),
        Counted({F(1), F(0), F(2), F(1, "5"), F(0, "5")}, 5)},
       {1, 1, 0, 1},
       {1, 1, 0, 1},
       {0, 0, 0, 0}},
      // Positions no longer match the count: by time, but the count is kept for the next.
      {"a reply with lines left out",
       {Counted({F(1)}, 1), Counted({F(1), F(0), F(2)}, 4, 1), Counted({F(0), F(2), F(1, "5")}, 5)},
       {1, 1, 1},
       {1, 1, 1},
       {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetProcessState();
    FakeSource src(c.polls);
    std::vector<uint64_t> events, fresh, missed;
    for (size_t i = 0; i < c.polls.size(); ++i) {
      auto r = fetchLogLines(src, metrics, samples);
      ASSERT_TRUE(r.ok());
      events.push_back(r->events);
      fresh.push_back(r->fresh);
      missed.push_back(r->missed);
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(fresh, c.fresh);
    EXPECT_EQ(missed, c.missed);
    while (metrics.TryRecv()) {
    }
    while (samples.TryRecv()) {
    }
  }
}

// The time of a line in either form, for the tests' own reshaping of real logs.
std::optional<iso8601::Time> TimeOf(const std::string& line) {
  constexpr std::string_view kLead = R"({"t":{"$date":")";
  std::string_view text = line;
  if (line.rfind(kLead, 0) == 0) {
    text = text.substr(kLead.size());
    text = text.substr(0, text.find('"'));
  } else {
    text = text.substr(0, text.find(' '));
  }
  auto t = iso8601::Parse(text, iso8601::UTC());
  if (!t.ok()) return std::nullopt;
  return *t;
}

// A real log as real servers also write it: the first line dated a year ahead of the rest
// (a clock set wrong, then mended), and every two neighbouring lines 1 to 3 ms apart written
// the other way round, as a server's threads do.
std::vector<std::string> Roughened(std::vector<std::string> lines) {
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto a = TimeOf(lines[i]), b = TimeOf(lines[i + 1]);
    if (!a || !b) continue;
    const int64_t ms = (b->UnixNano() - a->UnixNano()) / 1'000'000;
    if (ms >= 1 && ms <= 3) {
      std::swap(lines[i], lines[i + 1]);
      ++i;
    }
  }
  std::string& first = lines.front();
  const size_t year = first.front() == '{' ? std::string_view(R"({"t":{"$date":")").size() : 0;
  const int y = std::stoi(first.substr(year, 4));
  first.replace(year, 4, std::to_string(y + 1));
  return lines;
}

std::vector<std::string> RealLog(const std::string& name, size_t skip, size_t limit) {
  std::string text;
  if (name.ends_with(".gz")) {
    std::ifstream in(testsupport::FixturesDir() + "/" + name, std::ios::binary);
    std::string gz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plain = gzip::Decompress(gz, 64 << 20);
    if (plain.ok()) text = std::move(*plain);
  } else {
    std::ifstream in(testsupport::FixturesDir() + "/" + name);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::istringstream s(text);
  std::vector<std::string> out;
  size_t n = 0;
  for (std::string line; std::getline(s, line) && out.size() < limit; ++n) {
    if (n >= skip) out.push_back(line);
  }
  return out;
}

// What tells one slow operation from another in these logs.
std::string Key(query::QueryEvent& e) {
  return std::string(e.Text()) + " | " + e.Digest() + " | " +
         std::to_string(e.Timestamp().time_since_epoch().count());
}

std::multiset<std::string> EventsOfEachLineAlone(const std::vector<std::string>& lines) {
  std::multiset<std::string> want;
  for (const auto& l : lines) {
    slowlog_common::SetWatermark({});
    FakeSource one(Polls({{l}}));
    runtime::Chan<EventPtr> m(4), s(4);
    auto r = fetchLogLines(one, m, s);
    if (r.ok() && r->events == 1) want.insert(Key(**s.TryRecv()));
  }
  slowlog_common::SetWatermark({});
  return want;
}

// A real log, made rough, served in growing slices as a server serves its recent lines: every
// slow operation is taken once, wherever the polls cut it, and no line is counted new twice.
TEST_F(FetchTest, GrowingSlicesOfARoughRealLogGiveEverySlowOperationOnce) {
  const struct {
    const char* what;
    std::vector<std::string> log;
    size_t slow;  // the slow operations it holds
  } cases[] = {
      {"JSON log of 6.0",
       Roughened(RealLog("log-json/hatchet-sample-mongod-6.0.11.log.gz", 2001, 120)), 120},
      {"text log of 4.0",
       Roughened(RealLog("log-text/mtools-mongod_4.0.13_queryratio.log", 0, 200)), 68},
      // Of other components mostly, whose lines the parser does not use: once they were new
      // in every poll.
      {"text log of 4.2", Roughened(RealLog("log-text/mtools-mongod_4.2.18_x509.log", 0, 400)), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t n = c.log.size();
    ASSERT_GT(n, 100u);
    const std::multiset<std::string> want = EventsOfEachLineAlone(c.log);
    ASSERT_EQ(want.size(), c.slow);
    // The server's recent lines after `cut` of them were written.
    auto served = [&](size_t cut) {
      const size_t from = cut > kWindow ? cut - kWindow : 0;
      return Counted({c.log.begin() + from, c.log.begin() + cut}, cut);
    };
    std::vector<std::vector<size_t>> runs;
    std::vector<size_t> each_line;
    for (size_t cut = 1; cut <= n; ++cut) each_line.push_back(cut);
    runs.push_back(each_line);
    for (size_t cut = 1; cut < n; ++cut) runs.push_back({cut, n});
    for (const auto& cuts : runs) {
      ResetProcessState();
      std::vector<Reply> replies;
      for (size_t cut : cuts) replies.push_back(served(cut));
      FakeSource src(replies);
      std::multiset<std::string> got;
      uint64_t fresh = 0;
      for (size_t i = 0; i < cuts.size(); ++i) {
        auto r = fetchLogLines(src, metrics, samples);
        ASSERT_TRUE(r.ok());
        fresh += r->fresh;
        while (auto e = samples.TryRecv()) got.insert(Key(**e));
        while (metrics.TryRecv()) {
        }
      }
      if (got != want || fresh > n) {
        std::vector<std::string> lost, twice;
        std::set_difference(want.begin(), want.end(), got.begin(), got.end(),
                            std::back_inserter(lost));
        std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                            std::back_inserter(twice));
        ADD_FAILURE() << cuts.size() << " polls, the first at line " << cuts.front() << ": "
                      << lost.size() << " slow operations lost, " << twice.size()
                      << " taken twice, " << fresh << " lines counted new of " << n;
        break;
      }
    }
  }
}

HostVarLookup Vars(std::map<std::string, std::string> m) {
  return [m = std::move(m)](const std::string& n) -> std::pair<std::string, bool> {
    auto it = m.find(n);
    if (it == m.end()) return {"", false};
    return {it->second, true};
  };
}

TEST(ConfigWaitTest, TakesOneTickWhenCachedSixAtMostOtherwise) {
  const struct {
    std::map<std::string, std::string> vars;
    bool close_after_two;
    size_t taken;
  } cases[] = {
      {{{"profiler_sample_rate", "1"}, {"opts_parsed_config", "{}"}}, false, 1},
      {{{"profiler_sample_rate", "1"}}, false, 6},
      {{}, false, 6},
      {{}, true, 2},
  };
  for (const auto& c : cases) {
    runtime::Chan<runtime::Time> ticks(10);
    const size_t sent = c.close_after_two ? 2 : 10;
    for (size_t i = 0; i < sent; ++i) ASSERT_TRUE(ticks.TrySend(runtime::Time{}));
    if (c.close_after_two) ticks.Close();
    waitForConfigVars(ticks, Vars(c.vars));
    EXPECT_EQ(sent - ticks.Len(), c.taken) << c.vars.size();
  }
}

TEST(ConfigCheckTest, Lines) {
  const std::string head = "GetSlowlogQueryMetrics: MISCONFIGURED, slow log requires one of-";
  const struct {
    const char* what;
    std::map<std::string, std::string> vars;
    std::vector<std::string> want;
  } cases[] = {
      {"verbose enough", {{"opts_parsed_systemLog_verbosity", "2"}}, {}},
      {"profiler logs every operation",
       {{"profiler_sample_rate", "1"}, {"profiler_slow_query_ms", "0"}},
       {}},
      {"nothing cached",
       {},
       {head,
        "  operationProfiling:  slowOpThresholdMs= (expected 0) ; slowOpSampleRate= (expected 1)",
        "  systemLog:  command verbosity is \"0\", slowlog requires \"1\"",
        "  systemLog:  network verbosity is \"0\", slowlog requires \"2\"",
        "  systemLog:  accessControl verbosity is \"0\", slowlog requires \"1\"",
        "  systemLog:  write verbosity is \"0\", slowlog requires \"1\""}},
      {"components over the global level",
       {{"opts_parsed_systemLog_verbosity", "1"},
        {"opts_parsed_systemLog_component_write_verbosity", "0"},
        {"profiler_sample_rate", "0.5"},
        {"profiler_slow_query_ms", "100"}},
       {head,
        "  operationProfiling:  slowOpThresholdMs=100 (expected 0) ; slowOpSampleRate=0.5 "
        "(expected 1)",
        "  systemLog:  network verbosity is \"1\", slowlog requires \"2\"",
        "  systemLog:  write verbosity is \"0\", slowlog requires \"1\""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SlowlogConfigProblems(Vars(c.vars)), c.want) << c.what;
  }
}

TEST(GaugesTest, SixGaugesOnlyAfterLinesWereFetched) {
  ResetProcessState();
  auto& pc = GetPollCounters();
  auto& lc = slowlog_common::GetCounters();
  pc.newLines = 3;
  lc.tokenDurations = 2;
  const runtime::Time tick{std::chrono::seconds(1700000123)};
  EXPECT_FALSE(TakeGauges(tick, 7, "qx_docpulse"));
  EXPECT_EQ(pc.newLines.load(), 3u);  // left to grow
  pc.fetchedLines = 20;
  pc.parsedQueries = 4;
  lc.truncatedDigests = 1;
  lc.truncatedDurations = 5;
  auto s = TakeGauges(tick, 7, "qx_docpulse");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 7u);
  const std::map<std::string, double> want = {
      {"agents.qx_docpulse.slowlog.fetched_lines.tput", 20},
      {"agents.qx_docpulse.slowlog.new_lines.tput", 3},
      {"agents.qx_docpulse.slowlog.truncated_digests.tput", 1},
      {"agents.qx_docpulse.slowlog.truncated_durations.tput", 5},
      {"agents.qx_docpulse.slowlog.token_durations.tput", 2},
      {"agents.qx_docpulse.slowlog.parsed_queries.tput", 4}};
  std::map<std::string, double> got;
  for (const auto& [name, p] : *s->Points) {
    EXPECT_EQ(p.Type, 'g') << name;
    got[name] = p.Value;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(pc.newLines.load() + pc.parsedQueries.load() + lc.truncatedDigests.load() +
                lc.truncatedDurations.load() + lc.tokenDurations.load(),
            0u);
  EXPECT_FALSE(TakeGauges(tick, 7, "qx_docpulse"));
}

// ---- the whole poller ----

constexpr const char* kName = "GetSlowlogQueryMetrics";

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    state = checkin::StartWithTimeout(kName, 0s, runtime::RealClock());
  }
  void TearDown() override { ResetProcessState(); }

  Poller Make(std::shared_ptr<FakeSource> src) {
    Poller p;
    p.out_metrics = out;
    p.one_sec = ticker;
    p.state = state;
    p.source = std::move(src);
    auto got = sampled;
    p.sample_task = [got](runtime::Chan<EventPtr> events) {
      while (auto e = events.Recv()) (void)got.TrySend(*e);
    };
    p.metrics.host_id = 9;
    p.host_var = Vars({{"profiler_sample_rate", "1"},
                       {"opts_parsed_config", "{}"},
                       {"profiler_slow_query_ms", "0"}});
    p.clock = &clock;
    return p;
  }
  // Waits for the run's subscriptions and gives the settings check its tick.
  void Started() {
    EXPECT_EQ(testsupport::RecvWithin(ticker->subscribed, "the poller's subscription"), kName);
    ASSERT_TRUE(ticker->Sub(kName)->ch.Send(clock.Now()));
    EXPECT_EQ(testsupport::RecvWithin(ticker->subscribed, "the metrics task's subscription"),
              std::string(kName) + "_m");
    EXPECT_EQ(testsupport::RecvWithin(ticker->subscribed, "the gauges' subscription"),
              std::string(kName) + "_t");
  }
  // The poller is in its pause (the minute timer of the metrics task and the pause itself).
  // Right after a tick taken during a pause the old wait may still count; the pause keeps its
  // deadline, so advancing then is still exact.
  void Pausing() {
    ASSERT_TRUE(testsupport::PendingWithin(clock, 2, "the minute timer and the pause"));
  }
  // The pause lasts exactly `d`: one nanosecond less brings no poll.
  void ExpectPause(FakeSource& src, runtime::Duration d) {
    Pausing();
    clock.Advance(d - 1ns);
    EXPECT_FALSE(src.calls.TryRecv()) << d.count();
    clock.Advance(1ns);
    EXPECT_TRUE(testsupport::RecvWithin(
        src.calls, "the poll after a pause of " + std::to_string(d.count()) + " ns"));
  }

  runtime::ManualClock clock;
  std::shared_ptr<FakeTicker> ticker = std::make_shared<FakeTicker>();
  runtime::Chan<telemetry::Sample> out{100};
  runtime::Chan<EventPtr> sampled{1000};
  std::shared_ptr<checkin::State> state;
};

std::vector<std::string> Finds(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; ++i) v.push_back(FindLine(At(i)));
  return v;
}

TEST_F(PollerTest, PacesPollsBacksOffOnErrorsAndReportsGauges) {
  testsupport::CapturedLog log;
  auto src = std::make_shared<FakeSource>(std::vector<Reply>{
      Reply{Finds(1, 4)}, Reply{Finds(1, 4)}, Err("(HostUnreachable) boom"), Reply{Finds(3, 6)}});
  runtime::Thread run("poller", [&, p = Make(src)] { GetSlowlogQueryMetrics(p); });
  Started();
  // all four lines new
  ASSERT_TRUE(testsupport::RecvWithin(src->calls, "the first poll"));
  ExpectPause(*src, 40ms);   // none new
  ExpectPause(*src, 250ms);  // the error
  Pausing();
  EXPECT_EQ(state->Get(), checkin::kError);
  ASSERT_TRUE(ticker->Sub(kName)->ch.Send(clock.Now()));  // taken and dropped by the pause
  ExpectPause(*src, 10s);                                 // two of four new
  Pausing();
  EXPECT_EQ(state->Get(), checkin::kOK);

  ASSERT_TRUE(ticker->Sub(std::string(kName) + "_t")->ch.Send(clock.Now()));
  auto s = testsupport::RecvWithin(out, "the gauges' sample");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 9u);
  auto v = [&](const std::string& n) {
    return s->Points->at("agents.qx_docpulse.slowlog." + n).Value;
  };
  EXPECT_EQ(v("fetched_lines.tput"), 12);
  EXPECT_EQ(v("new_lines.tput"), 6);
  EXPECT_EQ(v("parsed_queries.tput"), 6);

  ticker->Stop();
  run.Join();  // the exit waits for the sample task to drain its queue
  EXPECT_EQ(sampled.Len(), 6u);
  for (const char* suffix : {"", "_m", "_t"}) {
    EXPECT_TRUE(ticker->Sub(std::string(kName) + suffix)->unsubscribed.Raised()) << suffix;
  }
  EXPECT_TRUE(log.Has("[WARN] getLog failed: (HostUnreachable) boom")) << log.Text();
  EXPECT_TRUE(log.Has("[INFO] GetSlowlogQueryMetrics exiting")) << log.Text();
}

TEST_F(PollerTest, AFailureInsideTheLoopEndsTheRunCleanlyAndTheNextRunGoesOn) {
  testsupport::CapturedLog log;
  auto first = std::make_shared<FakeSource>(std::vector<Reply>{Reply{Finds(1, 2)}, Fail()});
  std::string failure;
  runtime::Thread run1("poller1", [&, p = Make(first)] {
    try {
      GetSlowlogQueryMetrics(p);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  Started();
  ASSERT_TRUE(testsupport::RecvWithin(first->calls, "the first run's first poll"));
  Pausing();
  clock.Advance(40ms);
  run1.Join();  // ends although the ticker runs on
  EXPECT_EQ(failure, "injected failure");
  for (const char* suffix : {"", "_m", "_t"}) {
    EXPECT_TRUE(ticker->Sub(std::string(kName) + suffix)->unsubscribed.Raised()) << suffix;
  }
  EXPECT_EQ(sampled.Len(), 2u);

  // The next run carries the watermark over: the two lines already taken are not new.
  auto second = std::make_shared<FakeSource>(
      std::vector<Reply>{Reply{Finds(1, 3)}, Err("(NotWritablePrimary) not primary")});
  runtime::Thread run2("poller2", [&, p = Make(second)] { GetSlowlogQueryMetrics(p); });
  Started();
  ASSERT_TRUE(testsupport::RecvWithin(second->calls, "the second run's first poll"));
  ExpectPause(*second, 250'000'000ns - 70'000'000ns);
  Pausing();
  ticker->Stop();  // in the 10 s back-off: shutdown does not wait for it
  run2.Join();
  EXPECT_EQ(sampled.Len(), 3u);
  EXPECT_EQ(GetPollCounters().parsedQueries.load(), 3u);
}

// A server started with --timeStampFormat ctime: its lines (real ones of a 2.4 server, and one
// of the 3.x layout) give nothing, and the poller says why at most once in 5 minutes.
TEST_F(PollerTest, ALogWhoseTimesCannotBeReadIsWarnedOfOncePerFiveMinutes) {
  std::vector<std::string> lines = {
      "Wed Jul 13 16:14:35.324 I COMMAND  [conn39] command test.c command: find { find: \"c\", "
      "filter: { a: 1 } } planSummary: COLLSCAN keysExamined:0 docsExamined:10 numYields:0 "
      "nreturned:1 reslen:100 locks:{} 120ms"};
  std::ifstream in(testsupport::FixturesDir() + "/log-text/mtools-mongos.log");
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GT(lines.size(), 50u);
  testsupport::CapturedLog log;
  auto src = std::make_shared<FakeSource>(std::vector<Reply>{Reply{lines}});
  runtime::Thread run("poller", [&, p = Make(src)] { GetSlowlogQueryMetrics(p); });
  const std::string warning =
      "[WARN] GetSlowlogQueryMetrics: the timestamps of the server's log lines cannot be read, so "
      "no query is taken from its log: the server's timeStampFormat must be iso8601-local or "
      "iso8601-utc; a line begins \"Wed Jul 13 16:14:35.324 I COMMAND  [conn39]\"";
  auto warnings = [&] {
    const auto all = log.Lines();
    return std::count(all.begin(), all.end(), warning);
  };
  Started();
  ASSERT_TRUE(testsupport::RecvWithin(src->calls, "the first poll"));
  Pausing();
  EXPECT_EQ(warnings(), 1) << log.Text();
  ExpectPause(*src, 250ms);  // no line is new
  Pausing();
  // The pauses run on the monotonic clock: the wall clock alone is moved to near 5 minutes.
  clock.StepWall(5min - 500ms - 1ns);
  ExpectPause(*src, 250ms);  // 1 ns short of 5 minutes after the warning
  Pausing();
  EXPECT_EQ(warnings(), 1) << log.Text();
  ExpectPause(*src, 250ms);
  Pausing();
  EXPECT_EQ(warnings(), 2) << log.Text();
  EXPECT_EQ(state->Get(), checkin::kOK);

  ticker->Stop();
  run.Join();
  EXPECT_EQ(sampled.Len(), 0u);
  EXPECT_EQ(GetPollCounters().newLines.load(), 0u);
  EXPECT_EQ(GetPollCounters().parsedQueries.load(), 0u);
  EXPECT_EQ(GetPollCounters().fetchedLines.load(), 4 * lines.size());
}

// A server that writes more lines between two polls than getLog returns: the poller says how
// many no poll read, at most once in 5 minutes, those of the polls in between told with the next.
TEST_F(PollerTest, LinesNoPollReadAreWarnedOfOncePerFiveMinutes) {
  std::vector<std::string> burst;
  for (int i = 0; i < static_cast<int>(kWindow) - 1; ++i) burst.push_back(PlainLine(At(2), i));
  burst.push_back(FindLine(At(3)));
  auto src = std::make_shared<FakeSource>(std::vector<Reply>{
      Counted({FindLine(At(1))}, 1), Counted(burst, 3001),  // 3000 written since: 1976 lost
      Counted(burst, 4501),                                 // 476 lost
      Counted(burst, 4501 + 1124),                          // 100 lost
      Counted(burst, 5625),                                 // none written
  });
  testsupport::CapturedLog log;
  runtime::Thread run("poller", [&, p = Make(src)] { GetSlowlogQueryMetrics(p); });
  const auto warning = [](uint64_t n) {
    return "[WARN] GetSlowlogQueryMetrics: " + std::to_string(n) +
           " lines of the server's log were never read, so the queries among them are lost: "
           "the server wrote more lines between two polls than getLog returns";
  };
  const auto warnings = [&] {
    std::vector<std::string> w;
    for (const auto& l : log.Lines()) {
      if (l.find("were never read") != std::string::npos) w.push_back(l);
    }
    return w;
  };
  Started();
  ASSERT_TRUE(testsupport::RecvWithin(src->calls, "the first poll"));
  ExpectPause(*src, 40ms);  // the burst
  Pausing();
  EXPECT_EQ(warnings(), std::vector<std::string>{warning(1976)});
  ExpectPause(*src, 40ms);
  Pausing();
  EXPECT_EQ(warnings().size(), 1u);
  // The next poll 1 ns short of 5 minutes after the warning.
  clock.Advance(5min - 40ms - 1ns);
  ASSERT_TRUE(testsupport::RecvWithin(src->calls, "the poll just short of 5 minutes"));
  Pausing();
  EXPECT_EQ(warnings().size(), 1u);
  ExpectPause(*src, 40ms);  // nothing lost, but the lines lost before are told now
  Pausing();
  EXPECT_EQ(warnings(), (std::vector<std::string>{warning(1976), warning(476 + 100)}));
  ExpectPause(*src, 250ms);
  Pausing();
  EXPECT_EQ(warnings().size(), 2u);

  ticker->Stop();
  run.Join();
  EXPECT_EQ(sampled.Len(), 4u);  // the first line, and the burst's last line in each of three
}

}  // namespace
}  // namespace qx::slowlog
