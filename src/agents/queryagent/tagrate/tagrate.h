// The distinct-tag detector: how fast comment tags (name = value) that were not seen in the
// last minute appear. Each sighting is remembered in a last-seen sketch keyed by the CRC-64/XZ
// of "name=value"; a tag new to the sketch, or last seen `timeThreshold` or more seconds ago,
// counts one in a rate detector whose threshold is the allowed rate.
//
//   auto d = tagrate::NewDetector(opts.max_sample_slots, 60, opts.max_avg_digest_rate, clock);
//   d->AddTag("reqid", "42", currentSecond);
//   if (d->RateDetector().HighRate()) ...
//
// Not thread-safe: one task owns a detector.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "agents/queryagent/ratedetector/ratedetector.h"
#include "core/runtime/clock.h"
#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/ts/ts.h"

namespace qx::tagrate {

class Detector {
 public:
  // Counts one sighting of the tag at the second `now`.
  void AddTag(std::string_view name, std::string_view value, ts::Ts now);

  const ratedetector::Detector& RateDetector() const { return rate_; }
  const lastseen32p::Sketch& sketch() const { return sketch_; }
  ts::Ts timeThreshold() const { return time_threshold_; }

 private:
  friend std::unique_ptr<Detector> NewDetector(int64_t, ts::Ts, double, runtime::Clock&);
  Detector(lastseen32p::Sketch sketch, ratedetector::Detector rate, ts::Ts timeThreshold)
      : sketch_(std::move(sketch)), rate_(rate), time_threshold_(timeThreshold) {}

  lastseen32p::Sketch sketch_;
  ratedetector::Detector rate_;
  ts::Ts time_threshold_;
};

// A detector with a sketch for the larger of `size` and 2·rate·timeThreshold keys (negative or
// NaN sizes count as 0; a size beyond what a sketch holds is capped, with a warning) and a rate
// detector with threshold `rate`. `clock` must outlive the detector.
std::unique_ptr<Detector> NewDetector(int64_t size, ts::Ts timeThreshold, double rate,
                                      runtime::Clock& clock);

// The sketch key of a tag: the CRC-64/XZ of name + "=" + value.
uint64_t TagKey(std::string_view name, std::string_view value);

}  // namespace qx::tagrate
