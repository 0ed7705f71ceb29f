// The host-variables sender against the recording cloud peer, on a one-second ticker driven by
// a manual clock. The sender reports each return to its wait, so that a test knows when a map
// or a tick has been handled before it moves the clock.
#include <gtest/gtest.h>

#include <ostream>

#include "agents/checkin/checkin.h"
#include "agents/common/sendstuff/sendstuff.h"
#include "core/runtime/task.h"
#include "peers/api_peer_test.h"
#include "support/captured_log.h"

namespace qx::sendstuff {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Chan;
using runtime::RecvStatus;

constexpr runtime::Duration kWait = 30s;  // never reached when things work
const runtime::Time kStart{std::chrono::seconds(1700000000)};

class SenderPeer : public testpeers::ApiPeerTest {
 protected:
  void SetUp() override {
    ConnectToPeer();
    api_ = apiclient::NewClient("tok");
    ticker_ = polytick::New(1s, 1s, clock_);
    probe_ = ticker_->Subscribe("probe");
    probe_ch_ = probe_->C();
  }
  void TearDown() override {
    ticker_->Stop();
    task_.Join();
    ApiPeerTest::TearDown();
  }

  void Start(int64_t r = 0) {
    SenderDeps deps;
    deps.cache = &cache_;
    deps.intn = [r](int64_t n) {
      EXPECT_EQ(n, 600);
      return r;
    };
    deps.waiting = [w = waits_] { (void)w.TrySend(runtime::Unit{}); };
    task_ = runtime::Thread("sender", [this, deps] {
      SendVarsToAPI(vars_, *api_, 7, *ticker_, true, runtime::RealClock(), deps);
      ended_.Close();
    });
    AwaitWait();
  }
  void AwaitWait() {
    runtime::Unit u;
    ASSERT_EQ(waits_.RecvFor(u, kWait, runtime::RealClock()), RecvStatus::kValue)
        << "the sender did not wait again";
  }
  // Hands a map over and waits until the sender has handled it.
  void Put(const Variables& m) {
    ASSERT_TRUE(vars_.Send(m));
    AwaitWait();
  }
  // One tick; with `wakes` the sender takes it and the test waits until it has handled it.
  void Tick(bool wakes = false) {
    clock_.Advance(1s);
    runtime::Time t;
    ASSERT_EQ(probe_ch_.RecvFor(t, kWait, runtime::RealClock()), RecvStatus::kValue);
    (void)ticker_->Dropped();  // the delivery pass is over
    if (wakes) AwaitWait();
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) Tick();
  }
  // The variables of every upload, in order.
  std::vector<json> Uploads() {
    std::vector<json> out;
    for (const auto& r : peer_->Requests()) {
      EXPECT_EQ(r["method"], "PUT");
      EXPECT_EQ(r["path"], "/v2/hosts/7/variables");
      out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }
  bool Ended() { return ended_.Closed(); }

  runtime::ManualClock clock_{kStart};
  std::shared_ptr<polytick::Ticker> ticker_;
  std::shared_ptr<polytick::Subscriber> probe_;
  Chan<runtime::Time> probe_ch_;
  Chan<Variables> vars_{0};
  Chan<runtime::Unit> waits_{1000};
  Chan<runtime::Unit> ended_{0};
  Cache cache_;
  std::shared_ptr<apiclient::Client> api_;
  runtime::Thread task_;
};

TEST_F(SenderPeer, FirstMapGoesOutFiveTicksLaterAndAnUnchangedMapSendsNothing) {
  Start();
  Tick();  // nothing pending: no tick reaches the sender
  Put({{"a", "1"}, {"b", "2"}, {"c", ""}});
  Ticks(4);
  EXPECT_TRUE(Uploads().empty());
  Tick(true);
  EXPECT_EQ(Uploads(), (std::vector<json>{{{"a", "1"}, {"b", "2"}}}));
  EXPECT_EQ(checkin::Lookup("SendVarsToAPI"), "OK");
  EXPECT_EQ(cache_.Get("a"), std::make_pair(std::string("1"), true));
  // A variable seen only with the empty value is neither cached nor sent.
  EXPECT_EQ(cache_.Get("c"), std::make_pair(std::string(), false));

  Put({{"a", "1"}, {"b", "2"}, {"c", ""}});
  Ticks(10);
  Put({{"a", "1"}, {"b", "3"}});
  Ticks(4);
  Tick(true);
  EXPECT_EQ(Uploads(), (std::vector<json>{{{"a", "1"}, {"b", "2"}}, {{"b", "3"}}}));
  EXPECT_EQ(waits_.TryRecv(), std::nullopt);
}

TEST_F(SenderPeer, ChangesEverySecondPostponeTheUploadTenTimes) {
  testsupport::CapturedLog log;
  Start();
  for (int i = 0; i < 12; ++i) {
    Put({{"v", std::to_string(i)}, {"fixed", "x"}});
    Tick();
  }
  // The 10th map (v=9) came 3 ticks ago; the ones after it did not postpone the upload.
  Tick();
  EXPECT_TRUE(Uploads().empty());
  Tick(true);
  EXPECT_EQ(Uploads(), (std::vector<json>{{{"v", "11"}, {"fixed", "x"}}}));
  std::vector<std::string> hammered;
  for (const auto& l : log.Lines()) {
    if (l.find("hammered") != std::string::npos) hammered.push_back(l);
  }
  EXPECT_EQ(hammered,
            (std::vector<std::string>{"[INFO] SendVarsToAPI hammered by map[fixed:x v:9]"}));
}

// Named, and printed by its name: unprinted, a case shows its bytes (addresses among them) in
// the name of its test, which then changes from build to build.
struct FailureCase {
  std::string name;
  std::string rule;
  std::string line;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
class SenderFailure : public SenderPeer, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SenderFailure, FailedUploadsAreRetriedWithTheSameVariables) {
  testsupport::CapturedLog log;
  peer_->SetRules(GetParam().rule);
  Start(/*r=*/7);
  Put({{"a", "1"}});
  Ticks(4);
  Tick(true);
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(checkin::Lookup("SendVarsToAPI"), "Error");
  bool logged = false;
  for (const auto& l : log.Lines()) logged = logged || l.rfind(GetParam().line, 0) == 0;
  EXPECT_TRUE(logged) << log.Text();
  // No further change: the next attempt 300 + r ticks later.
  peer_->SetRules("{}");
  Ticks(306);
  EXPECT_EQ(Uploads().size(), 1u);
  Tick(true);
  EXPECT_EQ(Uploads(), (std::vector<json>{{{"a", "1"}}, {{"a", "1"}}}));
  EXPECT_EQ(checkin::Lookup("SendVarsToAPI"), "OK");
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SenderFailure,
    ::testing::Values(FailureCase{"Status500", R"({"PUT /v2/hosts/7/variables": {"status": 500}})",
                                  "[WARN] error sending variables: "},
                      FailureCase{"Status204", R"({"PUT /v2/hosts/7/variables": {"status": 204}})",
                                  "[WARN] error sending variables: 204 204 No Content"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(SenderPeer, AChangeAfterAFailureIsSentFiveTicksLaterWithTheRest) {
  peer_->SetRules(R"({"PUT /v2/hosts/7/variables": {"status": 503}})");
  Start();
  Put({{"a", "1"}});
  Ticks(4);
  Tick(true);
  peer_->SetRules("{}");
  Ticks(20);
  Put({{"b", "2"}});
  Ticks(4);
  Tick(true);
  EXPECT_EQ(Uploads(), (std::vector<json>{{{"a", "1"}}, {{"a", "1"}, {"b", "2"}}}));
}

TEST_F(SenderPeer, ClosedQueueSendsWhatIsPendingThenEnds) {
  Start();
  Put({{"a", "1"}});
  vars_.Close();
  AwaitWait();
  Ticks(4);
  EXPECT_FALSE(Ended());
  clock_.Advance(1s);
  runtime::Unit u;
  ASSERT_EQ(ended_.RecvFor(u, kWait, runtime::RealClock()), RecvStatus::kClosed);
  EXPECT_EQ(Uploads(), (std::vector<json>{{{"a", "1"}}}));
  EXPECT_FALSE(ticker_->IsSubscribed("SendVarsToAPI"));
}

TEST_F(SenderPeer, ClosedQueueWithNothingPendingEndsAtOnce) {
  Start();
  vars_.Close();
  runtime::Unit u;
  ASSERT_EQ(ended_.RecvFor(u, kWait, runtime::RealClock()), RecvStatus::kClosed);
  EXPECT_EQ(checkin::Lookup("SendVarsToAPI"), "ExitedOK");
}

TEST_F(SenderPeer, StoppedTickerLosesPendingVariablesWithAWarning) {
  testsupport::CapturedLog log;
  Start();
  Put({{"a", "1"}, {"b", "2"}});
  ticker_->Stop();
  runtime::Unit u;
  ASSERT_EQ(ended_.RecvFor(u, kWait, runtime::RealClock()), RecvStatus::kClosed);
  EXPECT_TRUE(log.Has("[WARN] exiting SendVarsToAPI with 2 unsent variables"));
  EXPECT_TRUE(Uploads().empty());
}

TEST(HostVarCache, UnchangedAndEmptyValuesAreNotStored) {
  Cache c;
  EXPECT_EQ(c.Merge({{"a", "1"}, {"b", ""}}, true), (Variables{{"a", "1"}}));
  EXPECT_EQ(c.Merge({{"a", "1"}, {"b", "2"}}, true), (Variables{{"b", "2"}}));
  EXPECT_EQ(c.Merge({{"a", "1"}, {"b", ""}}, true), (Variables{{"b", ""}}));
  EXPECT_EQ(c.Get("b"), std::make_pair(std::string(), true));
  // Without the changed-only flag every value is stored.
  EXPECT_EQ(c.Merge({{"a", "1"}, {"z", ""}}, false), (Variables{{"a", "1"}, {"z", ""}}));
}

}  // namespace
}  // namespace qx::sendstuff
