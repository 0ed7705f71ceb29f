#include "agents/sys/apitraffic.h"

#include "agents/checkin/checkin.h"
#include "api-client/apiclient.h"
#include "core/ts/ts.h"

namespace qx::sys {

void GetApiTraffic(const runtime::Chan<telemetry::Sample>& out, uint64_t host_id,
                   const std::string& agent_name, const runtime::Chan<runtime::Time>& ticks,
                   checkin::State& state) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".api.";
  const std::string req_count = prefix + "total.req_count";
  const std::string bytes_sent = prefix + "total.bytes_sent";
  const std::string all_req_count = "agents.all.api.total.req_count";
  const std::string all_bytes_sent = "agents.all.api.total.bytes_sent";
  uint64_t last_requests = 0;
  uint64_t last_bytes = 0;
  while (auto tick = ticks.Recv()) {
    const apiclient::Stats st = apiclient::GetStats();
    telemetry::Sample s{host_id, ts::FromTime(*tick), std::make_shared<telemetry::PointMap>()};
    s.Set({req_count, static_cast<double>(st.requests), 'd'});
    s.Set({bytes_sent, static_cast<double>(st.bytes), 'd'});
    if (st.bytes > last_bytes) {
      s.Set({all_bytes_sent, static_cast<double>(st.bytes - last_bytes), 'c'});
      last_bytes = st.bytes;
    }
    if (st.requests > last_requests) {
      s.Set({all_req_count, static_cast<double>(st.requests - last_requests), 'c'});
      last_requests = st.requests;
    }
    for (const auto& [key, bytes] : st.bytes_by_key) {
      const std::string k = telemetry::ScrubMetricNameComponent(key);
      if (k.empty()) continue;  // would make a name with an empty component
      s.Set({prefix + k + ".bytes_sent", static_cast<double>(bytes), 'd'});
    }
    if (!out.Send(std::move(s))) return;  // shutdown closed the queue
    state.Ok();
  }
}

}  // namespace qx::sys
