/*
 * Judges which lines of a polled server log are new, and prepares parts of logged commands:
 * fix-ups, durations, member order, masked members and digest prefixes. A Newness copies the
 * process-wide cell when built; then come Count(), Line() before each line is judged, and Commit()
 * last, which writes the cell for the next poll. Lines are judged by position when Count() finds a
 * usable count, otherwise by time and, at the watermark's instant, by remembered hashes. The
 * command and duration helpers keep no changing state between calls.
 */
#include "agents/qx-docpulse/statements/slowlog_common/slowlog_common.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

#include "agents/proto/mongo/mongodigest/mongodigest.h"
#include "agents/proto/mongo/parsebson/parsebson.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"

namespace qx::slowlog_common {
namespace {

// The taken lines belong to the instant of `w`, so one lock covers both, and a new Newness copies
// the two in one step.
struct WatermarkCell {
  runtime::Mutex mu;
  Watermark w QX_GUARDED_BY(mu);
  std::shared_ptr<const Newness::Taken> taken QX_GUARDED_BY(mu);
};

WatermarkCell& Cell() {
  static WatermarkCell* c = new WatermarkCell();
  return *c;
}

struct Fixup {
  std::unique_ptr<RE2> re;
  std::string replacement;
};

const std::array<Fixup, 3>& Fixups() {
  static const std::array<Fixup, 3>* f = [] {
    auto* a = new std::array<Fixup, 3>{
        Fixup{std::make_unique<RE2>(R"((?i)bindata\([^\)]+\))"), "BinData(0)"},
        Fixup{std::make_unique<RE2>(R"((?i)uuid\([^\)]+\))"), "0"},
        Fixup{std::make_unique<RE2>(R"((?i)shardversion: \[[^\]]*\])"), "shardVersion: []"},
    };
    return a;
  }();
  return *f;
}

uint64_t LineHash(std::string_view line) { return std::hash<std::string_view>{}(line); }

}  // namespace

struct Newness::Taken {
  std::unordered_map<uint64_t, uint32_t> count;  // by the hash of a line's text
  size_t total = 0;                              // the sum of the counts
  bool all = false;

