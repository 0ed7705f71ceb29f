// The agent's own health as metric samples: ticks the shared tickers dropped because a
// subscriber was late (`GetMissedMultiticks`), and the cloud API client's traffic
// (`GetApiTraffic`).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"

namespace qx::sys {

// Every second from its start: one sample with "agents.<A>.dropped_ticks" (the sum of the
// tickers' dropped totals) and, for the tickers whose total changed, a gauge
// "agents.<A>.<subscriber>.dropped_ticks" per subscriber with drops. Ends once every ticker
// of the list is stopped. A is the agent name reduced like a metric-name component.
void GetMissedMultiticks(const runtime::Chan<telemetry::Sample>& out, uint64_t host_id,
                         const std::string& agent_name,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         runtime::Clock& clock);

}  // namespace qx::sys
