#include "agents/dbagent/tags/processtags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/randsource/randsource.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"
#include "peers/api_peer_test.h"
#include "support/captured_log.h"
#include "support/wait_until.h"

namespace qx::dbagent {
namespace {

using queries::QueryTag;
using std::chrono::seconds;

struct Fixed final : randsource::Source {
  double Float64() override { return u; }
  double u = 0.5;  // sends 60 s x (0.9 + 0.5 / 5) = 60 s apart
};

class Recorder final : public ResultReporter {
 public:
  void Report(const std::vector<apiclient::Query>& queries) override {
    runtime::MutexLock l(mu_);
    reports_.push_back(queries);
  }
  std::vector<std::vector<apiclient::Query>> Reports() {
    runtime::MutexLock l(mu_);
    return reports_;
  }

 private:
  runtime::Mutex mu_;
  std::vector<std::vector<apiclient::Query>> reports_ QX_GUARDED_BY(mu_);
};

// The sender on a task of its own, fed tag by tag and tick by tick. Both queues are
// unbuffered: a tick is taken only once everything handed over before it is dealt with, so
// after Tick() the sender has seen every earlier tag and tick.
class Tags : public ::testing::Test {
 protected:
  Tags() { old_random_ = randsource::SetForTesting(random_); }
  ~Tags() override {
    Stop();
    randsource::SetForTesting(old_random_);
  }
  void Start(std::shared_ptr<apiclient::Client> client = nullptr) {
    settings_.host_id = 5;
    settings_.max_tag_slots = 10000;  // plenty for these tests, without the default's 40 MB
    task_ = runtime::Thread("ProcessTags", [this, client] {
      ProcessTags(tags_, ticks_, client, reporter_, "qx-docpulse", out_, settings_, clock_);
    });
  }
  void Stop() {
    tags_.Close();
    if (task_.joinable()) task_.Join();
  }
  void Offer(uint64_t id, const std::string& key, const std::string& value) {
    ASSERT_TRUE(tags_.Send(QueryTag{id, key, value}));
  }
  // Moves the clock `d` on and ticks; returns once that tick is dealt with, by a second tick
  // at the same time, which the sender takes only after the first. The second one changes
  // nothing: a send due at the first has happened, or was refused for the same reason.
  void Tick(runtime::Duration d = seconds(1)) {
    clock_.Advance(d);
    ASSERT_TRUE(ticks_.Send(clock_.Now()));
    ASSERT_TRUE(ticks_.Send(clock_.Now()));
  }
  // The gauges the sender has put out, merged.
  std::map<std::string, double> Gauges() {
    std::map<std::string, double> g;
    while (auto s = out_.TryRecv()) {
      for (const auto& [name, p] : *s->Points) {
        EXPECT_EQ(p.Type, 'g');
        EXPECT_EQ(s->Host, 5u);
        g[name.substr(std::string("agents.qx_docpulse.querytag.").size())] = p.Value;
      }
    }
    return g;
  }
  std::vector<std::map<uint64_t, std::map<std::string, std::vector<std::string>>>> Sent() {
    std::vector<std::map<uint64_t, std::map<std::string, std::vector<std::string>>>> out;
    for (const auto& list : reporter_.Reports()) {
      std::map<uint64_t, std::map<std::string, std::vector<std::string>>> m;
      for (const auto& q : list) m[q.Id] = q.Tags;
      out.push_back(m);
    }
    return out;
  }

