// The server-status metric catalogue as data: which reply values become which metric names.
//
// Each `Section` is one reply document (`doc`, a path of literal keys from the top of the reply)
// whose values are sent under one name prefix; each `Metric` row names one value inside it
// (`path`, again literal keys) with its metric name after the prefix, its type and a scale.
// Keys are compared as whole texts, never split at dots: the 2.6 lock totals sit under the key
// "." and WiredTiger names its statistics with free text ("transaction checkpoint max time
// (msecs)").
//
//   for (const Section& s : StatusCatalogue())
//     for (const Metric& m : s.metrics) use(s.prefix, m.name, m.type, s.doc, m.path);
//
// The tables are constant data; the parts that are not a fixed name per value (the derived
// totals, the per-database and per-lock-resource families) are code in status_points.cpp,
// listed here only by name (`DerivedMetrics`).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace qx::serverstatus {

// A path of up to five literal keys.
class KeyPath {
 public:
  static constexpr size_t kMaxKeys = 5;

  constexpr KeyPath() = default;
  template <class... K>
  requires(sizeof...(K) <= kMaxKeys) constexpr KeyPath(K... keys)
      : keys_{std::string_view(keys)...}, size_(sizeof...(K)) {}  // NOLINT

  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr std::string_view operator[](size_t i) const { return keys_[i]; }
  constexpr const std::string_view* begin() const { return keys_.data(); }
  constexpr const std::string_view* end() const { return keys_.data() + size_; }

 private:
  std::array<std::string_view, kMaxKeys> keys_{};
  size_t size_ = 0;
};

struct Metric {
  std::string_view name;  // after the section's prefix
  char type;              // 'd' a counter, 'g' a level
  KeyPath path;           // inside the section's document
  double scale = 1;       // the value sent is the reply's value times this
};

// When a section's metrics are sent (on a successful reply).
enum class Presence {
  kAlways,          // every metric, 0 for a value the reply lacks
  kIfDocument,      // every metric, but only when `doc` is a document in the reply
  kIfFound,         // each metric only when its value is in the reply (free-form statistic maps)
  kUnlessDocument,  // every metric, but only when `instead_of` is not a document in the reply
};

struct Section {
  std::string_view prefix;  // after the caller's prefix ("mongo.status."), ends in "." or is empty
  KeyPath doc;              // empty: the top level of the reply
  Presence presence;
  std::span<const Metric> metrics;
  KeyPath instead_of = {};  // for kUnlessDocument: the newer document this one stands in for
};

// The metrics that are computed rather than read (their values: status_points.cpp).
struct DerivedMetric {
  std::string_view name;  // after the caller's prefix
  char type;
};

// The server-status sections, then the WiredTiger ones (sent only when the reply has a
// "wiredTiger" document, each only when its own document is there).
std::span<const Section> StatusCatalogue();
std::span<const Section> WiredTigerCatalogue();
std::span<const DerivedMetric> DerivedMetrics();

}  // namespace qx::serverstatus
