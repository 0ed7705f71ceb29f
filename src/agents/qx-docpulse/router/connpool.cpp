/*
 * Turns each tick into one connPoolStats command, decodes the reply into six integers and sends
 * them as one sample. The command's error and the decoder's share one path, which logs, marks the
 * check-in and waits for the next tick.
 */
#include "agents/qx-docpulse/router/connpool.h"

#include "agents/dbconnectors/mongo-connector/reply_fields.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace qx::router {

mongoconnector::DriverResult<ConnPoolStats> DecodeConnPoolStats(
    const mongoconnector::Reply& reply) {
  auto doc = reply.Decode();
  if (!doc.ok()) return doc.error();
  ConnPoolStats s;
  struct Field {
    const char* key;
    int64_t* out;
  };
  const Field fields[] = {
      {"numClientConnections", &s.NumClientConnections},
      {"numAScopedConnections", &s.NumAScopedConnections},
      {"totalInUse", &s.TotalInUse},
      {"totalAvailable", &s.TotalAvailable},
      {"totalCreated", &s.TotalCreated},
      {"totalRefreshing", &s.TotalRefreshing},
  };
  // The first unusable field fails the whole reply, so no partly filled stats get out.
  for (const auto& f : fields) {
    auto v = mongoconnector::IntegerField(*doc, f.key);
    if (!v.ok()) return v.error();
    *f.out = *v;
  }
  return s;
}

void addConnPoolMetrics(telemetry::Sample& sample, const ConnPoolStats& stats,
                        const std::string& prefix) {
  // Name parts are joined as they are, so the prefix must bring its own final dot.
  auto add = [&](const char* suffix, int64_t v, char type) {
    sample.Set({prefix + suffix, static_cast<double>(v), type});
  };
  add("totals.num_client_connections", stats.NumClientConnections, 'g');
  add("totals.num_ascoped_connections", stats.NumAScopedConnections, 'g');
  add("totals.inuse", stats.TotalInUse, 'g');
  add("totals.available", stats.TotalAvailable, 'g');
  // A running total, unlike the five gauges, hence the different type.
  add("totals.created.tput", stats.TotalCreated, 'd');
  add("totals.refreshing", stats.TotalRefreshing, 'g');
}

void GetConnPoolStats(const mongoconnector::MongoDBConnector& conn, checkin::State& state,
                      const runtime::Chan<runtime::Time>& ticks,
                      const runtime::Chan<telemetry::Sample>& samples, const ConnPoolSettings& s) {
  while (auto tick = ticks.Recv()) {
    auto reply = conn.RunCommandDefaultDB({{"connPoolStats", 1}});
    auto stats = reply.ok() ? DecodeConnPoolStats(*reply)
                            : mongoconnector::DriverResult<ConnPoolStats>(reply.error());
    if (!stats.ok()) {
      log::Warnln("getConnPoolStats:", stats.error());
      state.Error("");
      // A failed tick sends no sample, rather than one full of zeros.
      continue;
    }
    telemetry::Sample sample;
    sample.Host = s.host_id;
    sample.Timestamp = ts::FromTime(*tick);
    addConnPoolMetrics(sample, *stats, "mongo.connpool.");
    (void)samples.Send(std::move(sample));
    // Reached only after the send returns, so a full queue also delays the check-in.
    state.Ok();
  }
}

}  // namespace qx::router
