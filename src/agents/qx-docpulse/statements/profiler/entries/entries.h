// Profiler entries to query events: one document of a database's "system.profile" collection
// becomes one query event with a digest text, a query id, its timings, row counts, client and
// the renderers of its sample text and plan.
//
//   profiler::profilerRow row;
//   auto st = profiler::DecodeRow(doc, row);        // on error the fields before it are set
//   if (auto ev = profiler::parseRow(row)) queue.Send(ev);
//
// Entry layouts: "query" entries carry the find either under "query" (older servers) or under
// "command" (3.6 on); "command", "insert", "remove", "update" and "getmore" entries are read
// as the server writes them; any other kind is reported once and gives no event.
//
// Log lines never print values of an entry: documents and filters are shown with their keys
// and "?" for every value (Redacted), and the warning of an unreadable query is written once
// per distinct text.
//
// Thread safety: any number of readers may parse rows at once; the report-once sets take their
// own locks. A row belongs to the calling task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "agents/proto/query/query.h"
#include "core/runtime/result.h"
#include "core/runtime/saturating.h"

namespace qx::queryevent {
class QueryEvent;
}

namespace qx::profiler {

// Counts by lock mode, in profiler entries and in current operations alike.
struct LockCountData {
  int64_t SmallR = 0;  // "r"
  int64_t BigR = 0;    // "R"
  int64_t SmallW = 0;  // "w"
  int64_t BigW = 0;    // "W"
  int64_t Sum() const {
    using runtime::SaturatingAdd;
    return SaturatingAdd(SaturatingAdd(SmallR, BigR), SaturatingAdd(SmallW, BigW));
  }
};

struct LockDataMetrics {
  LockCountData AcquireCount;         // "acquireCount"
  LockCountData AcquireWaitCount;     // "acquireWaitCount"
  LockCountData DeadlockCount;        // "deadlockCount"
  LockCountData TimeAcquiringMicros;  // "timeAcquiringMicros"
};

struct ProfilerLocksData {
  LockDataMetrics ParallelBatchWriterMode;
  LockDataMetrics ReplicationStateTransition;
  LockDataMetrics Global;
  LockDataMetrics Database;
  LockDataMetrics Collection;
  LockDataMetrics Mutex;
  LockDataMetrics Metadata;
  LockDataMetrics OpLog;  // "oplog"
  // Microseconds waited for locks of every kind, as nanoseconds.
  int64_t LockTime() const;
};

// One entry as decoded. An absent document is none; an empty one is an empty document.
struct profilerRow {
  std::string Op;
  std::string Ns;
  std::optional<bsondoc::Document> Command;
  std::optional<bsondoc::Document> Query;
  int64_t CursorID = 0;
  int64_t DocsExamined = 0;
  std::shared_ptr<const bsondoc::Document> ExecStats;
  // The same statistics as raw BSON, where the row was decoded from an entry's bytes: most are
  // never rendered, so they are decoded only for a plan.
  std::shared_ptr<const std::string> ExecStatsBson;
  int64_t Ndeleted = 0;
  int64_t Ninserted = 0;
  int64_t Nmodified = 0;
  ProfilerLocksData Locks;
  int64_t Nreturned = 0;
  uint64_t ResponseLength = 0;
  int64_t Millis = 0;
  std::string PlanSummary;
  query::TimePoint Ts{};
  std::string Client;
  std::string AppName;
  std::string User;
};

// The 19 keys a read asks for, in this order.
const std::vector<std::string_view>& ProfileProjectionKeys();

// Decodes `doc` into `row`, element by element in document order, as the server's typed
// decoder does: unknown keys are skipped; the first element of an unusable type ends the
// decoding with an error naming its key, leaving the fields decoded before it set.
runtime::Status DecodeRow(const bsondoc::Document& doc, profilerRow& row);
// The same, moving the entry's documents into `row` instead of copying them.
runtime::Status DecodeRow(bsondoc::Document&& doc, profilerRow& row);
// The same from an entry's bytes, as a cursor hands them out (well-formed, names and texts
// valid UTF-8), with no document built but the command's and the query's: the execution
// statistics go to ExecStatsBson. Bytes that are not a well-formed document give an error
// (after the fields before the fault) and are never read past their end.
runtime::Status DecodeRowBson(std::string_view bson, profilerRow& row);

// The event of one entry, or null.
std::shared_ptr<queryevent::QueryEvent> parseRow(profilerRow& row);

// The plan renderer of an entry: its execution statistics as a compact JSON object
// {"Explain":{...},"ExplainType":"mongo/json/1","ExplainWarnings":[]}, keys of every nested
// document in sorted order, written the way Go's encoding/json writes a decoded map.
struct PlanStringer {
  std::shared_ptr<const bsondoc::Document> Data;
  std::shared_ptr<const std::string> Bson;  // the statistics as raw BSON, read when Data is null
  // "" without statistics, or when a value cannot be written (NaN, infinities).
  std::string String() const;
};

// Go's encoding/json text of a decoded document as a map (keys sorted at every level; the last
// of repeated keys wins). Fails on NaN and infinities.
runtime::Result<std::string> MarshalGoMap(const bsondoc::Document& doc);

// A document for log lines: keys kept, every value "?", nested documents and arrays shown with
// their shape: {a: ?, b: {c: ?}, d: [?, ?]}.
std::string Redacted(const bsondoc::Document& doc);

namespace testing {
// Forgets the kinds reported as unrecognised and the query warnings already written.
void ResetReportedOnce();
}  // namespace testing

}  // namespace qx::profiler