  // With `all` set the map stays empty and `total` is 0, yet nothing more can be added.
  bool Full() const { return all || total >= kMaxTakenLines; }
  uint32_t Count(uint64_t h) const {
    auto it = count.find(h);
    return it == count.end() ? 0 : it->second;
  }
  void Add(uint64_t h) {
    if (Full()) return;
    ++count[h];
    ++total;
  }
};

namespace {
// Every line at the instant counts as taken: a watermark set from outside a poll.
const std::shared_ptr<const Newness::Taken>& AllTaken() {
  static const auto* all = new std::shared_ptr<const Newness::Taken>([] {
    auto t = std::make_shared<Newness::Taken>();
    t->all = true;
    return t;
  }());
  return *all;
}
}  // namespace

Newness::Newness() {
  auto& c = Cell();
  runtime::MutexLock l(c.mu);
  w_ = c.w;
  taken_ = c.taken;
}

// With 100 lines at the last poll, 105 now and 20 in the reply, 5 were added, positions 15 to 19
// are new and 0 is returned. With 130 now, 30 were written but only 20 are held: every position is
// new and 10 are lost. Without `whole` the loss is still returned, but first_added_ stays empty
// and lines are judged by time.
uint64_t Newness::Count(std::optional<uint64_t> lines_written, size_t reply_lines, bool whole) {
  lines_written_ = lines_written;
  first_added_.reset();
  const std::optional<uint64_t> last = w_.lines_written;
  // The first poll, a reply without a count, or a count gone back (a server restarted, its
  // log rotated): by time.
  if (!lines_written || !last || *lines_written < *last) return 0;
  const uint64_t written = *lines_written - *last;
  const uint64_t added = std::min<uint64_t>(written, reply_lines);
  if (whole) first_added_ = reply_lines - static_cast<size_t>(added);
  return written - added;
}

void Newness::Line(size_t index) { added_ = ByCount() && index >= *first_added_; }

bool Newness::Old(const iso8601::Time& t) const {
  if (ByCount()) return !added_;
  return w_.set && t < w_.instant;
}

bool Newness::AtMarkByTime(const iso8601::Time& t) const {
  return w_.set && w_.instant.SameInstant(t);
}

bool Newness::AtMark(const iso8601::Time& t) const { return !ByCount() && AtMarkByTime(t); }

bool Newness::IsNewerText(std::string_view text) const {
  if (ByCount()) return added_;
  return text > std::string_view(w_.text);
}

// Changes the poll's state, so ask once per line: a second call would count the line again. fresh_
// keeps only a view, so the text must live until Commit().
bool Newness::IsNew(const iso8601::Time& t, std::string_view line) {
  if (ByCount()) {
    if (!added_) return false;
    // Remembered as taken, for a later poll judged by time.
    if (AtMarkByTime(t)) ++fresh_at_mark_;
  } else if (Old(t)) {
    return false;
  } else if (AtMark(t)) {
    if (!NewAtMark(line)) return false;
    ++fresh_at_mark_;
  }
  fresh_.push_back({Instant{t.unix_sec, t.nsec}, line});
  return true;
}

bool Newness::NewAtMark(std::string_view line) {
  if (!taken_) return fresh_at_mark_ < kMaxTakenLines;
  const uint64_t h = LineHash(line);
  // If two lines of this text were taken before and the poll meets three, the first two raise
  // `met` to 2 and are refused; the third passes on to the room check below.
  if (const uint32_t n = taken_->Count(h); n > 0) {
    uint32_t& met = met_[h];
    if (met < n) {  // one of the lines taken before
      ++met;
      return false;
    }
  }
  // Counts the new lines of this poll too, so a line accepted here by time still fits when
  // Commit() adds it to the same instant's memory. After SetWatermark() the set is full and
  // refuses everything at that instant.
  return !taken_->Full() && taken_->total + fresh_at_mark_ < kMaxTakenLines;
}

void Newness::Commit(Watermark newest) {
  const bool moves = newest.set && (!w_.set || w_.instant < newest.instant);
  std::shared_ptr<const Taken> taken;
  if (moves || (w_.set && fresh_at_mark_ > 0)) {
    const iso8601::Time& mark = moves ? newest.instant : w_.instant;
    const Instant at{mark.unix_sec, mark.nsec};
    auto t = std::make_shared<Taken>();
    // The old set is shared and const, so it is copied before it grows. When the watermark moves,
    // the memory starts empty, since the old hashes belong to another instant.
    if (!moves && taken_) *t = *taken_;
    for (const Fresh& f : fresh_) {
      if (f.at == at) t->Add(LineHash(f.line));
    }
    taken = std::move(t);
  }
  auto& c = Cell();
  runtime::MutexLock l(c.mu);
  if (moves) c.w = std::move(newest);
  if (taken) c.taken = std::move(taken);
  // Must follow the move of `newest`, which would overwrite the count. An absent count is stored
  // as well, which makes the next poll judge by time.
  c.w.lines_written = lines_written_;
}

Watermark GetWatermark() {
  auto& c = Cell();
  runtime::MutexLock l(c.mu);
  return c.w;
}

void SetWatermark(Watermark w) {
  auto& c = Cell();
  runtime::MutexLock l(c.mu);
  // Replaces the stored line count too; a `w` without one makes the next poll judge by time.
  c.w = std::move(w);
  c.taken = AllTaken();
}

Counters& GetCounters() {
  static Counters* c = new Counters();
  return *c;
}

void ApplyCommandFixups(std::string& text) {
  for (const auto& f : Fixups()) RE2::GlobalReplace(&text, *f.re, f.replacement);
}

runtime::Result<int64_t> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return runtime::Error("time: invalid duration \"" + orig + "\""); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();
  // One more than the largest int64_t, because a negative duration may reach that magnitude; a
  // positive one is held to one less at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tests before multiplying: v * 10 plus the digit stays within kLimit exactly when v does
      // not exceed this quotient.
      if (v > (kLimit - (s[i] - '0')) / 10) overflow = true;
      if (!overflow) v = v * 10 + (s[i] - '0');
      ++i;
    }
    if (overflow) return runtime::Error("time: invalid duration \"" + orig + "\"");
    bool had_int = i > 0;
    // Fraction: kept to 18 digits, enough for any unit.
    uint64_t frac = 0, scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        had_frac = true;
        if (scale < 1'000'000'000'000'000'000ull) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
    }
    if (!had_int && !had_frac) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return runtime::Error("time: missing unit in duration \"" + orig + "\"");
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1'000;
    else if (unit == "ms")
      mult = 1'000'000;
    else if (unit == "s")
      mult = 1'000'000'000;
    else if (unit == "m")
      mult = 60'000'000'000;
    else if (unit == "h")
      mult = 3'600'000'000'000;
    else
      return runtime::Error("time: unknown unit \"" + std::string(unit) + "\" in duration \"" +
                            orig + "\"");
    // For hours the quotient is 2562047, so 3000000h is refused here before the product could
    // wrap.
    if (v > kLimit / mult) return invalid();
    v *= mult;
    if (frac > 0) {
      // frac/scale * mult, without overflow: scale <= 1e18 and mult <= 3.6e12.
      long double f = static_cast<long double>(frac) * mult / scale;
      // The cast drops what is below a nanosecond. For 1.5s, frac is 5 and scale 10, which adds
      // 500000000 to the 1000000000 already in v.
      v += static_cast<uint64_t>(f);
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (!neg && total > kLimit - 1) return invalid();
  // Negated while unsigned, so that a magnitude of 2^63 becomes the smallest int64_t without
  // signed overflow.
  return neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
}

void VerbFirst(bsondoc::Document& doc, std::string_view verb) {
  auto& el = doc.elements();
  for (size_t i = 0; i < el.size(); ++i) {
    if (gofmt::ToLower(el[i].name) == verb) {
      // A swap, not a shift: members a, b, find become find, b, a.
      if (i != 0) std::swap(el[0], el[i]);
      return;
    }
  }
}

std::vector<size_t> CredentialMembers(const std::vector<std::string_view>& names,
                                      std::string_view verb) {
  std::vector<size_t> out;
  if (names.empty()) return out;
  // Stays at the first member when no name matches the verb.
  size_t own = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (gofmt::ToLower(names[i]) == verb) {
      own = i;
      break;
    }
  }
  const std::string_view command = names[own];
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != own && parsebson::IsCredentialArgument(command, names[i])) out.push_back(i);
  }
  return out;
}

std::string PrefixCollection(std::string_view collection, std::string digest) {
  std::string c = mongodigest::DigestString(collection);
  if (c.empty() || c.rfind("$cmd", 0) == 0) return digest;
  // The dot must follow the collection, so that digest db.c2.x is not taken as already prefixed by
  // db.c. The size test comes first and keeps the index in range.
  if (digest.size() > c.size() && digest.compare(0, c.size(), c) == 0 && digest[c.size()] == '.')
    return digest;
  return c + "." + digest;
}

}  // namespace qx::slowlog_common
