// One line of the server log in its JSON form (servers 4.4 and later):
//
//   {"t":{"$date":"2020-05-01T15:16:17.180+00:00"},"s":"I","c":"COMMAND","ctx":"conn7",
//    "msg":"Slow query","attr":{"ns":"test.c","command":{"find":"c",...},"durationMillis":3,...}}
//
// "D1" ACCESS lines record the user of a connection; slow COMMAND lines become query events.
// Each result says whether the line is new (slowlog_common::Newness) and gives its timestamp text
// (RFC 3339 with the fraction's trailing zeros dropped, "Z" for a zero offset).
//
// A line is decoded as received; only when that fails are its apostrophes made double quotes
// and the command fix-ups applied, and the result decoded again. Lines longer than
// kMaxLineBytes, or nested deeper than shelljson::kMaxDepth inside the command, give nothing.
//
// Called on the server-log poller's task only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agents/qx-docpulse/statements/slowlog_common/slowlog_common.h"

namespace qx::slowlog_json {

inline constexpr size_t kMaxLineBytes = 1 << 20;

// `newness` judges the lines of one poll; without it, the line alone against the watermark.
slowlog_common::LineResult ParseLogLine(std::string_view line, slowlog_common::Newness& newness);
slowlog_common::LineResult ParseLogLine(std::string_view line);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped ("2020-05-01T15:16:17.18Z").
std::string FormatTimestamp(const iso8601::Time& t);

}  // namespace qx::slowlog_json
