// The fold behind SampleMetrics, one call per event or tick, for the loop and for tests and
// benchmarks that drive it without queues. Not thread-safe: it belongs to one task.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/queries/families.h"
#include "agents/queries/queries.h"
#include "agents/queryagent/tagrate/tagrate.h"
#include "core/ts/ts.h"

namespace qx::queries {

using FamilyMap = std::unordered_map<std::string, std::unique_ptr<familyStats>, telemetry::NameHash,
                                     std::equal_to<>>;
// Comment-tag families by reduced name and value.
using TagMap = std::map<query::Tag, std::unique_ptr<familyStats>>;

class FamilyFold {
 public:
  // The quantile streams take at most one event per this interval, whatever the event rate.
  static constexpr runtime::Duration kQuantileGate = std::chrono::nanoseconds(333333);

  FamilyFold(Settings settings, runtime::Chan<QueryTag> queryTags,
             std::shared_ptr<eventreporter::EventClient> client, runtime::Clock& clock);

  void Add(const query::QueryEvent& ev);
  // The one-second tick at `t`: the sample to send, or nothing when there is no per-query
  // family (and no dry-run).
  std::optional<telemetry::Sample> Tick(runtime::Time t);
  // Drops every family without a counted event since the last emission.
  void MinuteTick(runtime::Time t);

  uint64_t Processed() const { return processed_; }
  uint64_t Truncated() const { return truncated_; }
  ts::Ts CurrentSecond() const { return current_; }
  const familyStats& Totals() const { return totals_; }
  const familyStats& TaggedTotals() const { return tagged_totals_; }
  const TagMap& Tags() const { return tags_; }
  // Families of the per-action maps ("q", "f", "e", "p", "c"), databases, users, callers, verbs
  // and tags.
  size_t FamilyCount() const;
  const tagrate::Detector* TagDetector() const { return detector_.get(); }

 private:
  familyStats& Family(FamilyMap& m, std::string_view key);
  void AddTags(const query::QueryEvent& ev);
  bool TagStep(telemetry::Sample& sample);
  std::unique_ptr<tagrate::Detector> NewDetector() const;

  const Settings settings_;
  runtime::Chan<QueryTag> query_tags_;
  std::shared_ptr<eventreporter::EventClient> client_;
  runtime::Clock& clock_;

  familyStats totals_;
  std::array<std::unordered_map<uint64_t, std::unique_ptr<familyStats>>, 5> actions_;
  FamilyMap dbs_, users_, callers_, verbs_;
  TagMap tags_;
  familyStats tagged_totals_;
  histogram histogram_ = NewLatencyHistogram();
  std::unique_ptr<tagrate::Detector> detector_;
  ts::Ts current_;
  runtime::Time last_insert_;
  uint64_t processed_ = 0;
  uint64_t truncated_ = 0;

  // Reused for every event.
  std::vector<familyStats*> list_;
  std::vector<QueryTag> made_;
};

// The reaction to a high distinct-tag rate: with enough tag families, switches tag metrics off
// for good (dbagent::SetDisableTagging), naming the tag names to blame, and reports the
// "High Distinct Tag Rate" event through `client` when there is one; answers true. With fewer
// than 10 × max-avg-digest-rate families it counts a misfire and answers false.
bool handleHighTagRate(const TagMap& tags, uint64_t host, eventreporter::EventClient* client,
                       const Settings& settings, runtime::Clock& clock);

// Misfires of handleHighTagRate since the process started.
uint64_t TagRateMisfires();

}  // namespace qx::queries
