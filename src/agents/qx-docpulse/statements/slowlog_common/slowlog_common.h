// What the two server-log line parsers (text and JSON form) share with each other and with the
// server-log poller: the watermark of the newest line taken, the counters of cut digests and
// unreadable durations, the command fix-ups applied before decoding a logged command, and the
// result type of a parsed line.
//
// Thread safety: the counters are atomic; the watermark takes its own lock; the fix-ups are
// built once and only read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "agents/qx-docpulse/iso8601/iso8601.h"
#include "agents/qx-docpulse/statements/queryevent/queryevent.h"
#include "core/runtime/result.h"

namespace qx::slowlog_common {

// The result of one line: an event or none, the timestamp text that stands for the line
// (empty when the line must not move the watermark), its instant, and whether the line is newer
// than the watermark.
struct LineResult {
  std::unique_ptr<queryevent::QueryEvent> event;
  std::string ts;
  iso8601::Time instant;
  bool is_new = false;
};

// The newest line taken so far. Lines are compared by instant, not by text: fractions of
// varying width make byte order differ from time order.
struct Watermark {
  std::string text;  // empty before the first line
  iso8601::Time instant;
  bool set = false;
};
Watermark GetWatermark();
void SetWatermark(Watermark w);
// Whether `t` is later than the watermark (always true before the first line).
bool IsNewer(const iso8601::Time& t);
// For texts that do not parse as a time: byte order against the watermark's text.
bool IsNewerText(std::string_view text);

struct Counters {
  std::atomic<uint64_t> truncatedDigests{0};
  std::atomic<uint64_t> truncatedDurations{0};
  std::atomic<uint64_t> tokenDurations{0};
};
Counters& GetCounters();

// Applies the three command fix-ups (shell BinData and UUID forms, shard versions) in place.
void ApplyCommandFixups(std::string& text);

// A duration text such as 1.5s, 300us, 12ms or 0, into nanoseconds.
runtime::Result<int64_t> ParseDuration(std::string_view text);

// Moves the first element whose lower-cased name equals `verb` to the front, so that the
// command name leads the digest.
void VerbFirst(bsondoc::Document& doc, std::string_view verb);

// The members of a logged command whose values its sample text masks, by the rule of the
// profiler's texts (parsebson::IsCredentialArgument): each argument, that is each member but
// the command's own (the first named `verb` in any case, else the first), that carries a
// credential of the command. `names` are the members' names in order; the result holds the
// indexes of the masked ones, ascending.
std::vector<size_t> CredentialMembers(const std::vector<std::string_view>& names,
                                      std::string_view verb);

// The digested collection, ".", and the digest, unless the collection is empty or "$cmd..."
// or the digest already begins with it.
std::string PrefixCollection(std::string_view collection, std::string digest);

std::string Lower(std::string_view s);

}  // namespace qx::slowlog_common
