// The features publisher against the recording HTTPS peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "agents/features/features.h"
#include "api-client/apiclient.h"
#include "core/polytick/polytick.h"
#include "core/runtime/task.h"
#include "log/log.h"
#include "peers/api_peer_test.h"
#include "support/captured_log.h"
#include "xnet/xnet.h"

namespace qx::features {
namespace {

using nlohmann::json;
using S = ServiceState;
using V = ServiceStateSeverity;

runtime::Time At(uint32_t second) { return runtime::Time(std::chrono::seconds(second)); }

class PeerFeatures : public testpeers::ApiPeerTest {
 protected:
  void SetUp() override {
    ConnectToPeer();
    client_ = AgentsClient(apiclient::NewClient("tok-123"));
    ResetForTesting();
  }

  // The features of each publication, by name.
  std::vector<std::map<std::string, json>> Publications() {
    std::vector<std::map<std::string, json>> out;
    for (const auto& r : peer_->Requests()) {
      EXPECT_EQ(r["method"], "POST");
      EXPECT_EQ(r["path"], "/v2/hosts/7/agents/qx-docpulse/features");
      std::map<std::string, json> by_name;
      for (const auto& f : json::parse(std::string(r["body"]))) by_name[f["name"]] = f;
      out.push_back(by_name);
    }
    return out;
  }