  runtime::ManualClock clock_;
  runtime::Chan<QueryTag> tags_{0};
  runtime::Chan<runtime::Time> ticks_{0};
  runtime::Chan<telemetry::Sample> out_{100};
  Recorder reporter_;
  TagSettings settings_;
  runtime::Thread task_;
  std::shared_ptr<Fixed> random_ = std::make_shared<Fixed>();
  std::shared_ptr<randsource::Source> old_random_;
};

using Sends = std::vector<std::map<uint64_t, std::map<std::string, std::vector<std::string>>>>;

TEST_F(Tags, NameListsAllowOverDeny) {
  const struct {
    const char* name;
    std::set<std::string> allow, deny;
    std::vector<std::string> sent;  // of the names db, user, uuid
  } cases[] = {
      {"the default deny list", {}, {"uuid"}, {"db", "user"}},
      {"an allow list wins over the deny list", {"uuid", "db"}, {"uuid"}, {"db", "uuid"}},
      {"no lists", {}, {}, {"db", "user", "uuid"}},
  };
  for (const auto& c : cases) {
    Stop();
    tags_ = runtime::Chan<QueryTag>(0);
    settings_.allow = c.allow;
    settings_.deny = c.deny;
    Start();
    Offer(1, "db", "shop");
    Offer(1, "user", "ann");
    Offer(1, "uuid", "x");
    Tick(seconds(61));
    auto sent = Sent();
    ASSERT_FALSE(sent.empty()) << c.name;
    std::vector<std::string> names;
    for (const auto& [k, v] : sent.back()[1]) names.push_back(k);
    EXPECT_EQ(names, c.sent) << c.name;
    // A refused name is not even counted.
    EXPECT_EQ(Gauges()["sketch.never_seen.tput"], static_cast<double>(c.sent.size())) << c.name;
  }
}

TEST_F(Tags, ScheduleBudgetAndDedupe) {
  Start();
  Offer(1, "db", "shop");
  Offer(1, "db", "shop");  // already seen
  Offer(1, "db", "books");
  Offer(2, "user", "ann");
  Offer(0, "user", "nobody");  // counted and queued, but id 0 is never uploaded
  Tick(seconds(59));
  EXPECT_TRUE(Sent().empty());  // not before 60 s
  EXPECT_EQ(Gauges(), (std::map<std::string, double>{{"sketch.definitely_seen.tput", 1},
                                                     {"sketch.never_seen.tput", 4}}));
  Tick(seconds(2));
  EXPECT_EQ(Sent(), (Sends{{{1, {{"db", {"shop", "books"}}}}, {2, {{"user", {"ann"}}}}}}));
  EXPECT_EQ(Gauges(), (std::map<std::string, double>{{"new.tput", 4}}));
  // Nothing queued: no send, however long it is; and a quiet tick puts out no sample.
  Tick(seconds(200));
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_TRUE(Gauges().empty());
  // Next due 60 s after the first send; a tag after that goes out on the next tick.
  for (int i = 0; i < 345 + 1; ++i) Offer(10, "n", std::to_string(i));
  Tick();
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1][10]["n"].size(), 345u);  // the budget grew by 45
  EXPECT_EQ(Gauges(),
            (std::map<std::string, double>{
                {"sketch.never_seen.tput", 345}, {"discarded.tput", 1}, {"new.tput", 345}}));
}

TEST_F(Tags, SendsAreSpacedBy54To66Seconds) {
  for (double u : {0.0, 0.99}) {
    Stop();
    tags_ = runtime::Chan<QueryTag>(0);
    random_->u = u;
    const auto spacing = u == 0 ? seconds(54) : seconds(65);  // 59.4 x 1.0 s at 0.99: 65.88
    Start();
    const size_t before = Sent().size();
    Offer(1, "db", "a");
    Tick(seconds(61));
    Offer(2, "db", "b");
    Tick(spacing);
    EXPECT_EQ(Sent().size(), before + 1) << u;
    Tick(seconds(1));
    EXPECT_EQ(Sent().size(), before + 2) << u;
  }
}

TEST_F(Tags, TheFirstCycleHoldsThreeHundred) {
  Start();
  for (int i = 0; i < 301; ++i) Offer(1, "n", std::to_string(i));
  Tick();
  EXPECT_EQ(Gauges(), (std::map<std::string, double>{{"sketch.never_seen.tput", 300},
                                                     {"discarded.tput", 1}}));
}

