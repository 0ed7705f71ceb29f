/*
 * Turns comment tags into a rate of new ones: AddTag looks up and refreshes a tag's last sighting
 * in the sketch and passes only new or long unseen tags on to the rate detector.
 */
#include "agents/queryagent/tagrate/tagrate.h"

#include <algorithm>

#include "core/crc64/crc64.h"
#include "core/runtime/task.h"
#include "core/stats/sketch/lastseen/lastseen.h"

namespace qx::tagrate {

uint64_t TagKey(std::string_view name, std::string_view value) {
  // Chaining the checksum over the pieces gives the key of the joined string without building it.
  return crc64::Update(crc64::Update(crc64::Update(0, name), "="), value);
}

std::unique_ptr<Detector> NewDetector(int64_t size, ts::Ts timeThreshold, double rate,
                                      runtime::Clock& clock) {
  // A rate of 10 over 60 seconds asks for 2 · 10 · 60 = 1200 keys, which wins over a size of 100.
  const double by_rate = 2 * rate * static_cast<double>(timeThreshold.seconds());
  const int64_t keys = std::max(lastseen::SaturatingCount(static_cast<double>(size)),
                                lastseen::SaturatingCount(by_rate));
  const int64_t n = lastseen::SketchSize(
      static_cast<double>(keys), "tag-rate detector (max-sample-slots, max-avg-digest-rate)");
  auto sketch = lastseen32p::NewSketch(n);
  // SketchSize keeps n within what a sketch holds.
  if (!sketch.ok()) runtime::Panic(sketch.error().message());
  return std::unique_ptr<Detector>(
      new Detector(std::move(*sketch), ratedetector::New(rate, clock), timeThreshold));
}

void Detector::AddTag(std::string_view name, std::string_view value, ts::Ts now) {
  const lastseen32p::Seen seen = sketch_.LookupAndUpdate(TagKey(name, value), now.seconds());
  const uint32_t since = now.seconds() - time_threshold_.seconds();  // wraps as the sketch does
  // A tag last seen 59 seconds ago lies above the limit and is skipped; at 60 seconds it equals
  // the limit and counts.
  if (seen.result != set::kDefinitelySeen || !(seen.value > since)) rate_.Inc(now.Time(), 1);
}

}  // namespace qx::tagrate
