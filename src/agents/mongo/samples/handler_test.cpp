/*
 * Runs Handle against a fake server and a manual clock, then checks which samples come out with
 * plans, which databases were asked and what was dropped. Rig keeps the latch, the rejected
 * databases and the fake across runs, so a second run on one Rig acts like a restarted handler in
 * the same process. Run queues and closes the whole input beforehand, while RunDecided feeds a
 * handler thread in lock step, which the tests that expect plans need.
 */
#include "agents/mongo/samples/handler.h"

#include <gtest/gtest.h>

#include "core/runtime/task.h"
#include "support/captured_log.h"
#include "support/wait_until.h"

namespace qx::samples {
namespace {

using bsondoc::Document;
using SampleRef = std::shared_ptr<apiclient::QuerySample>;

// Bad JSON is recorded as a failure and gives an empty document, so the test goes on without
// reading a failed result.
Document J(const std::string& json) {
  auto d = bsondoc::FromJSON(json);
  EXPECT_TRUE(d.ok()) << json;
  return d.ok() ? *d : Document{};
}

// Refuses the databases in `unauthorized` with code 13; otherwise a collection scan. Used by
// the worker alone, so no lock.
class FakeTarget : public ExplainTarget {
 public:
  runtime::Result<Document> RunCommand(std::string_view db, const Document&) override {
    // Noted before the refusal, so refused calls count too; the tests use this list to see which
    // explains reached the server.
    dbs.emplace_back(db);
    if (db == unauthorized) return runtime::Error("(Unauthorized) not authorized", "13");
    return J(R"({"ok": 1, "queryPlanner": {"winningPlan": {"stage": "COLLSCAN"}}})");
  }
  std::optional<std::vector<Document>> ListIndexes(std::string_view, std::string_view) override {
    // An empty list means the listing worked and found no index, unlike nullopt.
    return std::vector<Document>{};
  }
  std::string unauthorized;
  // Tests read this only after Handle has returned, and Handle waits for its worker first.
  std::vector<std::string> dbs;
};

// The defaults make a sample that can be explained; the blanks around the collection name exercise
// the trimming.
SampleRef Sample(uint64_t id, std::string db, std::string text = R"({"find": "c"})") {
  auto s = std::make_shared<apiclient::QuerySample>();
  s->Query = id;
  s->Database = std::move(db);
  s->Text = std::move(text);
  s->Internal["collection"] = " c ";
  auto raw = bsondoc::Encode(J(R"({"find": "c", "filter": {"a": 1}})"));
  s->Internal["bson"] = raw.ok() ? *raw : "";
  return s;
}

struct Rig {
  Rig() {
    c.query_samples = metricagent::QuerySampleQueue(64);
    // Run reads this queue only after Handle returns, so it must hold every sample of a run, or
    // Forward would wait forever.
    c.explained = metricagent::QuerySampleQueue(64);
    c.uploader_done = runtime::Chan<runtime::Unit>(0);
    c.out_samples = runtime::Chan<telemetry::Sample>(64);
    // Every worker gets the same fake, so its list of databases grows over several runs.
    c.target = [t = target] { return t; };
    c.latch = &latch;
    c.rejected_databases = &dbs;
    c.clock = &clock;
    c.max_sample_slots = 100;
    c.host = 42;
  }
  // Runs one handler over `in` (at most five explain candidates, so none bypasses the
  // worker) and returns what reached the uploader's queue.
  std::vector<SampleRef> Run(const std::vector<SampleRef>& in) {
    // A new queue for each run, as the previous one was closed to end its handler.
    c.query_samples = metricagent::QuerySampleQueue(64);
    for (const auto& s : in) EXPECT_TRUE(c.query_samples.TrySend(s));
    c.query_samples.Close();
    Handle(c);
    std::vector<SampleRef> out;
    while (auto s = c.explained.TryRecv()) out.push_back(*s);
    return out;
  }
  // The same, one sample at a time: each comes out before the next goes in, so that the
  // worker has seen the decision before the handler stops (a worker that sees both at once
  // may take the stop, and forwards what is left unexplained).
  std::vector<SampleRef> RunDecided(const std::vector<SampleRef>& in) {
    c.query_samples = metricagent::QuerySampleQueue(64);
    HandleConfig hc = c;
    runtime::Thread handler("handle", [hc] { Handle(hc); });
    std::vector<SampleRef> out;
    for (const auto& s : in) {
      EXPECT_TRUE(hc.query_samples.Send(s));
      auto got = testsupport::RecvWithin(hc.explained,
                                         "the handled sample of query " + std::to_string(s->Query));
      // A timeout ends the feeding but not the cleanup below; the short result then fails the size
      // check of the test.
      if (!got) break;
      out.push_back(*got);
    }
    // Must come before Join, since Handle returns only when its input is closed.
    hc.query_samples.Close();
    handler.Join();
    return out;
  }
  std::shared_ptr<FakeTarget> target = std::make_shared<FakeTarget>();
  ExplainLatch latch;
  RejectedDatabases dbs;
  runtime::ManualClock clock;
  // Holds raw pointers to the members above, so a Rig must not be copied or moved.
  HandleConfig c;
};

// The calls build on each other: id 1 is accepted before its text changes, id 2 is new when it
// arrives with "explain", and the last step shows that a rejection outweighs having been seen.
TEST(QuerySketches, CandidateTest) {
  QuerySketches q(100);
  EXPECT_FALSE(q.CanExplain("find", 0));
  EXPECT_TRUE(q.CanExplain("find", 1));
  EXPECT_TRUE(q.CanExplain("explain me", 1));  // already seen
  EXPECT_FALSE(q.CanExplain("explain me", 2));
  EXPECT_FALSE(q.CanExplain("find", 2));  // rejected for good
  q.Reject(1);
  EXPECT_FALSE(q.CanExplain("find", 1));
}

TEST(Handler, NonCandidatesPassUnexplained) {
  Rig r;
  r.latch.Decide(true);
  auto truncated = Sample(3, "shop");
  truncated->Truncated = true;
  auto failed = Sample(4, "shop");
  failed->SampleError = "cut";
  std::vector<SampleRef> in = {Sample(1, "my.db"), Sample(2, "a b"), truncated, failed,
                               Sample(5, "shop", "")};
  auto out = r.RunDecided(in);
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // Compares pointers: the very same object must come out, in the same order.
    EXPECT_EQ(out[i], in[i]);
    EXPECT_FALSE(out[i]->Plan);
  }
  EXPECT_TRUE(r.target->dbs.empty());
}

TEST(Handler, ExplainsAttachesPlanAndReportsScans) {
  Rig r;
  r.latch.Decide(true);
  auto out = r.RunDecided({Sample(1, "shop")});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0]->Plan);
  // The plan is a JSON string that itself holds JSON, so its inner quotes appear escaped.
  EXPECT_NE(out[0]->Plan->text.find(R"(\"stage\":\"COLLSCAN\")"), std::string::npos)
      << out[0]->Plan->text;
  EXPECT_EQ(out[0]->Plan->text.front(), '"');
  auto m = r.c.out_samples.TryRecv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Host, 42u);
  EXPECT_TRUE(m->Find("host.queries.q.0000000000000001.no_index.tput"));
  EXPECT_TRUE(m->Find("host.totals.queries.no_index.tput"));

  // Texts withheld: an empty plan, the metrics all the same.
  r.c.withhold = true;
  out = r.RunDecided({Sample(2, "shop")});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0]->Plan);
  // A withheld plan is an empty JSON string, not a missing Plan.
  EXPECT_EQ(out[0]->Plan->text, R"("")");
  EXPECT_TRUE(r.c.out_samples.TryRecv());
}

