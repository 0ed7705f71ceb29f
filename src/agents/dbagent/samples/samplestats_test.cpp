/*
 * Runs the sample selector, its filter chain and the query log against hand-built events, and
 * checks samples, verdicts, digest queue state, log lines and CSV rows. The Selector fixture fills
 * and closes an event queue, calls SampleStats on the test's own thread and then reads back the
 * samples, so no test needs a second thread or a sleep. Filter state is new in each run, while the
 * digest queue lives as long as the fixture, and later probes of that queue show which ids a run
 * offered. The plain tests call NewSampleFilterChain, AppendCsvField and QueryLog directly. The
 * time zone, random source and umask are process-wide, so they are set for one test and put back.
 */
#include "agents/dbagent/samples/samplestats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "agents/dbagent/samples/querylog.h"
#include "agents/queries/digestqueue.h"
#include "agents/queries/test_event.h"
#include "agents/qx-docpulse/statements/queryevent/queryevent.h"
#include "core/randsource/randsource.h"
#include "core/runtime/unique_handle.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qx::dbagent {
namespace {

using filter::Result;
using Ev = queryevent::QueryEvent;

// Local time in a fixed zone for the rows' time texts.
class Zone {
 public:
  // getenv's pointer may go stale once setenv runs, so the old value is copied into old_ first.
  // tzset makes the C library take up the new zone.
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An empty old_ means TZ was unset before, which differs from set but empty, so the variable is
  // then removed rather than set to "".
  ~Zone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct Fixed final : randsource::Source {
  explicit Fixed(double v) : v(v) {}
  double Float64() override { return v; }
  double v;
};
// Swaps the process-wide random source for its own lifetime and keeps the previous one to put
// back, so it must outlive the code that draws from it.
class FixedRandom {
 public:
  explicit FixedRandom(double v) { old_ = randsource::SetForTesting(std::make_shared<Fixed>(v)); }
  ~FixedRandom() { randsource::SetForTesting(old_); }

 private:
  std::shared_ptr<randsource::Source> old_;
};

// Builds an event the selector samples by default: 5 ms is far below the 1 s of
// sample-min-family-time, so it is not important. The timestamp lies half a second past a whole
// one, which lets tests see how fractions are treated. Tests change single fields to reach other
// paths.
std::shared_ptr<Ev> Event(uint64_t id, std::string text, std::string digest = "db.c.find(?)") {
  auto e = std::make_shared<Ev>();
  e->Qid = id;
  e->Qaction = "query";
  e->Qdatabase = "db";
  e->Quser = "u";
  e->Qorigin = "10.0.0.1";
  e->Qtext = std::move(text);
  e->Qdigest = std::move(digest);
  e->Qduration = 5'000'000;  // 5 ms: ordinary
  e->Qtimestamp = runtime::Time(std::chrono::seconds(1765838401) + std::chrono::milliseconds(500));
  return e;
}

// One selector run over the given events, with a digest queue that nobody drains.
class Selector : public ::testing::Test {
 protected:
  // The queue gets room for 2000 digests and an LRU of 100, the two numbers its String() shows in
  // later tests. Host id 77 is there to be found again in the samples.
  Selector() {
    auto q =
        queries::NewDigestQueue(2000, 100, 0, queries::FromAPIClient(apiclient::NewClient("t")),
                                ticks_, nullptr, runtime::RealClock());
    digests_ = *q;
    settings_.host_id = 77;
  }
  ~Selector() override {
    // Closing the ticks ends the digest queue; the wait after it keeps the fixture's members alive
    // until that end has been raised.
    ticks_.Close();
    (void)testsupport::RaisedWithin(digests_->Done(), "the digest queue's end");
  }
  // Runs a fresh selector (fresh filter state) over `evs`; returns the samples it queued.
  std::vector<std::shared_ptr<apiclient::QuerySample>> Run(
      std::vector<std::shared_ptr<query::QueryEvent>> evs, bool truncation_counts = false) {
    // One slot more than the events, so every TrySend succeeds with no receiver yet and an empty
    // list still gives a buffered queue.
    EventQueue events(evs.size() + 1);
    for (auto& e : evs) EXPECT_TRUE(events.TrySend(e));
    // Must come before SampleStats, which runs on this thread and returns only when the queue is
    // closed and drained; left open, the test would hang.
    events.Close();
    // Nobody receives during the run and the selector does not wait, so samples beyond 16 would be
    // lost. The tests here pass at most four events.
    QuerySampleQueue out(16);
    SampleStats(events, digests_, out, truncation_counts, settings_, clock_);
    out.Close();
    std::vector<std::shared_ptr<apiclient::QuerySample>> got;
    while (auto s = out.Recv()) got.push_back(*s);
    return got;
  }
  // For a single event: nullopt means it yielded no sample. The sample is copied out of its shared
  // pointer.
  std::optional<apiclient::QuerySample> One(std::shared_ptr<query::QueryEvent> e,
                                            bool truncation_counts = false) {
    auto got = Run({std::move(e)}, truncation_counts);
    EXPECT_LE(got.size(), 1u);
    if (got.empty()) return std::nullopt;
    return *got[0];
  }