// A backlog longer than one wake-up's share is taken whole: nothing is lost at the bound.
TEST_F(Tags, APiledUpQueueIsTakenWhole) {
  tags_ = runtime::Chan<QueryTag>(700);
  for (int i = 0; i < 600; ++i) Offer(1, "n", std::to_string(i));
  Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tags_.Len() == 0; }));
  Tick();
  EXPECT_EQ(Gauges(), (std::map<std::string, double>{{"sketch.never_seen.tput", 300},
                                                     {"discarded.tput", 300}}));
}

TEST_F(Tags, OneUploadInFlight) {
  runtime::Chan<runtime::Unit> started(10), release(0);
  settings_.upload = [started, release](const std::vector<apiclient::Query>&, apiclient::Client&) {
    (void)started.TrySend(runtime::Unit{});
    (void)release.Recv();
  };
  Start(apiclient::NewClient("tok"));
  Offer(1, "db", "a");
  Tick(seconds(61));
  ASSERT_TRUE(testsupport::RecvWithin(started, "the first tag upload"));
  (void)Gauges();  // those of the first send
  Offer(2, "db", "b");
  Tick(seconds(61));  // due, but the first upload is still out
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Gauges(),
            (std::map<std::string, double>{{"sketch.never_seen.tput", 1}, {"send_wait.tput", 1}}));
  ASSERT_TRUE(release.Send(runtime::Unit{}));  // the first upload ends
  // Its token is back once the upload task has put it there: wait for the next send on ticks.
  // Every tick until then puts out a sample; taking them keeps the sender off a full queue.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    if (Sent().size() >= 2) return true;
    Tick();
    (void)Gauges();
    return false;
  })) << "no second send within 60 s of the first upload's end";
  ASSERT_EQ(Sent().size(), 2u);
  ASSERT_TRUE(testsupport::RecvWithin(started, "the second tag upload"));
  ASSERT_TRUE(release.Send(runtime::Unit{}));
  Stop();  // returns only after the upload task has ended
}

TEST_F(Tags, WithoutClientOrInDryRunListsAreReportedOnly) {
  settings_.dry_run = true;
  Start(apiclient::NewClient("tok"));  // would fail to connect: nothing may be sent
  Offer(1, "db", "a");
  Tick(seconds(61));
  Offer(2, "db", "b");
  Tick(seconds(61));
  EXPECT_EQ(Sent().size(), 2u);  // the token came back at once
}

class PeerProcessTags : public testpeers::ApiPeerTest {
 protected:
  void SetUp() override { ConnectToPeer(); }
};

TEST_F(PeerProcessTags, UploadsThePendingTags) {
  testsupport::CapturedLog log(log::WARN);
  auto api = apiclient::NewClient("tok");
  sendTags({{7, 0, "", "", {{"db", {"a", "b"}}}}}, *api);
  peer_->SetRules(R"({"PUT /v2/queries": {"status": 500}})");
  sendTags({{8, 0, "", "", {{"user", {"u"}}}}}, *api);
  auto reqs = peer_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(reqs[0]["path"], "/v2/queries");
  EXPECT_EQ(reqs[0]["body"],
            R"([{"id":"7","created":0,"type":"","digest":"","tags":{"db":["a","b"]}}])");
  EXPECT_TRUE(log.Has("[WARN] can't update tags: HTTP 500"));
}

TEST(BuildPayload, OneRecordPerQueryValuesInArrivalOrder) {
  std::map<uint64_t, std::vector<QueryTag>> pending = {
      {0, {{0, "db", "x"}}},
      {3, {{3, "db", "b"}, {3, "user", "u"}, {3, "db", "a"}}},
  };
  auto list = buildPayload(pending);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Id, 3u);
  EXPECT_EQ(list[0].Tags,
            (std::map<std::string, std::vector<std::string>>{{"db", {"b", "a"}}, {"user", {"u"}}}));
}

}  // namespace
}  // namespace qx::dbagent