  std::shared_ptr<ApiClient> client_;
  testsupport::CapturedLog log_;
};
TEST_F(PeerFeatures, FirstPublicationAtTheFirstTickFrom15sOn) {
  runtime::ManualClock clock(At(1000));
  Register("DB Connection", "database connection", clock);
  Register("Query Samples", "samples", clock);
  Publisher p("qx-docpulse", 7, client_, ts::Ts(1000));
  for (uint32_t s : {1000u, 1010u, 1014u}) p.Tick(ts::Ts(s));
  EXPECT_TRUE(peer_->Requests().empty());
  p.Tick(ts::Ts(1017));
  auto pubs = Publications();
  ASSERT_EQ(pubs.size(), 1u);
  ASSERT_EQ(pubs[0].size(), 2u);
  json db = pubs[0]["DB Connection"];
  EXPECT_EQ(db["description"], "database connection");
  EXPECT_EQ(db["state"], "Uninitialized");
  EXPECT_EQ(db["severity"], "?");
  EXPECT_EQ(db["extra"], "");
  EXPECT_EQ(db["ts"], 1000);
  EXPECT_FALSE(db.contains("attributes"));
  EXPECT_EQ(p.Next().seconds(), 1017u + 15);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      R"([INFO] features.SendLoop: []api.AgentFeature{api.AgentFeature{Name:"DB Connection", )"
      R"(Description:"database connection", State:"Uninitialized", Severity:"?", )"
      R"(StateExtra:"", Attributes:map[string]string(nil), Ts:0x3e8}, )"
      R"(api.AgentFeature{Name:"Query Samples", Description:"samples", )"
      R"(State:"Uninitialized", Severity:"?", StateExtra:"", )"
      R"(Attributes:map[string]string(nil), Ts:0x3e8}})");
}

// One tick a second from 1000; actions run before the tick of their second.
TEST_F(PeerFeatures, ScheduleOfLooksDebounceAndRetry) {
  runtime::ManualClock clock(At(1000));
  auto db = Register("DB Connection", "d", clock);
  auto qs = Register("Query Samples", "q", clock);
  std::shared_ptr<Feature> ex;
  std::map<uint32_t, std::function<void()>> actions = {
      // within 15 s of a publication: published at the next look
      {1020, [&] { db->SetState(S::kOk); }},
      // 1045 finds nothing; a change after that quiet spell goes 3 s after it is seen
      {1050, [&] { qs->SetAttribute("mode", "x"); }},
      // a failed publication is tried again 37 s later with the then current list
      {1060, [&] { peer_->SetRules(R"({"*": {"status": 500}})"); }},
      {1061, [&] { db->SetState(S::kFailed); }},
      {1070, [&] { peer_->SetRules("{}"); }},
      {1080, [&] { qs->SetState(S::kDisabled); }},
      // changed and changed back: the mark is set but no record differs
      {1110, [&] { db->SetState(S::kOk); }},
      {1112, [&] { db->SetState(S::kFailed); }},
      // a new feature after a quiet spell
      {1140, [&] { ex = Register("Explain", "e", clock); }},
      // a new text alone is no change
      {1150, [&] { db->SetStateExtra(S::kFailed, V::kDefault, "other"); }},
  };
  Publisher p("qx-docpulse", 7, client_, ts::Ts(1000));
  std::vector<uint32_t> sent_at;
  size_t seen = 0;
  for (uint32_t s = 1000; s <= 1175; ++s) {
    clock.AdvanceTo(At(s));
    if (auto it = actions.find(s); it != actions.end()) it->second();
    p.Tick(ts::Ts(s));
    const size_t n = peer_->Requests().size();
    if (n != seen) sent_at.push_back(s);
    seen = n;
  }
  EXPECT_EQ(sent_at, (std::vector<uint32_t>{1015, 1030, 1053, 1068, 1105, 1143}));

  auto pubs = Publications();
  ASSERT_EQ(pubs.size(), 6u);
  EXPECT_EQ(pubs[1]["DB Connection"]["state"], "Ok");
  EXPECT_EQ(pubs[1]["DB Connection"]["severity"], "info");
  EXPECT_EQ(pubs[1]["DB Connection"]["ts"], 1020);
  EXPECT_EQ(pubs[2]["Query Samples"]["attributes"], json({{"mode", "x"}}));
  EXPECT_EQ(pubs[3]["DB Connection"]["state"], "Failed");
  EXPECT_EQ(pubs[3]["Query Samples"]["state"], "Uninitialized");
  // The retry carries the whole current list.
  ASSERT_EQ(pubs[4].size(), 2u);
  EXPECT_EQ(pubs[4]["DB Connection"]["state"], "Failed");
  EXPECT_EQ(pubs[4]["DB Connection"]["severity"], "error");
  EXPECT_EQ(pubs[4]["Query Samples"]["state"], "Disabled");
  EXPECT_EQ(pubs[4]["Query Samples"]["attributes"], json({{"mode", "x"}}));
  ASSERT_EQ(pubs[5].size(), 3u) << "the full list, not only the new feature";
  EXPECT_EQ(pubs[5]["DB Connection"]["extra"], "");

  // What the log says of each publication.
  std::vector<std::string> heads;
  for (const auto& l : log_.Lines()) {
    // "[LEVEL] words:" and the first record's name.
    std::string head = l.substr(0, l.find(':') + 1);
    const size_t name = l.find("Name:\"");
    if (name != std::string::npos) {
      head += " " + l.substr(name, l.find('"', name + 6) + 1 - name);
    } else {
      head += " ";
    }
    heads.push_back(head);
  }
  EXPECT_EQ(heads, (std::vector<std::string>{
                       R"([INFO] features.SendLoop: Name:"DB Connection")",
                       R"([INFO] features.SendLoop changed: Name:"DB Connection")",
                       R"([INFO] features.SendLoop changed: Name:"Query Samples")",
                       // against the last successful publication (1053)
                       R"([INFO] features.SendLoop changed: Name:"DB Connection")",
                       "[WARN] SendLoop error: ",
                       R"([INFO] features.SendLoop: Name:"DB Connection")",
                       R"([INFO] features.SendLoop changed: Name:"Explain")",
                   }));
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4].rfind("[WARN] SendLoop error: HTTP Status Code: 500 Internal Server Error "
                           "[sending ",
                           0),
            0u)
      << lines[4];
  EXPECT_EQ(lines[1].find("Query Samples"), std::string::npos) << "only the changed record";
}

TEST_F(PeerFeatures, WithoutAClientChangesAreOnlyLogged) {
  runtime::ManualClock clock(At(1000));
  auto f = Register("Current Ops", "c", clock);
  f->SetState(S::kUnsupported);
  Publisher p("qx-docpulse", 7, nullptr, ts::Ts(1000));
  p.Tick(ts::Ts(1015));
  EXPECT_EQ(p.Next().seconds(), 1030u);
  p.Tick(ts::Ts(1030));  // the mark was cleared
  EXPECT_EQ(p.Next().seconds(), 1030u);
  EXPECT_TRUE(peer_->Requests().empty());
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(State:"Unsupported", Severity:"info")"), std::string::npos);
}

