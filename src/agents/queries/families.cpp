/*
 * Turns query statistics into named specimens of a telemetry sample. A family gathers counts and
 * errors until addSpecimens writes the non-zero ones under its prefix and empties it for the next
 * interval. The histogram works apart from that: it is built with ascending bands, Inc counts each
 * latency in one of them, and AddSpecimen writes the counts without clearing them, so Reset has to
 * follow before a new interval. Nothing here takes a lock.
 */
#include "agents/queries/families.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace qx::queries {
namespace {

void Put(telemetry::Sample& sample, std::string name, double value) {
  sample.Set(telemetry::Specimen{std::move(name), value, 'c'});
}

std::string Join(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a).append(b);
  return s;
}

// The error counts by code, also under the host's type per query.
void AddErrors(std::string_view prefix, bool perQuery, const familyStats& f,
               telemetry::Sample& sample, std::string_view host_type) {
  // For prefix "q", host type "db" and code "7" the names are "q.errors.7.tput" and, per query,
  // "q.errors.db.7.tput", with the total under "q.errors.db.tput".
  const std::string errors = Join(prefix, ".errors.");
  const std::string typed = perQuery ? Join(errors, host_type) : std::string();
  if (f.TotalErrors != 0 && perQuery) {
    Put(sample, Join(typed, ".tput"), static_cast<double>(f.TotalErrors));
  }
  for (const errorStat& e : f.Errors) {
    Put(sample, errors + e.code + ".tput", e.count);
    if (perQuery) Put(sample, typed + "." + e.code + ".tput", e.count);
  }
}

}  // namespace

void familyStats::AddError(std::string_view code) {
  ++TotalErrors;
  // A linear search keeps the codes in the order first seen, and the total rises in step with the
  // counts per code.
  for (errorStat& e : Errors) {
    if (e.code == code) {
      ++e.count;
      return;
    }
  }
  Errors.push_back(errorStat{std::string(code), 1});
}

// A counter left out here would be carried into the next sample and reported twice.
void familyStats::reset() {
  Count = 0;
  Duration = 0;
  LockTime = 0;
  Warnings = 0;
  AffectedRows = 0;
  ExaminedRows = 0;
  SentRows = 0;
  NoIndexFlag = 0;
  NoGoodIndexFlag = 0;
  SlowFlag = 0;
  TotalErrors = 0;
  Errors.clear();
  Quantiles.Reset();
}

void addSpecimens(std::string_view prefix, bool perQuery, familyStats& f, telemetry::Sample& sample,
                  std::string_view host_type) {
  // Without a host type the typed names would hold an empty part, as in "q.errors..tput".
  if (host_type.empty()) perQuery = false;
  if (f.Count > 0) {
    Put(sample, Join(prefix, ".tput"), static_cast<double>(f.Count));
    // The test comes before the division, so a lock time of 500 ns is still reported, as 0 us,
    // while none at all is left out.
    if (f.LockTime != 0) {
      const int64_t lock_us = f.LockTime / 1000;  // whole microseconds
      Put(sample, Join(prefix, ".lock_time_us"), static_cast<double>(lock_us));
    }
    const int64_t time_us = f.Duration / 1000;  // whole microseconds
    Put(sample, Join(prefix, ".time_us"), static_cast<double>(time_us));
    const double p99 = f.Quantiles.Query(0.99);
    // Divided as a double, unlike the totals above: 1500 ns gives 1.5 and not 1.
    if (p99 != 0) Put(sample, Join(prefix, ".p99_latency_us"), p99 / 1000.0);  // NaN too
  }
  // Kept outside the Count test, so a family that saw only errors or warnings still reports them.
  const std::pair<const char*, uint64_t> counters[] = {
      {".warnings.tput", f.Warnings},
      {".affected_rows.tput", f.AffectedRows},
      {".rows_examined.tput", f.ExaminedRows},
      {".rows_sent.tput", f.SentRows},
      {".no_index.tput", f.NoIndexFlag},
      {".no_good_index.tput", f.NoGoodIndexFlag},
      {".slow.tput", f.SlowFlag},
      {".errors.tput", f.TotalErrors},
  };
  for (const auto& [suffix, value] : counters) {
    if (value != 0) Put(sample, Join(prefix, suffix), static_cast<double>(value));
  }
  if (f.TotalErrors != 0 || !f.Errors.empty()) AddErrors(prefix, perQuery, f, sample, host_type);
  f.reset();
}

histogram newHistogram(size_t width, std::string minUnitStr, std::string maxUnitStr,
                       std::vector<histogram::band> bands) {
  histogram h;
  // The padding is as wide as the longest band label, even if the caller asked for less.
  size_t w = width;
  for (const auto& b : bands) w = std::max(w, b.unitStr.size());
  h.padding_.assign(w, '0');
  h.min_unit_str_ = std::move(minUnitStr);
  h.max_unit_str_ = std::move(maxUnitStr);
  h.bands_ = std::move(bands);
  // The unbounded last band ensures that Inc finds a place for any latency above the others.
  h.bands_.push_back(histogram::band{0, std::numeric_limits<double>::infinity(), h.max_unit_str_});
  return h;
}

histogram NewLatencyHistogram() {
  // Limits are in seconds and labels in microseconds, so 0.0001 goes with "100us"; a changed limit
  // needs its label changed too.
  return newHistogram(9, "0us", "inf",
                      {
                          {0, 0.0001, "100us"},
                          {0, 0.0005, "500us"},
                          {0, 0.001, "1000us"},
                          {0, 0.005, "5000us"},
                          {0, 0.01, "10000us"},
                          {0, 0.02, "20000us"},
                          {0, 0.04, "40000us"},
                          {0, 0.08, "80000us"},
                          {0, 0.16, "160000us"},
                          {0, 0.32, "320000us"},
                          {0, 0.64, "640000us"},
                          {0, 1.0, "1000000us"},
                      });
}

void histogram::Inc(double seconds) {
  if (!(seconds > 1e-6)) return;  // NaN too
  // The first band that fits wins, so the bands must be ascending. Limits are inclusive: 0.0005
  // counts under "500us", 0.0006 under "1000us".
  for (band& b : bands_) {
    if (b.max >= seconds) {
      ++b.count;
      return;
    }
  }
}

void histogram::AddSpecimen(telemetry::Sample& sample) const {
  const size_t keep =
      padding_.size() > min_unit_str_.size() ? padding_.size() - min_unit_str_.size() : 0;
  std::string lower = padding_.substr(0, keep) + min_unit_str_;
  for (size_t i = 0; i < bands_.size(); ++i) {
    const band& b = bands_[i];
    std::string upper = b.unitStr;
    // Zeros bring the labels to equal width, so the first latency band is "0000000us_0000100us".
    // The last label stays as it is, giving "1000000us_inf".
    if (i + 1 < bands_.size() && upper.size() < padding_.size()) {
      upper.insert(0, padding_.size() - upper.size(), '0');
    }
    Put(sample, "host.totals.queries.latency.band_" + lower + "_" + upper + ".count",
        static_cast<double>(b.count));
    // Each band's lower label is the padded upper label of the one before, so the names join up
    // without gaps.
    lower = std::move(upper);
  }
}

void histogram::Reset() {
  for (band& b : bands_) b.count = 0;
}

}  // namespace qx::queries
