// SampleMetrics over real queues on a task of its own, and the guard's event at the recording
// HTTPS peer.
#include "agents/queries/queries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/options/options.h"
#include "agents/dbstatus/dbstatus.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/queries/family_fold.h"
#include "agents/queries/test_event.h"
#include "core/runtime/task.h"
#include "peers/api_peer_test.h"
#include "support/wait_until.h"

namespace qx::queries {
namespace {

using namespace std::chrono_literals;
using runtime::Chan;
using runtime::Time;

constexpr int64_t kStart = 1700000010;

Time At(int64_t s) { return Time(std::chrono::seconds(s)); }

// Each loop starts an hour after the one before, so that the process-wide liveness checkpoint
// an earlier test (or an earlier repetition) left behind lies in the past.
int64_t NextStart() {
  static int64_t next = kStart;
  return std::exchange(next, next + 3600);
}

class Loop : public ::testing::Test {
 protected:
  void SetUp() override { dbagent::SetDisableTagging(false); }
  void TearDown() override {
    tick_.Close();
    task_.Join();
  }

  void Start(Settings s) {
    s.host_id = 42;
    task_ = runtime::Thread("metrics", [this, s] {
      SampleMetrics(events_, out_, tick_, minute_, tags_, nullptr, state_, s, clock_);
      ended_.Close();
    });
  }
  // Sends an event and waits until the loop is handling it: its query tag is the signal (the
  // loop finishes the event before it looks at its queues again).
  void Feed(const std::string& db) {
    auto e = std::make_shared<testing::Event>();
    e->db = db;
    e->duration = 1000;
    clock_.Advance(1ms);
    ASSERT_TRUE(events_.Send(e));
    auto tag = testsupport::RecvWithin(tags_, "the query tag of the event on " + db);
    ASSERT_TRUE(tag.has_value());
    EXPECT_EQ(tag->Value, db);
  }

  const int64_t start_ = NextStart();
  runtime::ManualClock clock_{At(start_)};
  Chan<EventPtr> events_{kEventQueueSize};
  Chan<telemetry::Sample> out_{4};
  Chan<Time> tick_{1};
  Chan<Time> minute_{1};
  Chan<QueryTag> tags_{kQueryTagQueueSize};
  Chan<runtime::Unit> ended_{0};
  std::shared_ptr<checkin::State> state_ =
      checkin::StartWithTimeout("GetProfilerQueryMetrics_m", 0s, runtime::RealClock());
  runtime::Thread task_;
};

TEST_F(Loop, EmitsEachSecondAndReportsHealth) {
  Start(Settings());
  Feed("shop");
  Feed("shop");
  EXPECT_FALSE(dbstatus::IsAlive(clock_));
  ASSERT_TRUE(tick_.Send(At(start_ + 1)));
  auto s = testsupport::RecvWithin(out_, "the first second's sample");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Timestamp, ts::Ts(static_cast<uint32_t>(start_ + 1)));
  EXPECT_EQ(s->Find("host.dbs.shop.tput")->Value, 2);
  EXPECT_EQ(s->Find("agents.qx_docpulse.queries.tput")->Value, 2);
  // Bands, counters, and tput, time_us and p99 of the totals, the query and the database.
  EXPECT_EQ(s->Size(), 13u + 2 + 3 * 3);
  // The next second's event shows that the health reports of the first are done.
  Feed("shop");
  EXPECT_EQ(checkin::Lookup("GetProfilerQueryMetrics_m"), "OK");
  EXPECT_TRUE(dbstatus::IsAlive(clock_));

  // A minute tick drops the families without a counted event since the last emission.
  ASSERT_TRUE(tick_.Send(At(start_ + 2)));
  ASSERT_TRUE(testsupport::RecvWithin(out_, "the second second's sample").has_value());
  ASSERT_TRUE(minute_.Send(At(start_ + 60)));
  ASSERT_TRUE(tick_.Send(At(start_ + 61)));  // taken only after the minute tick, or not
  // Either order is allowed; a tick after the expiry has nothing to send. Close the minute
  // clock too: the loop goes on with its ticks.
  minute_.Close();
  Feed("other");
  ASSERT_TRUE(tick_.Send(At(start_ + 62)));
  bool saw_other = false;
  while (!saw_other) {
    auto next = testsupport::RecvWithin(out_, "a sample with the other database");
    ASSERT_TRUE(next.has_value());
    saw_other = next->Find("host.dbs.other.tput") != nullptr;
  }
}

TEST_F(Loop, ClosedTickQueueEndsWithoutALastEmission) {
  Start(Settings());
  Feed("shop");
  tick_.Close();
  EXPECT_FALSE(testsupport::RecvWithin(ended_, "the loop's end").has_value());
  EXPECT_EQ(out_.Len(), 0u);
}

TEST_F(Loop, ClosedEventQueueEndsTheLoop) {
  Start(Settings());
  Feed("shop");
  events_.Close();
  // while its tick queue is still open
  EXPECT_FALSE(testsupport::RecvWithin(ended_, "the loop's end").has_value());
  EXPECT_EQ(out_.Len(), 0u);
}

TEST_F(Loop, DryRunOutlivesItsEventQueue) {
  Settings s;
  s.dry_run = true;
  Start(s);
  events_.Close();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(tick_.Send(At(start_ + i)));
    auto sample = testsupport::RecvWithin(out_, "the sample of second " + std::to_string(i));
    ASSERT_TRUE(sample.has_value());
    EXPECT_EQ(sample->Timestamp, ts::Ts(static_cast<uint32_t>(start_ + i)));
    EXPECT_EQ(sample->Size(), 15u);  // 13 bands and the two counters
  }
  tick_.Close();
  EXPECT_FALSE(testsupport::RecvWithin(ended_, "the loop's end").has_value());
}

// The guard's event as the cloud receives it.
class PeerTagRate : public testpeers::ApiPeerTest {
 protected:
  void SetUp() override {
    ConnectToPeer();
    dbagent::SetDisableTagging(false);
  }
  void TearDown() override {
    dbagent::SetDisableTagging(false);
    ApiPeerTest::TearDown();
  }
};

TEST_F(PeerTagRate, HighDistinctTagRateEvent) {
  runtime::ManualClock clock{At(kStart)};
  auto client = eventreporter::FromAPIClient(apiclient::NewClient("tok-1"));
  TagMap tags;
  for (int v = 0; v < 400; ++v) {
    tags[query::Tag{"reqid", std::to_string(v)}] = std::make_unique<familyStats>();
  }
  Settings s;
  ASSERT_TRUE(handleHighTagRate(tags, 7, client.get(), s, clock));
  EXPECT_TRUE(dbagent::DisableTagging());
  const auto requests = peer_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v2/events");
  const nlohmann::json body = nlohmann::json::parse(std::string(requests[0]["body"]));
  EXPECT_EQ(body["start"], kStart);
  EXPECT_EQ(body["host"], 7);
  EXPECT_EQ(body["type"], "High Distinct Tag Rate");
  EXPECT_EQ(body["group"], "system");
  EXPECT_EQ(body["metric"], "agents.qx_docpulse.tags.avg_tput");
  EXPECT_EQ(body["level"], "warn");
  EXPECT_EQ(body["message"],
            "High distinct tag rate detected. Tag metrics disabled. Please contact Pellucor for "
            "support.");
  EXPECT_TRUE(std::regex_match(std::string(body["uuid"]), std::regex("[0-9a-f]{32}")));
  EXPECT_FALSE(body.contains("category"));
}

}  // namespace
}  // namespace qx::queries
