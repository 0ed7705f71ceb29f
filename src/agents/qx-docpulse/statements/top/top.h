// The usage-counter poller: the query source of `enable-offhost` "top". Once per tick it runs
// {top: 1} and turns the per-collection counters into one Sample of cumulative counters per
// collection and operation kind ("mongo.top.<ns>.<kind>.tput" and ".time_us") and two host
// totals, from the kind "total" of every reported collection.
//
//   top::Settings s{.host_id = id, .run = top::FromConnector(conn)};
//   top::GetTopQueryMetrics(out, ticks, *state, s);   // until the ticks end or top is refused
//
// A refusal for lack of privileges ends the poller for good after one warning; any other
// failure is retried at the next tick. One task; nothing is kept between ticks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/result.h"
#include "core/telemetry/telemetry.h"

namespace qx::checkin {
class State;
}
namespace qx::mongoconnector {
class MongoDBConnector;
}

namespace qx::top {

struct topCollectionDim {
  int64_t Time_us = 0;  // "time"
  int64_t Count = 0;    // "count"
};

// Namespace to operation kind to counters.
using TopTotals = std::map<std::string, std::map<std::string, topCollectionDim>>;

// The "totals" of a reply; entries that are not documents (the server's note) are left out.
runtime::Result<TopTotals> DecodeTop(const bsondoc::Document& reply);

// The points of one reply: none when every namespace was skipped or no kind had a count.
std::shared_ptr<telemetry::PointMap> TopPoints(const TopTotals& totals);

// Runs {top: 1} and returns the reply.
using CommandRunner = std::function<runtime::Result<bsondoc::Document>(const bsondoc::Document&)>;
CommandRunner FromConnector(std::shared_ptr<mongoconnector::MongoDBConnector> conn);

struct Settings {
  uint64_t host_id = 0;
  CommandRunner run;
};

void GetTopQueryMetrics(const runtime::Chan<telemetry::Sample>& out,
                        const runtime::Chan<runtime::Time>& ticks, checkin::State& state,
                        const Settings& s);

}  // namespace qx::top
