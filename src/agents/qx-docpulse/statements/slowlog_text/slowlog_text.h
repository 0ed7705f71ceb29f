// One line of the server log in its text form (servers before 4.4):
//
//   2019-10-01T12:00:00.123+0000 I WRITE    [conn12] update test.c command: { q: { a: 1 }, ... }
//       planSummary: COLLSCAN keysExamined:0 docsExamined:1 nMatched:1 nModified:1 ... 3ms
//
// Connection, authentication and disconnection lines update the connection table; slow
// "command", "update" and "getmore" operations become query events; anything else is ignored.
// Each result also says whether the line is new (slowlog_common::Newness) and which timestamp text
// advances it.
//
// Called on the server-log poller's task only; the connection table and counters it touches
// are safe to share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/qx-docpulse/statements/slowlog_common/slowlog_common.h"
#include "core/runtime/result.h"

namespace qx::slowlog_text {

// `newness` judges the lines of one poll; without it, the line alone against the watermark.
slowlog_common::LineResult ParseLogLine(std::string_view line, slowlog_common::Newness& newness);
slowlog_common::LineResult ParseLogLine(std::string_view line);

// The fields of `text` split at single spaces (empty pieces skipped), at most n of them; the
// n-th carries the rest of the text unchanged. n <= 0 splits at every run of white space.
std::vector<std::string_view> fieldsN(std::string_view text, int n);

// (command document text, metadata text): the document ends at the earliest terminator such as
// "} planSummary:"; both are empty when none is found.
std::pair<std::string_view, std::string_view> splitOp(std::string_view text);

// The unsigned value of " name:<value> " in the metadata.
runtime::Result<uint64_t> getUintFromMetadataField(std::string_view metadata,
                                                   std::string_view name);

// Exposed for tests: the event of a slow operation's command text, before the line's common
// fields are filled; null when none.
std::unique_ptr<queryevent::QueryEvent> parseLogLineCommand(std::string_view database,
                                                            std::string_view collection,
                                                            std::string_view command_text);
std::unique_ptr<queryevent::QueryEvent> parseLogLineUpdate(std::string_view database,
                                                           std::string_view collection,
                                                           std::string_view command_text);
std::unique_ptr<queryevent::QueryEvent> parseLogLineGetmore(std::string_view database,
                                                            std::string_view collection,
                                                            std::string_view command_text);

}  // namespace qx::slowlog_text