// Query 2 has its own id, so only the refusal of the database can have stopped it. The refusal
// lives in the Rig and therefore still counts in the later runs, each of which has new sketches.
TEST(Handler, UnauthorizedDatabaseSkippedForAnHour) {
  Rig r;
  r.latch.Decide(true);
  r.target->unauthorized = "shop";
  auto out = r.RunDecided({Sample(1, "shop"), Sample(2, "shop"), Sample(3, "other")});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(r.target->dbs, (std::vector<std::string>{"shop", "other"}));
  EXPECT_FALSE(out[1]->Plan);
  EXPECT_TRUE(out[2]->Plan);

  r.clock.Advance(std::chrono::seconds(3599));
  r.target->dbs.clear();
  (void)r.RunDecided({Sample(4, "shop")});
  EXPECT_TRUE(r.target->dbs.empty());
  // The clock now stands 3601 seconds after the refusal, past the 3600 limit.
  r.clock.Advance(std::chrono::seconds(2));
  (void)r.RunDecided({Sample(5, "shop")});
  EXPECT_EQ(r.target->dbs, std::vector<std::string>{"shop"});
}

TEST(Handler, RejectedQueryNotOfferedAgain) {
  Rig r;
  r.latch.Decide(true);
  r.c.query_samples = metricagent::QuerySampleQueue(1);
  HandleConfig c = r.c;
  runtime::Thread handler("handle", [c] { Handle(c); });
  auto bad = Sample(7, "shop");
  bad->Internal.erase("bson");  // no raw command: rejected
  // One at a time: each comes out before the next goes in.
  for (const auto& s : {bad, Sample(7, "shop"), Sample(8, "shop")}) {
    ASSERT_TRUE(c.query_samples.Send(s));
    auto out = testsupport::RecvWithin(c.explained,
                                       "the handled sample of query " + std::to_string(s->Query));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, s);
  }
  c.query_samples.Close();
  handler.Join();
  EXPECT_EQ(r.target->dbs, std::vector<std::string>{"shop"});  // only query 8
}

