// Date-times in the ISO 8601 forms of the server log's text timestamps, with a default zone for
// texts that name none.
//
//   auto t = iso8601::Parse("2019-10-01T12:34:56.789+0000", iso8601::UTC());
//   if (!t.ok()) return t.error();          // t.error().message(): "13 is not a valid month"
//   int64_t ns = t->UnixNano();
//
// Accepted: yyyy, yyyy-m, yyyy-m-d or yyyymmdd; optionally "T" and hh, hh:mm, hhmm, hh:mm:ss,
// hhmm:ss or hhmmss, a time with seconds optionally with "." and a fraction; optionally "Z" or
// a fixed offset (+hh, -hhmm, +hh:mm); then the end. A NUL reads as the end once; reading goes
// on after it. Every problem has its own message; nothing is logged.
//
// Pure functions: safe on any number of tasks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/runtime/result.h"

namespace qx::iso8601 {

// A fixed-offset zone: its name as written (+0000, -05, +01:30) or "UTC", and its offset east
// of UTC in seconds.
struct Zone {
  std::string name;
  int64_t offset = 0;
  friend bool operator==(const Zone&, const Zone&) = default;
};

inline Zone UTC() { return Zone{"UTC", 0}; }

// An instant with the zone it was written in.
struct Time {
  int64_t unix_sec = 0;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;      // 0 to 999,999,999
  Zone zone;

  // Nanoseconds since the epoch, saturated at the int64 range (years 1678 to 2262 are exact).
  int64_t UnixNano() const;
  // The local calendar fields in the time's own zone.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  Civil Local() const;
  // Instants compare regardless of zone.
  friend bool operator<(const Time& a, const Time& b) {
    return a.unix_sec != b.unix_sec ? a.unix_sec < b.unix_sec : a.nsec < b.nsec;
  }
  bool SameInstant(const Time& o) const { return unix_sec == o.unix_sec && nsec == o.nsec; }
};

// Parses `text`; `default_zone` applies when the text names no zone.
runtime::Result<Time> Parse(std::string_view text, const Zone& default_zone);

// Days since 1970-01-01 of a proleptic Gregorian date; month and day may be out of range and
// are carried over (February 29 of 2019 is March 1). Exposed for the log parsers.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);

}  // namespace qx::iso8601