  // Nothing advances this clock, so all events of a test are judged at the same moment, 59 s after
  // the whole second of Event's timestamp.
  runtime::ManualClock clock_{runtime::Time(std::chrono::seconds(1765838460))};
  runtime::Chan<runtime::Time> ticks_{0};
  std::shared_ptr<queries::DigestQueue> digests_;
  SampleSettings settings_;
};

// Starts from the defaults and switches off one optional filter at a time, each taking the count
// from 7 to 6. With all three off, 7 - 3 = 4 remain. Negative settings count as off just like 0.
TEST(SampleFilterChain, FiltersPresentByTheirOptions) {
  const struct {
    const char* name;
    std::function<void(SampleSettings&)> set;
    size_t filters;
  } cases[] = {
      {"defaults: all seven", [](SampleSettings&) {}, 7},
      {"no family time", [](SampleSettings& s) { s.sample_min_family_time = 0; }, 6},
      {"an interval below 1 s", [](SampleSettings& s) { s.sample_interval = 0.5; }, 6},
      {"no sample slots", [](SampleSettings& s) { s.max_sample_slots = 0; }, 6},
      {"no rate limit", [](SampleSettings& s) { s.sample_rate_limit = 0; }, 6},
      {"all optional ones off",
       [](SampleSettings& s) {
         s.sample_min_family_time = -1;
         s.sample_interval = 0;
         s.sample_rate_limit = -5;
       },
       4},
  };
  for (const auto& c : cases) {
    SampleSettings s;
    c.set(s);
    EXPECT_EQ(NewSampleFilterChain(s).filters.size(), c.filters) << c.name;
  }
}

// The whole chain over a sequence of events (a fresh chain per case, each event one second
// after the previous one unless it says otherwise).
TEST(SampleFilterChain, Verdicts) {
  // One event of a sequence: how it differs from a default event, the exact result bits expected,
  // and the time passed since the step before.
  struct Step {
    std::function<void(queries::testing::Event&)> set;
    uint8_t want;
    int64_t after = 1;  // seconds after the previous step
  };
  auto ordinary = [](queries::testing::Event& e) {
    e.text = "db.c.find()";
    e.duration = 5'000'000;
  };
  auto long_running = [](queries::testing::Event& e) {
    e.text = "db.c.find()";
    e.duration = 2'000'000'000;
  };
  const uint8_t kDrop = Result::DROP, kSample = Result::SAMPLE;
  const uint8_t kImportant = Result::SAMPLE | Result::IMPORTANT;
  const struct {
    const char* name;
    std::function<void(SampleSettings&)> set;
    std::vector<Step> steps;
  } cases[] = {
      {"a fetch is dropped at once",
       [](SampleSettings&) {},
       {{[](queries::testing::Event& e) { e.action = "fetch"; }, kDrop}}},
      {"a long query without text is important",
       [](SampleSettings&) {},
       {{[](queries::testing::Event& e) { e.duration = 2'000'000'000; },
         kImportant | Result::UNIMPORTANT}}},
      {"a first sighting is sampled, a 1 us repeat without text 100 s later is not",
       [](SampleSettings&) {},
       {{[](queries::testing::Event& e) { e.duration = 1000; }, kSample | Result::UNIMPORTANT},
        {[](queries::testing::Event& e) { e.duration = 1000; }, kDrop | Result::UNIMPORTANT, 100}}},
      {"an interval below 1 s samples only long or failed queries",
       [](SampleSettings& s) { s.sample_interval = 0.5; },
       {{ordinary, kDrop}, {long_running, kImportant}}},
      {"the second important sample of a query in a minute is refused",
       [](SampleSettings&) {},
       {{long_running, kImportant},
        {long_running, kDrop | Result::IMPORTANT | Result::RATELIMITED}}},
      {"without a rate limit it is not",
       [](SampleSettings& s) { s.sample_rate_limit = 0; },
       {{long_running, kImportant}, {long_running, kImportant}}},
  };
  // Pins every draw to 0.0, so the chance filter's verdicts do not vary between runs.
  FixedRandom random(0.0);
  for (const auto& c : cases) {
    SampleSettings s;
    c.set(s);
    filter::FilterChain chain = NewSampleFilterChain(s);
    // Integer division rounds down to a whole minute: 1700000000 / 60 * 60 = 1699999980. Steps one
    // second apart then fall at :01 and :02 of the same minute, which the per-minute budget case
    // depends on.
    runtime::Time now(std::chrono::seconds(1700000000 / 60 * 60));
    int step = 0;
    for (const auto& st : c.steps) {
      now += std::chrono::seconds(st.after);
      // A new event per step, so only the chain and the time carry state from one step to the
      // next.
      queries::testing::Event e;
      st.set(e);
      EXPECT_EQ(chain.Check(now, e), Result(st.want)) << c.name << ", step " << step++;
    }
  }
}

TEST_F(Selector, SamplesCarryTheEvent) {
  auto e = Event(0xab, "db.c.find({x:1})");
  e->QappName = "shop";
  e->QconnID = "conn12";
  e->Qplan = "COLLSCAN";
  auto s = One(e);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Query, 0xabu);
  EXPECT_EQ(s->Database, "db");
  EXPECT_EQ(s->User, "u");
  EXPECT_EQ(s->Origin, "10.0.0.1");
  EXPECT_EQ(s->ApplicationName, "shop");
  EXPECT_EQ(s->Host, 77u);
  // The event's time is 1765838401.5; the sample keeps whole seconds and drops the half.
  EXPECT_EQ(s->Ts, 1765838401u);
  // The event counts nanoseconds and the sample seconds: 5'000'000 ns is 0.005 s.
  EXPECT_DOUBLE_EQ(s->Latency, 0.005);
  EXPECT_EQ(s->Text, "db.c.find({x:1})");
  EXPECT_FALSE(s->Truncated);
  EXPECT_EQ(s->ConnectionId, "conn12");
  ASSERT_TRUE(s->Plan);
  // The plan text arrives wrapped in double quotes, unlike the query text, which is passed on as
  // it is.
  EXPECT_EQ(s->Plan->text, "\"COLLSCAN\"");
  EXPECT_TRUE(s->Internal.empty());
}

// 5000 bytes lie between the ordinary limit of 4096 and the important one of 16384, so the same
// text is cut or kept by duration alone. A text of exactly 4096 is not truncated. The last three
// cases show that a truncated digest marks the sample only when the caller asks for it, and leaves
// the text's length alone.
TEST_F(Selector, TextsAndTruncation) {
  const std::string t4096(4096, 'a'), t5000(5000, 'b'), t100(100, 'c');
  const struct {
    const char* name;
    std::string text;
    int64_t duration;  // 2 s makes the event important
    bool digest_truncated, counts;
    size_t want_len;
    bool want_truncated;
  } cases[] = {
      {"an ordinary long text is cut", t5000, 5'000'000, false, false, 4096, true},
      {"a text at the limit stays whole", t4096, 5'000'000, false, false, 4096, false},
      {"an important long text has more room", t5000, 2'000'000'000, false, false, 5000, false},
      {"a truncated digest from the server log", t100, 5'000'000, true, true, 100, true},
      {"a truncated digest from the profiler", t100, 5'000'000, true, false, 100, false},
      {"a truncated digest of an important query", t100, 2'000'000'000, true, true, 100, true},
  };
  for (const auto& c : cases) {
    // Id 42 can repeat because each One call builds a new chain that has not seen it.
    auto e = Event(42, c.text);
    e->Qduration = c.duration;
    e->QdigestTrunc = c.digest_truncated;
    auto s = One(e, c.counts);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->Text.size(), c.want_len) << c.name;
    EXPECT_EQ(s->Truncated, c.want_truncated) << c.name;
  }
}

TEST_F(Selector, EventsThatYieldNoSample) {
  const struct {
    const char* name;
    std::function<void(Ev&)> set;
    // Whether to probe the digest queue for the id afterwards; false only skips the probe.
    bool digest_offered;
  } cases[] = {
      {"the explainer's application", [](Ev& e) { e.QappName = "ZQK"; }, true},
      {"the agent's own application", [](Ev& e) { e.QappName = "KJZ"; }, true},
      {"query id 0", [](Ev& e) { e.Qid = 0; }, false},  // id 0 is no digest either
      {"a getmore", [](Ev& e) { e.Qaction = "getmore"; }, true},
      {"the agent's explain text", [](Ev& e) { e.Qtext = "x /* sampleexplain */"; }, true},
  };
  uint64_t id = 1000;
  for (const auto& c : cases) {
    // A new id per case, so an id the queue already knows can only have come from this case's own
    // run.
    auto e = Event(++id, "db.c.find()");
    c.set(*e);
    EXPECT_FALSE(One(e)) << c.name;
    // The digest step ran before the selection: the queue knows the id.
    if (c.digest_offered) {
      // Offering the id again tells whether it was known: this answer means the run had offered
      // it, while an id new to the queue gives kQueued, as in the blacklist test below.
      EXPECT_EQ(digests_->QueueQueryDigest({e->Qid, 0, "", "d", {}}),
                queries::kKnownOrNotAcceptable)
          << c.name;
    }
  }
}

TEST_F(Selector, BlacklistedEventsAreSkippedEntirely) {
  auto e = std::make_shared<queries::testing::Event>();
  e->id = 9;
  e->digest = "db.c.find(?)";
  e->text = "db.c.find(1)";
  e->blacklisted = true;
  EXPECT_FALSE(One(e));
  // kQueued shows that id 9 was new to the queue, so the selector passed over the event before its
  // digest step too.
  EXPECT_EQ(digests_->QueueQueryDigest({9, 0, "", "d", {}}), queries::kQueued);
}

TEST_F(Selector, AnEventWithoutDigestIsStillSampled) {
  auto e = Event(31, "db.c.find()", "");
  EXPECT_TRUE(One(e));
  // Both the queue and the LRU are still empty: an empty digest is not offered, yet the event went
  // on to the selection.
  EXPECT_EQ(digests_->String(), "queue[2000]:0 lru[100]:{}");
}

TEST_F(Selector, PlansAreLeftOutWhenEmptyOrWithheld) {
  auto empty = Event(51, "t");
  auto s = One(empty);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Plan);

  // Run hands settings_ over on each call, so the change takes effect from the next run.
  settings_.withhold_plan = true;
  auto planned = Event(52, "t");
  planned->Qplan = "IXSCAN {x: 5}";
  s = One(planned);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Plan);
}

TEST_F(Selector, DryRunOffersNoDigestButSamples) {
  testsupport::TempDir dir("querylog");
  settings_.dry_run = true;
  settings_.query_log = dir.Path("q.csv");
  EXPECT_TRUE(One(Event(61, "t")));
  EXPECT_EQ(digests_->String(), "queue[2000]:0 lru[100]:{}");
  std::ifstream in(settings_.query_log);
  // A file that does not exist also reads as "", so this holds whether or not the log was created.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
}

TEST_F(Selector, AFullSampleQueueDropsWithoutWaiting) {
  testsupport::CapturedLog log(log::DEBUG);
  std::vector<std::shared_ptr<query::QueryEvent>> evs;
  for (uint64_t id = 1; id <= 5; ++id) evs.push_back(Event(id, "t"));
  EventQueue events(8);
  for (auto& e : evs) ASSERT_TRUE(events.TrySend(e));
  events.Close();
  // Room for two and no receiver: ids 1 and 2 fit, and id 3 is the first one refused. Run is not
  // used because its 16 slots would take all five. A waiting send would block this thread for
  // good.
  QuerySampleQueue out(2);
  SampleStats(events, digests_, out, false, settings_, clock_);
  EXPECT_EQ(out.Len(), 2u);
  EXPECT_TRUE(log.Has("[DEBUG] unable to send sample for 0000000000000003/query"));
  EXPECT_TRUE(
      log.Has("[DEBUG] capturing sample for 0000000000000001/query db=\"db\" len=1 "
              "warn=false error=false tags=0"));
}

TEST_F(Selector, QueryLogRowsForNewlyQueuedDigests) {
  // A POSIX rule, which needs no zone database. Its sign is reversed, so CET-1 is one hour ahead
  // of UTC; summer time runs from the last Sunday in March to the last one in October.
  Zone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  testsupport::TempDir dir("querylog");
  settings_.query_log = dir.Path("q.csv");
  auto plain = Event(101, "db.c.find({a:1})", "db.c.find(?)");
  auto quoted = Event(102, "db.c.find({s:\"x,y\"})", " leading space");
  quoted->Qtimestamp = runtime::Time(std::chrono::seconds(1751364000));  // summer, no fraction
  auto lines = Event(103, "a\nb", "c\r\nd");
  // Event starts at .5 s; taking off 500 ms and adding 123456789 ns leaves .123456789.
  lines->Qtimestamp += std::chrono::nanoseconds(123456789) - std::chrono::milliseconds(500);
  auto again = Event(101, "db.c.find({a:2})", "db.c.find(?)");  // known: no row
  (void)Run({plain, quoted, lines, again});
  std::ifstream in(settings_.query_log);
  // Fractions lose their trailing zeros: .5, none at all, then nine digits. Quotes inside a field
  // are doubled, and line breaks stay as they are within the quotes.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "2025-12-15 23:40:01.5 +0100 CET,101,db.c.find(?),db.c.find({a:1})\n"
            "2025-07-01 12:00:00 +0200 CEST,102,\" leading space\","
            "\"db.c.find({s:\"\"x,y\"\"})\"\n"
            "2025-12-15 23:40:01.123456789 +0100 CET,103,\"c\r\nd\",\"a\nb\"\n");
}

