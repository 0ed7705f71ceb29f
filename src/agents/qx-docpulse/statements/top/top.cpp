/*
 * Polls MongoDB's top command and publishes operation counts and times per collection. On each
 * tick GetTopQueryMetrics runs the command through the runner in its settings, DecodeTop turns the
 * reply into totals by namespace and operation kind, and TopPoints flattens these into named
 * points plus host-wide sums. Values go out as the server reports them, with no subtraction
 * between ticks. Each tick handled sets the check-in state to ok, warning or error.
 */
#include "agents/qx-docpulse/statements/top/top.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "agents/checkin/checkin.h"
#include "agents/dbconnectors/mongo-connector/connector.h"
#include "agents/proto/mongo/errcodes/errcodes.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace qx::top {
namespace {

using bsondoc::Document;
using bsondoc::Value;

// Accepts whichever numeric type the server used. A double must be whole and within 9.2e18 either
// way, just inside the int64 range, so that the cast is defined: 3.0 gives 3, while 3.5 is an
// error. Null counts as 0.
runtime::Result<int64_t> Int(const Value& v, std::string_view key) {
  if (const auto* i = v.get_if<int32_t>()) return int64_t{*i};
  if (const auto* l = v.get_if<int64_t>()) return *l;
  if (const auto* d = v.get_if<double>()) {
    // Whole numbers only, as the server's counters are.
    if (std::isfinite(*d) && std::floor(*d) == *d && *d > -9.2e18 && *d < 9.2e18) {
      return static_cast<int64_t>(*d);
    }
  }
  if (v.is<bsondoc::Null>()) return int64_t{0};
  return runtime::Error(fmt::format("error decoding key {}: cannot decode {} into an int64", key,
                                    bsondoc::TypeName(v.type())));
}

bool Skipped(const std::string& ns) {
  for (const char* p : {"admin.", "local.", "config.", "system."}) {
    if (ns.rfind(p, 0) == 0) return true;
  }
  // A name with no dot after its first character has no collection part: shop.orders is kept, shop
  // is skipped.
  return ns.find('.', 1) == std::string::npos;
}

}  // namespace

// A reply without a totals document gives an empty map, which the caller reports as a warning. One
// unreadable counter fails the whole reply, so partial totals are never returned.
runtime::Result<TopTotals> DecodeTop(const Document& reply) {
  TopTotals out;
  const Value* totals = reply.Get("totals");
  if (!totals || !totals->is<Document>()) return out;
  for (const auto& ns : totals->get<Document>()) {
    const auto* kinds = ns.value.get_if<Document>();
    if (!kinds) continue;  // the server's note
    auto& dims = out[ns.name];
    for (const auto& kind : *kinds) {
      const auto* d = kind.value.get_if<Document>();
      if (!d) continue;
      topCollectionDim dim;
      for (const auto& e : *d) {
        if (e.name == "time") {
          QX_ASSIGN_OR_RETURN(dim.Time_us, Int(e.value, "time"));
        } else if (e.name == "count") {
          QX_ASSIGN_OR_RETURN(dim.Count, Int(e.value, "count"));
        }
      }
      dims[kind.name] = dim;
    }
  }
  return out;
}

// Returns null when no point is left, so host sums of zero are not sent for an empty result. Two
// collections whose total kinds have count 5, time 200 and count 3, time 0 give host sums of 8 and
// 200.
std::shared_ptr<telemetry::PointMap> TopPoints(const TopTotals& totals) {
  auto points = std::make_shared<telemetry::PointMap>();
  uint64_t count_sum = 0, time_sum = 0;
  auto add = [&points](std::string name, double v) {
    telemetry::Specimen s{name, v, 'd'};
    (*points)[std::move(name)] = std::move(s);
  };
  for (const auto& [ns, kinds] : totals) {
    if (Skipped(ns)) continue;
    const std::string prefix = "mongo.top." + telemetry::ScrubMetricNameComponent(ns) + ".";
    for (const auto& [name, dim] : kinds) {
      const std::string kind = telemetry::ScrubMetricNameComponent(name);
      // A kind without a positive count is dropped together with its time.
      if (kind.empty() || dim.Count <= 0) continue;
      add(prefix + kind + ".tput", static_cast<double>(dim.Count));
      // Only the total kind feeds the host sums; adding the read and write kinds would count the
      // same operations again.
      if (kind == "total") count_sum += static_cast<uint64_t>(dim.Count);
      if (dim.Time_us > 0) {
        add(prefix + kind + ".time_us", static_cast<double>(dim.Time_us));
        if (kind == "total") time_sum += static_cast<uint64_t>(dim.Time_us);
      }
    }
  }
  if (points->empty()) return nullptr;
  add("host.totals.queries.tput", static_cast<double>(count_sum));
  add("host.totals.queries.time_us", static_cast<double>(time_sum));
  return points;
}

CommandRunner FromConnector(std::shared_ptr<mongoconnector::MongoDBConnector> conn) {
  // The captured shared pointer keeps the connector alive for as long as the runner exists.
  return [conn](const Document& cmd) -> runtime::Result<Document> {
    auto r = conn->RunCommandDefaultDB(cmd);
    if (!r.ok()) return runtime::Error(r.error().message(), r.error().code());
    auto doc = r->Decode();
    if (!doc.ok()) return runtime::Error(doc.error().message(), doc.error().code());
    return std::move(*doc);
  };
}

void GetTopQueryMetrics(const runtime::Chan<telemetry::Sample>& out,
                        const runtime::Chan<runtime::Time>& ticks, checkin::State& state,
                        const Settings& s) {
  const Document cmd{{"top", 1}};
  while (auto tick = ticks.Recv()) {
    auto reply = s.run(cmd);
    runtime::Result<TopTotals> totals =
        reply.ok() ? DecodeTop(*reply) : runtime::Result<TopTotals>(reply.error());
    if (!totals.ok()) {
      state.Error("");
      // Lacking the privilege ends the loop for good, while after other failures it waits for the
      // next tick.
      if (errcodes::getMgoErrCode(&totals.error()) == errcodes::kUnauthorized) {
        log::Warnf("{}", "GetQueryMetrics: no privileges for top; exiting");
        return;
      }
      log::Warnf("GetQueryMetrics: top failed: {}", totals.error().message());
      continue;
    }
    if (totals->empty()) {
      state.Warn("");
      continue;
    }
    auto points = TopPoints(*totals);
    if (!points) {
      state.Warn("");
      continue;
    }
    // The sample carries the tick's time in whole seconds, not the time the reply arrived.
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count();
    (void)out.Send(telemetry::Sample{s.host_id, ts::Ts(static_cast<uint32_t>(secs)), points});
    state.Ok();
  }
}

}  // namespace qx::top
