// Both senders against the UDP listener peer over loopback, on the real clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "core/aggregator/aggregator.h"
#include "support/aggregator_testing.h"

namespace qx::aggregator {
namespace {

using telemetry::Sample;

// The name CountPointName must derive from "qx-docpulse", with the dash turned into an underscore.
const std::string kCountName = "agents.qx_docpulse.metrics_sent.count";

// A sample stamped one second back is sent at once by the packed sender instead of being held for
// pacing.
Sample Earlier(uint64_t host) {
  return Sample{host, ts::Ts(ts::Now(runtime::RealClock()).seconds() - 1),
                std::make_shared<telemetry::PointMap>()};
}

TEST(PeerTest, PackedDatagramsOverLoopback) {
  testing::UdpListener peer;
  runtime::Chan<Sample> in(8);
  // The sender runs on this thread, so `done` needs room for one value; otherwise its last Send
  // would wait for a reader that cannot run.
  runtime::Chan<runtime::Unit> done(1);

  Sample small = Earlier(77);
  small.Set({"mongo.a", 1.5, 'g'});
  small.Set({"mongo.b", std::numeric_limits<double>::quiet_NaN(), 'd'});
  small.Set({"mongo.c", -std::numeric_limits<double>::infinity(), 'c'});
  Sample big = Earlier(78);
  for (int i = 0; i < 17; ++i) big.Set({"mongo.point.number." + std::to_string(i), 1.0 * i, 'g'});
  const uint32_t second = small.Timestamp.seconds();
  ASSERT_TRUE(in.Send(small));
  ASSERT_TRUE(in.Send(big));
  // Closing first is what lets the sender return: it drains the queued samples and then sees the
  // end.
  in.Close();

  testing::CapturingLogger logger;
  SendGobsToAggregator(in, done, peer.address(), "qx-docpulse", logger, runtime::RealClock());
  EXPECT_EQ(done.Len(), 1u);

  // The small sample fits one datagram. The big one needs 16 + 10 * 30 + 7 * 31 + 47 = 580 bytes
  // with its count point, so it takes two.
  auto recs = peer.Records(3);
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) {
    EXPECT_EQ(r["form"], "packed");
    EXPECT_EQ(r["ts"], second);
    EXPECT_LE(r["size"].get<int>(), 508);
  }
  EXPECT_EQ(recs[0]["host"], 77);
  std::map<std::string, nlohmann::json> pts;
  for (const auto& p : recs[0]["points"]) pts[p["name"]] = p;
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_EQ(pts["mongo.a"]["value"], 1.5);
  EXPECT_EQ(pts["mongo.a"]["type"], "g");
  // Compared as text, since a NaN number would not equal itself.
  EXPECT_EQ(pts["mongo.b"]["value"], "NaN");
  EXPECT_EQ(pts["mongo.c"]["value"], "-Inf");
  // The count is taken before the count point is added, so it is 3 although four points arrive.
  EXPECT_EQ(pts[kCountName]["value"], 3.0);
  EXPECT_EQ(pts[kCountName]["type"], "c");

  std::set<std::string> names;
  // Names are gathered over both datagrams, so the test does not depend on where the split falls:
  // 17 points and the count point make 18.
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(recs[i]["host"], 78);
    for (const auto& p : recs[i]["points"]) names.insert(p["name"].get<std::string>());
  }
  EXPECT_EQ(names.size(), 18u);
  EXPECT_EQ(names.count(kCountName), 1u);
  // The closing line adds up both samples: 4 + 18 = 22 points in three writes.
  EXPECT_EQ(logger.Lines().back(),
            "sendGobsToAggregatorPacket(" + peer.address() +
                ") (exiting): cntMetrics=22  cntBytes=" +
                std::to_string(recs[0]["size"].get<int>() + recs[1]["size"].get<int>() +
                               recs[2]["size"].get<int>()) +
                "  cntWrites=3  cntWriteErrors=0 (last error: <nil>)");
}

TEST(PeerTest, TextDatagramsOverLoopback) {
  testing::UdpListener peer;
  runtime::Chan<Sample> in(8);
  runtime::Chan<runtime::Unit> done(1);
  Sample s = Earlier(0);
  s.Set({"mongo.latency", 1500, 't'});
  s.Set({"mongo.huge", 1e21, 'g'});
  ASSERT_TRUE(in.Send(s));
  Sample h = Earlier(9);
  h.Set({"mongo.x", 0.25, 'g'});
  ASSERT_TRUE(in.Send(h));
  in.Close();

  testing::CapturingLogger logger;
  // An empty agent name means no count point, so only the points set above arrive.
  SendToAggregator(in, done, peer.address(), "", logger, runtime::RealClock());
  EXPECT_EQ(done.Len(), 1u);

  // Each sample is flushed after its last point, so two short samples make two datagrams, far
  // below 508 bytes.
  auto recs = peer.Records(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["form"], "text");
  EXPECT_EQ(recs[0]["host"], 0);
  std::map<std::string, std::string> raw;
  for (const auto& p : recs[0]["points"]) raw[p["name"]] = p["raw"];
  EXPECT_EQ(raw, (std::map<std::string, std::string>{{"mongo.latency", "1.5us"},
                                                     {"mongo.huge", "1000000000000000000000"}}));
  EXPECT_EQ(recs[1]["host"], 9);
  ASSERT_EQ(recs[1]["points"].size(), 1u);
  EXPECT_EQ(recs[1]["points"][0]["raw"], "0.25");
}

}  // namespace
}  // namespace qx::aggregator
