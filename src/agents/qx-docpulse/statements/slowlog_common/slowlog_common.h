// What the two server-log line parsers (text and JSON form) share with each other and with the
// server-log poller: the watermark of the newest line taken, which lines of its instant were
// taken and the server's count of lines at the last poll (the judge of new lines), the counters of
// cut digests and unreadable durations, the command fix-ups applied before decoding a logged
// command, and the result type of a parsed line.
//
// Thread safety: the counters are atomic; the watermark takes its own lock; the fix-ups are
// built once and only read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "agents/qx-docpulse/iso8601/iso8601.h"
#include "agents/qx-docpulse/statements/queryevent/queryevent.h"
#include "core/runtime/result.h"

namespace qx::slowlog_common {

// Whether a line's time could be read: a poll none of whose lines has a readable time tells a
// server whose log the parsers cannot follow.
enum class TimeRead : uint8_t {
  kNotTried,  // no time to look at (an empty line, one that is not JSON)
  kRead,
  kFailed,
};

// The result of one line: an event or none, the timestamp text that stands for the line
// (empty when the line must not move the watermark), its instant, and whether the line is new.
struct LineResult {
  std::unique_ptr<queryevent::QueryEvent> event;
  std::string ts;
  iso8601::Time instant;
  bool is_new = false;
  TimeRead time_read = TimeRead::kNotTried;
};

// The newest line taken so far. Lines are compared by instant, not by text: fractions of
// varying width make byte order differ from time order.
struct Watermark {
  std::string text;  // empty before the first line
  iso8601::Time instant;
  bool set = false;
  // The server's count of lines written (getLog's "totalLinesWritten") at the last poll;
  // absent before the first poll and after a reply without one.
  std::optional<uint64_t> lines_written{};
};
Watermark GetWatermark();
// Sets the watermark as if every line at its instant had been taken.
void SetWatermark(Watermark w);

// How many lines logged at the watermark's instant are remembered as taken. A server writes
// many lines in one millisecond, but a poll sees at most 1024. While the memory is full, a line
// at that instant that is not among them is not new: it may be lost, but no line is taken twice.
inline constexpr size_t kMaxTakenLines = 4096;

// Which lines of one poll are new.
//
// By count, when the server's count of lines written is known from the last poll and has not
// gone back: the lines written since then, the last ones of the reply, whatever their times
// say (a line dated ahead, lines written a few milliseconds out of order, lines that carry no
// time the parsers read).
//
// By time otherwise (the first poll, a reply without a count, a server restarted or its log
// rotated): those logged after the watermark, and those logged at its instant that are not
// among the lines already taken there (remembered by a hash of their text, counted, so that a
// second line of the same text is new when one was taken).
//
// Every line of a poll is judged against the state the poll began with; Commit() then advances
// it, by time in either case, so that a poll judged by time starts from it; a watermark that
// moves on forgets the lines of its old instant. Owned by the poller's task.
class Newness {
 public:
  Newness();
  Newness(const Newness&) = delete;
  Newness& operator=(const Newness&) = delete;

  // Before the poll's first line: the reply's count of lines written (absent when it has
  // none) and its number of lines; `whole` is false when lines of the reply were left out, so
  // that positions no longer match the count (judged by time then). Returns the lines written
  // since the last poll that the reply no longer holds: lost to every poll.
  uint64_t Count(std::optional<uint64_t> lines_written, size_t reply_lines, bool whole);
  // Before each line, its position in the reply.
  void Line(size_t index);

  // Whether `line`, logged at `t`, is new. Each line taken at the watermark's instant answers
  // for one line of the same text, the first one met in the poll.
  bool IsNew(const iso8601::Time& t, std::string_view line);
  // Not new, whatever the line: not among the lines written since the last poll, or, judged
  // by time, logged before the watermark's instant.
  bool Old(const iso8601::Time& t) const;
  // Judged by time and logged at the watermark's instant: new or not by the lines taken there.
  bool AtMark(const iso8601::Time& t) const;
  // For texts that do not parse as a time: by count, or by byte order against the watermark's
  // text.
  bool IsNewerText(std::string_view text) const;
  // The poll's newest line (`newest.set` false when none) becomes the watermark when it is
  // later; the lines judged new at the resulting watermark's instant are remembered as taken,
  // and the reply's count of lines for the next poll.
  void Commit(Watermark newest);

  // The lines taken at one instant: hashes of their texts with their counts.
  struct Taken;

 private:
  struct Instant {
    int64_t sec = 0;
    int32_t nsec = 0;
    bool operator==(const Instant&) const = default;
  };
  struct Fresh {
    Instant at;
    std::string_view line;  // the poll's own line: it outlives Commit()
  };

  bool NewAtMark(std::string_view line);
  bool ByCount() const { return first_added_.has_value(); }
  bool AtMarkByTime(const iso8601::Time& t) const;

  Watermark w_;
  std::optional<uint64_t> lines_written_;       // the reply's, for the next poll
  std::optional<size_t> first_added_;           // by count: the position of the first line added
  bool added_ = false;                          // by count: the current line is among them
  std::shared_ptr<const Taken> taken_;          // at w_'s instant; null when none
  std::unordered_map<uint64_t, uint32_t> met_;  // lines of taken_ met again in this poll
  std::vector<Fresh> fresh_;                    // the lines judged new
  size_t fresh_at_mark_ = 0;                    // of fresh_, at w_'s instant
};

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

}  // namespace qx::slowlog_common
