// The query log: one CSV row per newly queued digest, in the file named by `query-log`.
//
//   auto log = dbagent::QueryLog::Open("/var/log/queries.csv");   // appends
//   log.logQuery(event);     // "2026-12-15 22:40:01.5 +0000 UTC,42,db.c.find(?),db.c.find(1)\n"
//
// One task writes a log (the sample selector that opened it).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "agents/proto/query/query.h"
#include "core/runtime/unique_handle.h"

namespace qx::dbagent {

// Appends one CSV field as Go's CSV writer does: quoted (inner quotes doubled) when it holds a
// comma, a quote, a carriage return or a line feed, begins with white space, or is `\.`.
void AppendCsvField(std::string& out, std::string_view field);

// The row of one event: its time in Go's default form (local zone), the query id in decimal,
// the digest and the text, ending in a line feed.
std::string QueryLogRow(query::QueryEvent& event);

class QueryLog {
 public:
  // A log that writes nowhere: every logQuery fails.
  QueryLog() = default;
  // Opens `path` for appending (created when missing, mode 0600); a link, anything but a
  // regular file, or a file that cannot be opened is reported once as a warning and leaves a
  // log that writes nowhere.
  static QueryLog Open(const std::string& path);

  bool is_open() const { return file_.valid(); }
  // Writes and flushes the event's row; on failure logs "Couldn't log query <id>" at DEBUG.
  void logQuery(query::QueryEvent& event);

 private:
  runtime::UniqueHandle<std::FILE*, runtime::FreeWith<&::fclose>> file_;
};

}  // namespace qx::dbagent
