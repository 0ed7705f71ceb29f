/*
 * Tries the aggregator addresses in order until one accepts an empty write, then hands the sample
 * and done queues to the sender that `bin_proto` selects and returns when that sender does. A
 * failed probe is repeated after a short sleep until the time budget, shared by the whole list, is
 * spent.
 */
#include "agents/common/aggregator/aggregator.h"

#include <chrono>

#include "agents/checkin/checkin.h"

namespace qx::commonaggregator {
namespace {

using namespace std::chrono_literals;

constexpr runtime::Duration kRetryDelay = 300ms;
// Past this much time since the start, every address gets one attempt only.
constexpr runtime::Duration kBudget = 3'999'999'999ns;

// A client made and probed with an empty write; the error of whichever step failed.
runtime::Status Probe(const std::string& uri) {
  QX_ASSIGN_OR_RETURN(const std::unique_ptr<aggregator::Client> c,
                      aggregator::NewClient("auto", uri));
  // The write's error is returned only after Close, so the client is closed on either outcome.
  const runtime::Result<size_t> w = c->Write({});
  (void)c->Close();
  if (!w.ok()) return w.error();
  return runtime::OkStatus();
}

}  // namespace

void SendToAggregator(const std::vector<std::string>& uris, bool bin_proto,
                      const std::string& agentName, runtime::Chan<telemetry::Sample> samples,
                      runtime::Chan<runtime::Unit> done, runtime::Clock& clock) {
  SendToAggregator(uris, bin_proto, agentName, std::move(samples), std::move(done),
                   aggregator::ProcessLogger(), clock);
}

void SendToAggregator(const std::vector<std::string>& uris, bool bin_proto,
                      const std::string& agentName, runtime::Chan<telemetry::Sample> samples,
                      runtime::Chan<runtime::Unit> done, aggregator::Logger& logger,
                      runtime::Clock& clock) {
  checkin::ExitOnScopeEnd exit(
      checkin::StartWithTimeout("aggregator.SendToAggregator", runtime::Duration(0), clock));
  const runtime::Time start = clock.Now();
  for (const std::string& uri : uris) {
    for (;;) {
      const runtime::Status probe = Probe(uri);
      if (probe.ok()) {
        logger.Info("Using aggregator URI " + uri);
        if (bin_proto) {
          aggregator::SendGobsToAggregator(samples, done, uri, agentName, logger, clock);
        } else {
          aggregator::SendToAggregator(samples, done, uri, agentName, logger, clock);
        }
        return;
      }
      // `start` is taken once, before the first address. If probes fail at once, tries fall at 0,
      // 300, ... 3900 ms, all within the budget; the 15th, at 4200 ms, is past it and drops the
      // address. An unsupported socket type drops it at the first try.
      if (aggregator::IsSocketTypeNotSupported(probe.error()) || clock.Now() - start > kBudget) {
        logger.Info("Ignoring aggregator URI " + uri + ": " + probe.error().message());
        break;
      }
      runtime::SleepFor(clock, kRetryDelay);
    }
  }
  // Also reached when the list is empty.
  logger.Fatal("No valid aggregator URIs");
}

}  // namespace qx::commonaggregator
