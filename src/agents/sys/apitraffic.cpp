/*
 * Turns the API clients' running totals into one sample per tick. Tick reads the totals, adds them
 * as they stand, adds the growth since the last reported values, sends the sample and only then
 * reports Ok. Those last values live in the ApiTraffic object, so one object serves a whole
 * subscription.
 */
#include "agents/sys/apitraffic.h"

#include <functional>
#include <utility>

#include "agents/checkin/checkin.h"
#include "api-client/apiclient.h"
#include "core/tickwork/tickwork.h"
#include "core/ts/ts.h"

namespace qx::sys {

// prefix_ is declared before the two names built from it, and members are initialised in
// declaration order. "qx-docpulse" gives the prefix "agents.qx_docpulse.api.".
ApiTraffic::ApiTraffic(runtime::Chan<telemetry::Sample> out, uint64_t host_id,
                       const std::string& agent_name)
    : out_(std::move(out)),
      host_id_(host_id),
      prefix_("agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".api."),
      req_count_(prefix_ + "total.req_count"),
      bytes_sent_(prefix_ + "total.bytes_sent") {}

bool ApiTraffic::Tick(runtime::Time tick, checkin::State& state) {
  static const std::string all_req_count = "agents.all.api.total.req_count";
  static const std::string all_bytes_sent = "agents.all.api.total.bytes_sent";
  const apiclient::Stats st = apiclient::GetStats();
  telemetry::Sample s{host_id_, ts::FromTime(tick), std::make_shared<telemetry::PointMap>()};
  s.Set({req_count_, static_cast<double>(st.requests), 'd'});
  s.Set({bytes_sent_, static_cast<double>(st.bytes), 'd'});
  // Here and for the requests below, the test leaves out zero growth and keeps the unsigned
  // subtraction from wrapping. Starting from 0, totals of 3, 3 and 4 requests give 3, nothing and
  // 1.
  if (st.bytes > last_bytes_) {
    s.Set({all_bytes_sent, static_cast<double>(st.bytes - last_bytes_), 'c'});
    last_bytes_ = st.bytes;
  }
  if (st.requests > last_requests_) {
    s.Set({all_req_count, static_cast<double>(st.requests - last_requests_), 'c'});
    last_requests_ = st.requests;
  }
  for (const auto& [key, bytes] : st.bytes_by_key) {
    const std::string k = telemetry::ScrubMetricNameComponent(key);
    if (k.empty()) continue;  // would make a name with an empty component
    s.Set({prefix_ + k + ".bytes_sent", static_cast<double>(bytes), 'd'});
  }
  if (!out_.Send(std::move(s))) return false;  // shutdown closed the queue
  state.Ok();
  return true;
}

void GetApiTrafficOnWorker(const runtime::Chan<telemetry::Sample>& out, uint64_t host_id,
                           const std::string& agent_name,
                           const std::shared_ptr<polytick::Subscriber>& ticks,
                           std::shared_ptr<checkin::State> state, runtime::WorkQueue& worker,
                           std::function<void(std::exception_ptr)> on_end) {
  auto traffic = std::make_shared<ApiTraffic>(out, host_id, agent_name);
  tickwork::StartOnWorker(
      ticks,
      [traffic, state = std::move(state), sub = std::weak_ptr(ticks)](runtime::Time t) {
        if (traffic->Tick(t, *state)) return;
        // Ends the subscription once out is closed. The subscriber is held weakly, so this
        // callback does not keep it alive.
        if (auto s = sub.lock()) s->Nuke();
      },
      std::move(on_end), worker);
}

}  // namespace qx::sys
