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
std::optional<runtime::Error> Probe(const std::string& uri) {
  auto c = aggregator::NewClient("auto", uri);
  if (!c.ok()) return c.error();
  aggregator::WriteResult w = (*c)->Write({});
  (void)(*c)->Close();
  return w.Err;
}

}  // namespace

void SendToAggregator(const std::vector<std::string>& uris, bool binProto,
                      const std::string& agentName, runtime::Chan<telemetry::Sample> samples,
                      runtime::Chan<runtime::Unit> done, runtime::Clock& clock) {
  SendToAggregator(uris, binProto, agentName, std::move(samples), std::move(done),
                   aggregator::ProcessLogger(), clock);
}

void SendToAggregator(const std::vector<std::string>& uris, bool binProto,
                      const std::string& agentName, runtime::Chan<telemetry::Sample> samples,
                      runtime::Chan<runtime::Unit> done, aggregator::Logger& logger,
                      runtime::Clock& clock) {
  checkin::ExitOnScopeEnd exit(
      checkin::StartWithTimeout("aggregator.SendToAggregator", runtime::Duration(0), clock));
  const runtime::Time start = clock.Now();
  for (const std::string& uri : uris) {
    for (;;) {
      std::optional<runtime::Error> err = Probe(uri);
      if (!err) {
        logger.Info("Using aggregator URI " + uri);
        if (binProto) {
          aggregator::SendGobsToAggregator(samples, done, uri, agentName, logger, clock);
        } else {
          aggregator::SendToAggregator(samples, done, uri, agentName, logger, clock);
        }
        return;
      }
      if (aggregator::IsSocketTypeNotSupported(*err) || clock.Now() - start > kBudget) {
        logger.Info("Ignoring aggregator URI " + uri + ": " + err->message());
        break;
      }
      runtime::SleepFor(clock, kRetryDelay);
    }
  }
  logger.Fatal("No valid aggregator URIs");
}

}  // namespace qx::commonaggregator