TEST_F(PeerFeatures, ARegistrationReplacesTheFeatureOfThatName) {
  auto first = Register("Explain", "first", runtime::RealClock());
  auto second = Register("Explain", "second", runtime::RealClock());
  first->SetState(S::kFailed);  // no longer published
  second->SetState(S::kOk);
  Publisher p("qx-docpulse", 7, client_, ts::Ts(1000));
  p.Tick(ts::Ts(1015));
  auto pubs = Publications();
  ASSERT_EQ(pubs.size(), 1u);
  ASSERT_EQ(pubs[0].size(), 1u);
  EXPECT_EQ(pubs[0]["Explain"]["description"], "second");
  EXPECT_EQ(pubs[0]["Explain"]["state"], "Ok");
}

TEST_F(PeerFeatures, SendLoopOverATickQueue) {
  runtime::ManualClock clock(At(1000));
  Register("DB Connection", "d", clock)->SetState(S::kOk);
  runtime::Chan<runtime::Time> ticks(0);
  runtime::Thread task("features", [&] { SendLoop("qx-docpulse", 7, client_, ticks, clock); });
  // Ticks of second 0 are below every schedule: once the second of them is taken, the tick
  // before them has been handled.
  auto tick = [&](uint32_t s) {
    ticks.Send(At(s));
    ticks.Send(At(0));
    ticks.Send(At(0));
  };
  for (uint32_t s = 1000; s < 1015; ++s) tick(s);
  EXPECT_TRUE(peer_->Requests().empty());
  tick(1015);
  EXPECT_EQ(peer_->Requests().size(), 1u);
  ticks.Close();
  task.Join();  // returns once the queue is closed
  auto pubs = Publications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0]["DB Connection"]["state"], "Ok");
}

// Over a real ticker, a loop paced by Next() and by the changes publishes at the same seconds
// as one handed every tick, from far fewer ticks.
TEST_F(PeerFeatures, PacedSendLoopPublishesAtTheSameSecondsFromFewerTicks) {
  struct Run {
    std::vector<uint32_t> published;  // seconds of the ticks after which a publication came
    int handed = 0;
  };
  auto run = [&](bool paced) {
    ResetForTesting();
    peer_->Reset();
    runtime::ManualClock clock(At(1000));
    auto feature = Register("DB Connection", "d", clock);
    feature->SetState(S::kOk);
    auto ticker = polytick::New(std::chrono::seconds(1), runtime::Duration(-1), clock);
    auto sub = ticker->Subscribe("FeatureSendLoop");
    const auto source = sub->C();
    runtime::Chan<runtime::Time> ticks(0);
    runtime::Chan<runtime::Unit> asked(4);
    runtime::Thread task("features", [&] {
      SendLoop("qx-docpulse", 7, client_, ticks, clock, [&](int64_t n, int64_t phase) {
        sub->SetPeriod(paced ? n : 1, phase);
        (void)asked.Send({});
      });
    });
    // The loop asks for ticks before each wait: the test lets it do so before it moves on.
    auto await_asked = [&](int times, const char* after) {
      for (int i = 0; i < times; ++i) {
        runtime::Unit unit;
        ASSERT_EQ(asked.RecvFor(unit, std::chrono::seconds(10), runtime::RealClock()),
                  runtime::RecvStatus::kValue)
            << "the loop did not ask for ticks after " << after;
      }
    };
    Run r;
    await_asked(2, "starting with a change pending");
    for (uint32_t s = 1001; s <= 1100; ++s) {
      if (s == 1060) {
        feature->SetState(S::kFailed);
        await_asked(1, "a change");
      }
      clock.Advance(std::chrono::seconds(1));
      const auto tick = source.TryRecv();
      if (!tick) continue;
      ++r.handed;
      const size_t before = peer_->Requests().size();
      ticks.Send(*tick);
      await_asked(1, "a tick");
      if (peer_->Requests().size() != before) r.published.push_back(s);
    }
    ticks.Close();
    task.Join();
    sub->Unsubscribe();
    ticker->Stop();
    return r;
  };
  const Run every = run(false);
  const Run paced = run(true);
  EXPECT_EQ(every.published, (std::vector<uint32_t>{1015, 1063}));
  EXPECT_EQ(paced.published, every.published);
  EXPECT_EQ(every.handed, 100);
  EXPECT_LE(paced.handed, 20);
}

}  // namespace
}  // namespace qx::features
