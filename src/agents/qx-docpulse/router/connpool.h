// The router's connection-pool collector: once a tick {"connPoolStats": 1} on the default
// database, sent as six "mongo.connpool.totals." points on the inbound sample queue.
//
//   auto sub = ticker->Subscribe("getConnPoolStats");
//   router::GetConnPoolStats(*conn, *state, sub->C(), inSamples, {.host_id = host});
//
// A failed read is logged at every failing tick and marks the check-in "Error" until the next
// success; it never stops the collector. One task.
#pragma once

#include <cstdint>
#include <string>

#include "agents/checkin/checkin.h"
#include "agents/dbconnectors/mongo-connector/connector.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"

namespace qx::router {

struct ConnPoolStats {
  int64_t NumClientConnections = 0;
  int64_t NumAScopedConnections = 0;
  int64_t TotalInUse = 0;
  int64_t TotalAvailable = 0;
  int64_t TotalCreated = 0;
  int64_t TotalRefreshing = 0;
};

struct ConnPoolSettings {
  uint64_t host_id = 0;
};

// A missing field reads 0; a field of no numeric type, or a fractional one, is an error.
mongoconnector::DriverResult<ConnPoolStats> DecodeConnPoolStats(const mongoconnector::Reply& reply);

// Adds the six points named `prefix` + "totals." + their suffix.
void addConnPoolMetrics(telemetry::Sample& sample, const ConnPoolStats& stats,
                        const std::string& prefix);

// Until `ticks` is closed. Waits while `samples` is full.
void GetConnPoolStats(const mongoconnector::MongoDBConnector& conn, checkin::State& state,
                      const runtime::Chan<runtime::Time>& ticks,
                      const runtime::Chan<telemetry::Sample>& samples, const ConnPoolSettings& s);

}  // namespace qx::router
