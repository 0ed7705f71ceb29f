// The start-up's choice of the aggregator address: the first address of the list that can be
// used gets the sender (packed or text) for the rest of the run.
//
//   runtime::Go("aggregator", [=] {
//     robustly::Run([&] {
//       commonaggregator::SendToAggregator(uris, bin_proto, "qx-docpulse", outbound, aggrDone,
//                                          clock);
//     }, &opts, clock);
//   });
//   ...  // shutdown: outbound.Close(); (void)aggrDone.Recv();
//
// An address that cannot be used is tried again every 300 ms until 4 s have passed since the
// start (shared by all addresses), then given up; a local socket address ("/...") is given up
// at once. No usable address at all ends the process ("No valid aggregator URIs", status 1).
#pragma once

#include <string>
#include <vector>

#include "core/aggregator/aggregator.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"

namespace qx::commonaggregator {

// Returns when the chosen sender ends (the queue closed; `done` then holds its value).
void SendToAggregator(const std::vector<std::string>& uris, bool bin_proto,
                      const std::string& agentName, runtime::Chan<telemetry::Sample> samples,
                      runtime::Chan<runtime::Unit> done, runtime::Clock& clock);

// The same with the senders' log given (tests).
void SendToAggregator(const std::vector<std::string>& uris, bool bin_proto,
                      const std::string& agentName, runtime::Chan<telemetry::Sample> samples,
                      runtime::Chan<runtime::Unit> done, aggregator::Logger& logger,
                      runtime::Clock& clock);

}  // namespace qx::commonaggregator
