// StatusPoints with its maps let go on another task, as the sender lets go of them: each map
// made still iterates as a map built anew would.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "agents/qx-docpulse/serverstatus/serverstatus.h"
#include "agents/qx-docpulse/serverstatus/test_util.h"
#include "core/runtime/chan.h"
#include "core/runtime/task.h"

namespace qx::serverstatus {
namespace {

// Keeps the map's own iteration order rather than sorting, so two equal strings mean the same
// points in the same order.
std::string InOrder(const telemetry::PointMap& points) {
  std::string out;
  for (const auto& [name, p] : points) {
    out += p.Name + " " + std::to_string(p.Value) + " " + p.Type + "\n";
  }
  return out;
}

ServerStatus Decoded(const std::string& json) {
  ServerStatus s;
  EXPECT_TRUE(testutil::Decode(testutil::Bson(json), &s).ok()) << json;
  return s;
}

TEST(StatusPointsConcurrency, MapsComeBackFromAnotherTask) {
  std::vector<ServerStatus> replies;
  // These two replies differ only in uptime, so their points have the same names and only a value
  // changes between them.
  for (int uptime : {1, 2}) {
    replies.push_back(Decoded(R"({"version": "4.2.8", "ok": 1, "uptime": )" +
                              std::to_string(uptime) +
                              R"(, "locks": {"Global": {"acquireCount": {"r": 3}}}})"));
  }
  // The older lock layout gives other point names, so moving to or from this reply changes the
  // list of names.
  replies.push_back(Decoded(R"({"version": "2.6.12", "ok": 1, "uptime": 3,
      "locks": {".": {"timeLockedMicros": {"R": 1}}, "admin": {"timeLockedMicros": {"r": 2}}}})"));
  std::vector<std::string> want;
  for (const ServerStatus& s : replies) want.push_back(InOrder(*MakeStatusPoints(s)));

  runtime::Chan<telemetry::Sample> samples(4);
  runtime::Thread sender("sender", [samples] {
    while (std::optional<telemetry::Sample> s = samples.Recv()) {
      // Writes to the sample on this task before it is let go at the end of the loop body.
      s->Set({"agents.qx_docpulse.metrics_sent.count", static_cast<double>(s->Size()), 'c'});
    }
  });
  StatusPoints points;
  for (int i = 0; i < 3000; ++i) {
    // Each reply is used seven times running: i = 0 to 6 takes reply 0, 7 to 13 reply 1, 14 to 20
    // reply 2, and 21 starts over.
    const size_t which = static_cast<size_t>(i / 7) % replies.size();
    std::shared_ptr<telemetry::PointMap> m = points.Make(replies[which]);
    // Compared before the send, since afterwards the map belongs to the sender's task.
    ASSERT_EQ(InOrder(*m), want[which]) << i;
    ASSERT_TRUE(samples.Send(telemetry::Sample{1, {}, std::move(m)}));
  }
  // Closing ends the sender's receive loop; without it the join would not return.
  samples.Close();
  sender.Join();
}

}  // namespace
}  // namespace qx::serverstatus