// Without plans to wait for, Run is enough. Only the count is checked, because queued and directly
// forwarded samples may change places.
TEST(Handler, DisabledForwardsEverything) {
  testsupport::CapturedLog log;
  Rig r;
  r.latch.Decide(false);
  auto out = r.Run({Sample(1, "shop"), Sample(2, "shop")});
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(r.target->dbs.empty());
}

TEST(Handler, ShutdownBeforeTheDecisionLosesNothing) {
  testsupport::CapturedLog log;
  Rig r;  // never decided
  std::vector<SampleRef> in;
  // More than the worker's queue holds: five samples wait there until the stop, and the other
  // seven are forwarded by Handle itself.
  for (uint64_t i = 1; i <= 12; ++i) in.push_back(Sample(i, "shop"));
  auto out = r.Run(in);
  EXPECT_EQ(out.size(), in.size());
  EXPECT_TRUE(r.target->dbs.empty());
  // A stop is not a decision, so the message about disabled explains must not appear.
  EXPECT_FALSE(log.Has("[INFO] Explains disabled, exit explainSamples"));
}

TEST(Handler, RestartedHandlerExplainsAgain) {
  Rig r;
  r.latch.Decide(true);
  (void)r.RunDecided({Sample(1, "shop")});
  auto out = r.RunDecided({Sample(1, "shop")});  // new sketches, same decision
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0]->Plan);
  // One call for each run: the second handler has not seen query 1 yet.
  EXPECT_EQ(r.target->dbs.size(), 2u);
}

TEST(Handler, UploaderGoneDropsAndCounts) {
  Rig r;
  r.latch.Decide(false);
  r.c.explained = metricagent::QuerySampleQueue(1);
  r.c.uploader_done.Close();
  // The counter spans the process, so only the difference belongs to this test.
  const uint64_t before = DroppedSamples();
  auto out = r.Run({Sample(1, "shop"), Sample(2, "shop"), Sample(3, "shop")});
  EXPECT_EQ(out.size() + (DroppedSamples() - before), 3u);
  // Nobody reads the queue of one while Handle runs, so at most one sample fits. Even that one may
  // be dropped, hence a lower bound here and an exact sum above.
  EXPECT_GE(DroppedSamples() - before, 2u);
}

TEST(Latch, FirstDecisionHolds) {
  ExplainLatch l;
  EXPECT_EQ(l.Get(), ExplainLatch::State::kUnknown);
  EXPECT_FALSE(l.Decided().Closed());
  l.Decide(true);
  // Ignored, and it must not close the channel a second time.
  l.Decide(false);
  EXPECT_EQ(l.Get(), ExplainLatch::State::kEnabled);
  EXPECT_TRUE(l.Decided().Closed());
}

}  // namespace
}  // namespace qx::samples
