// Metric samples and the reductions that make metric names.
//
// A `Sample` is one host's metrics at one second. Copies of a sample share one points map: a
// producer fills the map, puts the sample on a queue and stops touching it; the consumer then
// owns it (the aggregator sender adds a point of its own).
//
//   telemetry::Sample s{hostID, ts::Now(clock), std::make_shared<telemetry::PointMap>()};
//   s.Set({"mongo.status.connections.current", 12, 'g'});
//
// Metric names are lower case and dot-separated. Each name component taken from outside (a
// database, a collection, a user) goes through ScrubMetricNameComponent:
//
//   ScrubMetricNameComponent("--Orders..2024--") == "orders_2024_"
//   ScrubMetricName("Db.Coll-Name")              == "db.coll_name"
//   DigestNumbers("shard12_rs3")                 == "shard?_rs?"
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ts/ts.h"

namespace qx::telemetry {

// How a value reads: 'g' a level at the sample's second, 'd' a cumulative counter as read from
// its source, 'c' a count of events within the second, 't' a duration in nanoseconds. Passed on
// to the aggregator unchanged.
struct Specimen {
  std::string Name;  // the full metric name, equal to its key in the points map
  double Value = 0;
  char Type = 0;

  friend bool operator==(const Specimen&, const Specimen&) = default;
};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A hash map rather than a sorted vector: producers set points by name in any order (a few
// hundred a second, some replaced), and the aggregator sender walks each map once and sets one
// more point. Nothing needs the names in order; a sorted vector would make every set outside
// the end a shift of the whole tail. Lookups take a string_view without building a string.
using PointMap = std::unordered_map<std::string, Specimen, NameHash, std::equal_to<>>;

// One metric point in flat form. Serialised, where it is, as "host", "name", "value", "ts";
// Type and Rate are not serialised, and Rate stays 0 here.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  char Type = 0;
  ts::Ts Timestamp;
  double Rate = 0;

  friend bool operator==(const Observation&, const Observation&) = default;
};

struct Sample {
  uint64_t Host = 0;
  ts::Ts Timestamp;
  // Shared by every copy of this sample. Null for a sample without points, so that such a
  // sample costs no allocation.
  std::shared_ptr<PointMap> Points;

  // Number of points (0 without a map).
  size_t Size() const { return Points ? Points->size() : 0; }
  // The point stored under `name`, or null.
  const Specimen* Find(std::string_view name) const;
  // Stores `s` under its name, replacing a point of that name. A sample without a map gets a
  // new one, which only this copy holds.
  void Set(Specimen s);

  // One observation per point, in no fixed order, carrying the sample's host and second.
  std::vector<Observation> GetObservations() const;
};

// Reduces a whole metric name byte by byte: a-z, 0-9, '.' and '?' stay, A-Z become lower
// case, and every run of other bytes becomes one '_', except at the start of the result, where
// it is dropped. A trailing run leaves a trailing '_'. The result is never longer than `s`.
std::string ScrubMetricName(std::string_view s);
// As ScrubMetricName, with '.' among the other bytes: for one component of a name.
std::string ScrubMetricNameComponent(std::string_view s);
// Every maximal run of the digits 0-9 becomes one '?'; other bytes stay.
std::string DigestNumbers(std::string_view s);

// The same, appending to `out`: the result is exactly `out + F(s)`, so a leading run of `s`
// is dropped and a run is never merged with what `out` already held.
void ScrubMetricName(std::string& out, std::string_view s);
void ScrubMetricNameComponent(std::string& out, std::string_view s);
void DigestNumbers(std::string& out, std::string_view s);

// A query id as a metric-name component: 16 lower-case hexadecimal digits, in place.
class HexId {
 public:
  explicit HexId(uint64_t id) {
    constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = sizeof text_; i-- > 0; id >>= 4) text_[i] = kDigits[id & 0xf];
  }
  std::string_view view() const { return {text_, sizeof text_}; }

 private:
  char text_[16];
};

}  // namespace qx::telemetry