// Besides commas and quotes, leading white space forces quoting, be it a tab or the two-byte
// no-break space; a trailing space does not. A field that is just \. is quoted as well.
TEST(QueryLog, CsvFields) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},           {"plain", "plain"},
      {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\tx", "\"\tx\""}, {"x ", "x "},
      {"\\.", "\"\\.\""}, {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCsvField(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(QueryLog, AFailedWriteIsLoggedAndSurvived) {
  testsupport::CapturedLog log(log::DEBUG);
  // The directory is missing, so the open fails and leaves a closed log; logQuery on it must
  // return with a DEBUG line.
  QueryLog l = QueryLog::Open("/nonexistent-dir/q.csv");
  EXPECT_FALSE(l.is_open());
  auto e = Event(7, "t");
  l.logQuery(*e);
  EXPECT_TRUE(log.Has("[DEBUG] Couldn't log query 7"));
}

TEST(QueryLog, OnlyARegularFileIsOpenedAndANewOneIsTheOwnersAlone) {
  testsupport::TempDir dir("querylog");
  const std::string target = dir.Path("target.csv");
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // With a reader, a FIFO opens for writing at once; it is refused all the same.
  runtime::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  // The link's target does not exist yet, so an open that followed the link would create it, which
  // the check at the end would notice.
  ASSERT_EQ(::symlink(target.c_str(), dir.Path("link.csv").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Path("dir.csv").c_str(), 0700), 0);
  const struct {
    std::string name;
    bool opens;
    std::string warning;
  } cases[] = {
      {"new.csv", true, ""},
      {"link.csv", false, ": too many levels of symbolic links"},
      {"fifo", false, ": not a regular file"},
      {"dir.csv", false, ": is a directory"},
  };
  // Under this mask a file created with 0666 would end up as 0644, so the 0600 seen below must
  // come from the mode the log itself asks for.
  const mode_t umask = ::umask(022);  // the usual one, which leaves others read access
  for (const auto& c : cases) {
    testsupport::CapturedLog log;
    const std::string path = dir.Path(c.name);
    QueryLog l = QueryLog::Open(path);
    EXPECT_EQ(l.is_open(), c.opens) << c.name;
    if (c.opens) {
      auto e = Event(7, "db.c.find({pwd:1})");
      l.logQuery(*e);
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mask strips the file type bits and keeps the permissions along with setuid, setgid and
      // sticky.
      EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
      EXPECT_GT(st.st_size, 0) << c.name;
    } else {
      EXPECT_TRUE(log.Has("[WARN] cannot open query log " + path + c.warning)) << c.name;
    }
  }
  ::umask(umask);
  EXPECT_FALSE(std::filesystem::exists(target));  // the link was not followed
  char buf[16];
  // The read end is non-blocking: with nothing written, read gives 0 or -1 at once, and 1 or more
  // would mean that bytes got through.
  EXPECT_LT(::read(reader.get(), buf, sizeof buf), 1);  // nothing reached the FIFO
}

}  // namespace
}  // namespace qx::dbagent
