// The statistics of one query family and how they become metric points, and the latency
// histogram of all counted queries. Used by the metrics aggregator (family_fold.h); everything
// here belongs to the aggregator's task.
//
//   familyStats f;                                   // counts, sums, errors, a p99 stream
//   ... f.Count += 1; f.Quantiles.Insert(ns) ...
//   addSpecimens("host.queries.q.00000000000000ff", true, f, sample, "mongo");   // then reset
//
//   histogram h = NewLatencyHistogram();
//   h.Inc(0.0042);                                   // seconds
//   h.AddSpecimen(sample);                           // 13 band points
//   h.Reset();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/telemetry/telemetry.h"
#include "perks/quantile/quantile.h"

namespace qx::queries {

// One reduced error text and how many events reported it.
struct errorStat {
  std::string code;
  uint32_t count = 0;
};

struct familyStats {
  uint64_t Count = 0;    // counted events
  int64_t Duration = 0;  // ns, of counted events
  int64_t LockTime = 0;  // ns, of counted events
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  std::vector<errorStat> Errors;                               // in the order first seen
  quantile::Stream Quantiles = quantile::NewTargeted({0.99});  // durations in ns

  // One more event with this error code (a code not listed yet is appended).
  void AddError(std::string_view code);
  // Every counter and sum to zero, no errors (storage kept), the stream emptied.
  void reset();
};

// Adds the family's points to `sample` under names beginning with `prefix`, then resets the
// family. Per-query families (and the totals) also get the error points qualified by the host
// type; an empty host type makes every family count as not per-query.
void addSpecimens(std::string_view prefix, bool perQuery, familyStats& family,
                  telemetry::Sample& sample, std::string_view host_type);

// Counts of durations in ascending bands, the last one open-ended.
class histogram {
 public:
  struct band {
    uint64_t count = 0;
    double max = 0;       // upper bound in seconds, inclusive
    std::string unitStr;  // its label
  };

  // A duration in seconds: one microsecond or less, and NaN, count nowhere.
  void Inc(double seconds);
  // One point "host.totals.queries.latency.band_<lower>_<upper>.count" per band, type 'c'.
  void AddSpecimen(telemetry::Sample& sample) const;
  void Reset();

  const std::vector<band>& bands() const { return bands_; }

 private:
  friend histogram newHistogram(size_t width, std::string minUnitStr, std::string maxUnitStr,
                                std::vector<band> bands);
  std::string min_unit_str_;
  std::string max_unit_str_;
  std::string padding_;  // '0' × the label width
  std::vector<band> bands_;
};

// The given bands, ascending, and one more above them up to infinity labelled `maxUnitStr`;
// labels are padded with '0' to the larger of `width` and the longest band label.
histogram newHistogram(size_t width, std::string minUnitStr, std::string maxUnitStr,
                       std::vector<histogram::band> bands);

// The aggregator's histogram: 100us to 1000000us in twelve bands, then "inf".
histogram NewLatencyHistogram();

}  // namespace qx::queries
