// The query-tag sender: tells the cloud which tags (database, user, origin, comment tags) were
// seen with which query id. It filters tag names through the allow and deny lists, drops
// combinations it has already seen (a fixed-size sketch), collects the rest per query id under
// a budget that grows with each send, and about once a minute uploads them as one PUT
// /v2/queries, with at most one upload in flight. Its counters go out as gauges.
//
//   auto sub = metricagent::MainTicker()->Subscribe("ProcessTags");
//   dbagent::ResultLogger logger;
//   dbagent::ProcessTags(tags, sub->C(), api, logger, program, outbound,
//                        dbagent::TagSettings::FromOptions(), clock);
//   sub->Unsubscribe();
//
// ProcessTags runs on the caller's task until either queue closes; it then waits for the
// upload in flight, if any, so that no upload outlives it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agents/queries/queries.h"
#include "api-client/apiclient.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"

namespace qx::dbagent {

class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  // The list about to be uploaded (called before the upload).
  virtual void Report(const std::vector<apiclient::Query>& queries) = 0;
};

// Logs "Sent tags for %d queries" at DEBUG.
class ResultLogger final : public ResultReporter {
 public:
  void Report(const std::vector<apiclient::Query>& queries) override;
};

using TagUpload = std::function<void(const std::vector<apiclient::Query>&, apiclient::Client&)>;

struct TagSettings {
  uint64_t host_id = 0;                // host-id
  bool dry_run = false;                // dry-run: nothing is uploaded
  int64_t max_tag_slots = 1000000;     // max-tag-slots
  std::set<std::string> allow;         // tag-allowlist: when not empty, only these names
  std::set<std::string> deny{"uuid"};  // tag-denylist: with no allow list, never these
  // How a list goes to the cloud; sendTags unless a test puts in its own.
  TagUpload upload;

  static TagSettings FromOptions();
};

// One record per pending query id other than 0, its tags' values per name in arrival order.
std::vector<apiclient::Query> buildPayload(
    const std::map<uint64_t, std::vector<queries::QueryTag>>& pending);

// PUT /queries with the list; failures are logged as warnings ("can't update tags: ...").
void sendTags(const std::vector<apiclient::Query>& list, apiclient::Client& client);

// The sender's budget of tags between two sends: 300 at first, 45 more after each send up to
// 3000.
inline constexpr int64_t kFirstCycleBudget = 300;
inline constexpr int64_t kMaxCycleBudget = 3000;
inline constexpr int64_t kCycleBudgetStep = (kMaxCycleBudget - kFirstCycleBudget) / 60;

// See the file comment. `client` may be null (lists are built and reported, not sent); `out`
// may be invalid (no gauges). Time comes from `clock`, the chance of the send spacing from the
// process-wide random source.
void ProcessTags(runtime::Chan<queries::QueryTag> tags, runtime::Chan<runtime::Time> ticks,
                 std::shared_ptr<apiclient::Client> client, ResultReporter& reporter,
                 const std::string& program, runtime::Chan<telemetry::Sample> out,
                 const TagSettings& settings, runtime::Clock& clock);

}  // namespace qx::dbagent
