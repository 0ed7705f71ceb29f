// API traffic self-metrics, with traffic made against the recording HTTPS peer.
#include "agents/sys/apitraffic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include "agents/checkin/checkin.h"
#include "api-client/apiclient.h"
#include "core/runtime/task.h"
#include "peers/api_peer_test.h"
#include "support/queue_subscriber.h"
#include "support/wait_until.h"
#include "xnet/xnet.h"

namespace qx::sys {
namespace {

using namespace std::chrono_literals;

runtime::Time At(uint32_t second) { return runtime::Time(std::chrono::seconds(second)); }

// Gives each test a client and a sampler running on the shared worker; a tick goes in through
// ticks_ and its sample comes out of out_.
class PeerApiTraffic : public testpeers::ApiPeerTest {
 protected:
  void SetUp() override {
    ConnectToPeer();
    api_ = apiclient::NewClient("tok-123");
    state_ = checkin::StartWithTimeout("GetApiTraffic", 0s, runtime::RealClock());
    GetApiTrafficOnWorker(out_, 7, "qx-docpulse", sub_, state_, runtime::SharedWorker(),
                          [this](std::exception_ptr) { ended_.Raise(); });
  }
  void TearDown() override {
    // Closing the tick queue ends the sampler. Its on_end raises a member of this fixture, so the
    // fixture has to wait for that before it is destroyed.
    ticks_.Close();
    EXPECT_TRUE(testsupport::RaisedWithin(ended_, "the end of the traffic samples"));
    xnet::testing::SetSystemRootsFile("");
  }

  // The points of the sample made for a tick of `second`, by name.
  std::map<std::string, telemetry::Specimen> SampleAt(uint32_t second) {
    // One tick gives one sample, which is taken before the next tick is sent, so queues of size 1
    // are enough.
    EXPECT_TRUE(ticks_.Send(At(second)));
    auto s =
        testsupport::RecvWithin(out_, "the traffic sample of second " + std::to_string(second));
    EXPECT_TRUE(s.has_value());
    // An ASSERT_ macro needs a function returning void, so a missing sample is recorded above and
    // an empty map returned.
    if (!s) return {};
    EXPECT_EQ(s->Host, 7u);
    EXPECT_EQ(s->Timestamp.seconds(), second);
    std::map<std::string, telemetry::Specimen> points;
    for (const auto& [name, p] : *s->Points) {
      EXPECT_EQ(name, p.Name);
      points[name] = p;
    }
    return points;
  }

  std::shared_ptr<apiclient::Client> api_;
  std::shared_ptr<checkin::State> state_;
  runtime::Chan<runtime::Time> ticks_{1};
  std::shared_ptr<testsupport::QueueSubscriber> sub_ =
      std::make_shared<testsupport::QueueSubscriber>("GetApiTraffic", ticks_);
  runtime::Chan<telemetry::Sample> out_{1};
  runtime::OneShot ended_;
};
using P = telemetry::Specimen;

// Taken from what the peer recorded, so the expected byte counts do not come from the counters
// under test.
int BodyBytes(const nlohmann::json& req) { return req["body_len"].get<int>(); }

TEST_F(PeerApiTraffic, NamesTypesAndCounts) {
  ASSERT_TRUE(api_->Hosts.PutConfig(7, {{"role", "mongod"}}).ok());
  ASSERT_TRUE(api_->Hosts.GetConfig(7).ok());  // a request without a body
  apiclient::Event e;
  e.Type = "x";
  ASSERT_TRUE(api_->Events.Create(e).ok());
  auto reqs = peer_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Both Hosts calls count under the key hosts, though only the first has a body to add bytes.
  const double hosts = BodyBytes(reqs[0]) + BodyBytes(reqs[1]);
  const double events = BodyBytes(reqs[2]);
  // With zero bytes the growth point would be left out, and the full comparison below could not
  // hold.
  ASSERT_GT(hosts, 0);
  ASSERT_GT(events, 0);

  // The first sample carries the whole traffic so far in the "all" counts.
  using M = std::map<std::string, P>;
  auto first = SampleAt(100);
  EXPECT_EQ(first,
            (M{
                {"agents.qx_docpulse.api.total.req_count",
                 P{"agents.qx_docpulse.api.total.req_count", 3, 'd'}},
                {"agents.qx_docpulse.api.total.bytes_sent",
                 P{"agents.qx_docpulse.api.total.bytes_sent", hosts + events, 'd'}},
                {"agents.all.api.total.req_count", P{"agents.all.api.total.req_count", 3, 'c'}},
                {"agents.all.api.total.bytes_sent",
                 P{"agents.all.api.total.bytes_sent", hosts + events, 'c'}},
                {"agents.qx_docpulse.api.hosts.bytes_sent",
                 P{"agents.qx_docpulse.api.hosts.bytes_sent", hosts, 'd'}},
                {"agents.qx_docpulse.api.events.bytes_sent",
                 P{"agents.qx_docpulse.api.events.bytes_sent", events, 'd'}},
            }));

  // Without new traffic: the agent's own totals only.
  auto quiet = SampleAt(101);
  // Two totals plus one point each for the keys hosts and events, which are sent even without
  // growth.
  EXPECT_EQ(quiet.size(), 4u);
  EXPECT_FALSE(quiet.count("agents.all.api.total.req_count"));
  EXPECT_FALSE(quiet.count("agents.all.api.total.bytes_sent"));
  EXPECT_EQ(quiet["agents.qx_docpulse.api.total.req_count"].Value, 3);

  // A request without body bytes counts only as a request.
  ASSERT_TRUE(api_->Hosts.GetConfig(7).ok());
  // Requests go from 3 to 4 while the bytes stay the same, so only the request growth appears.
  auto bodiless = SampleAt(102);
  EXPECT_EQ(bodiless["agents.all.api.total.req_count"],
            (P{"agents.all.api.total.req_count", 1, 'c'}));
  EXPECT_FALSE(bodiless.count("agents.all.api.total.bytes_sent"));

  ASSERT_TRUE(api_->Events.Create(e).ok());
  const double more = BodyBytes(peer_->Requests().back());
  auto next = SampleAt(103);
  // Requests go from 4 to 5. The byte baseline has stayed at hosts + events since the first
  // sample, so the byte growth is exactly the new event's body.
  EXPECT_EQ(next["agents.all.api.total.req_count"].Value, 1);
  EXPECT_EQ(next["agents.all.api.total.bytes_sent"],
            (P{"agents.all.api.total.bytes_sent", more, 'c'}));
  EXPECT_EQ(next["agents.qx_docpulse.api.total.req_count"].Value, 5);
  EXPECT_EQ(next["agents.qx_docpulse.api.events.bytes_sent"].Value, events + more);
  // The new event must not change the bytes of the other key.
  EXPECT_EQ(next["agents.qx_docpulse.api.hosts.bytes_sent"].Value, hosts);
}

TEST_F(PeerApiTraffic, ReportsOkAfterEachSampleAndEndsWithItsQueue) {
  EXPECT_EQ(state_->Get(), checkin::kStarted);
  auto s = SampleAt(100);
  // The totals are sent even when they are zero, unlike the growth points.
  EXPECT_EQ(s["agents.qx_docpulse.api.total.req_count"].Value, 0);
  // Tick calls Ok after handing over the sample, so having the sample does not yet prove the
  // state. Waiting for ended_ puts the check after the last tick.
  ticks_.Close();
  ASSERT_TRUE(testsupport::RaisedWithin(ended_, "the end of the traffic samples"));
  EXPECT_EQ(state_->Get(), checkin::kOK);
}

}  // namespace
}  // namespace qx::sys
