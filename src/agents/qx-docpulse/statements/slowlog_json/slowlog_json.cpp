/*
 * Turns one JSON line of the server log into a LineResult: the line's time, whether it is new and,
 * for a slow command on a client connection, a query event. ParseLogLine first judges the line by
 * its leading time alone, then parses and decodes it into a LogLine, asks Newness, and only after
 * that builds the event from connection data, a digest and a sample text. The LogLine borrows its
 * command from the parsed json, so that json has to outlive it. D1 ACCESS lines write the user
 * into the shared connection table, where later slow commands of the same connection find it.
 */
#include "agents/qx-docpulse/statements/slowlog_json/slowlog_json.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "agents/proto/mongo/parsebson/parsebson.h"
#include "agents/qx-docpulse/statements/connection/connection.h"
#include "agents/qx-docpulse/statements/shelljson/shelljson.h"
#include "core/gofmt/gofmt.h"
#include "core/ident/ident.h"
#include "log/log.h"

namespace qx::slowlog_json {
namespace {

using json = nlohmann::ordered_json;
using queryevent::QueryEvent;
using slowlog_common::LineResult;

// 0001-01-01T00:00:00Z, the zero time.
constexpr int64_t kZeroTimeUnix = -62135596800;

struct LogLineAttr {
  std::string User, Ns, AppName;
  // Points into the json given to Decode, and stays null when the line has no command. It is valid
  // only while that json lives and is not assigned anew.
  const json* Command = nullptr;
  // An absent or null key leaves the 0 here, so a missing count and a logged 0 read alike.
  uint64_t DurationMillis = 0, DocsExamined = 0, Nreturned = 0;
};

struct LogLine {
  iso8601::Time time;
  std::string Severity, Component, Context;
  LogLineAttr Attr;
  int64_t Size = 0;
};

// ---- typed reading: a value that does not fit its field makes the line undecodable ----

bool ReadString(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  // An absent or null key is a success that leaves *out untouched, so the caller must pass a field
  // that already holds its default.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool ReadInt(const json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // is_number_integer also holds for unsigned values. One above 9223372036854775807 is refused,
    // since the conversion below would turn it negative.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return false;
    *out = it->get<int64_t>();
    return true;
  }
  return false;
}

bool ReadUint(const json& obj, const char* key, uint64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // The JSON parser stores a non-negative integer as unsigned, so 3 passes here while -1 and 3.0
  // do not.
  if (it->is_number_unsigned()) {
    *out = it->get<uint64_t>();
    return true;
  }
  return false;  // negative, fractional or not a number
}

// The top-level "size": an integer, or, on a line whose attributes the server cut short
// ("truncated"), a document of the original sizes in bytes by attribute name. The size is then
// the sum of its members (held at the int64 limit), so such a line is never used for an event
// but still counts as read.
bool ReadSize(const json& obj, int64_t* out) {
  auto it = obj.find("size");
  if (it == obj.end() || !it->is_object()) return ReadInt(obj, "size", out);
  int64_t sum = 0;
  for (const auto& [name, bytes] : it->items()) {
    if (!bytes.is_number_unsigned()) return false;  // not a count of bytes
    const uint64_t n = bytes.get<uint64_t>();
    // `sum` stays between 0 and the limit, so the subtraction cannot go negative.
    // {"command":0,"originatingCommand":9} sums to 9; once the limit is reached, room is 0 and
    // every later count keeps the sum there.
    const auto room = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - sum);
    sum = n >= room ? std::numeric_limits<int64_t>::max() : sum + static_cast<int64_t>(n);
  }
  *out = sum;
  return true;
}

// Reads exactly n decimal digits starting at `at`. A text that is too short or holds another
// character gives -1, which callers catch with their lower bounds.
int Digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// RFC 3339: yyyy-mm-ddThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm), fields in range.
std::optional<iso8601::Time> ParseRfc3339(std::string_view s) {
  // The numbers are read before the separators are looked at. Seconds of 0 or more prove that the
  // text has at least 19 characters, so s[4] to s[16], tested last in the chain, are within
  // bounds.
  int y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2), h = Digits(s, 11, 2),
      mi = Digits(s, 14, 2), se = Digits(s, 17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 ||
      se > 59 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is already known to be 1 to 12, so the index is in range. February has 29 days in
  // 2020 and 2000, but 28 in 1900.
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first fraction digit weighs 100 ms: ".18" gives 100000000 + 80000000 ns. After nine
    // digits the scale is 0, so further ones add nothing until the length check refuses the text.
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nsec += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start || i - start > 9) return std::nullopt;
  }
  iso8601::Time t;
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
    t.zone = iso8601::UTC();
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = Digits(s, i + 1, 2), om = Digits(s, i + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    // The sign applies to hours and minutes together: "-04:30" gives -(14400 + 1800) = -16200
    // seconds.
    int64_t off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    t.zone = iso8601::Zone{std::string(s.substr(i)), off};
  } else {
    return std::nullopt;
  }
  // The fields are local to the zone, so its offset is taken off: 17:16:17+02:00 and 15:16:17Z
  // give the same unix_sec.
  t.unix_sec = iso8601::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - t.zone.offset;
  t.nsec = static_cast<int32_t>(nsec);
  return t;
}

// The kind of failure decides what ParseLogLine reports as time_read: kBadField means that the
// time was read, while kNoTime makes it failed unless the leading time could be read.
enum class Decoded {
  kOk,
  kNotAnObject,
  kNoTime,    // no "t" of one entry holding a time
  kBadField,  // the time was read, another field does not fit
};

// Decodes one line into `out`.
Decoded Decode(const json& j, LogLine* out) {
  if (!j.is_object()) return Decoded::kNotAnObject;
  // The time is decoded before any other field, so that kBadField implies a valid time.
  auto tt = j.find("t");
  if (tt == j.end() || !tt->is_object() || tt->size() != 1) return Decoded::kNoTime;
  const std::string& tkey = tt->begin().key();
  const json& tval = tt->begin().value();
  if (!tval.is_string()) return Decoded::kNoTime;
  auto t = ParseRfc3339(tval.get<std::string>());
  if (!t) return Decoded::kNoTime;
  // Under any other key the text must still be a well-formed time, but its value is dropped for
  // the zero time.
  if (tkey == "$date") {
    out->time = *t;
  } else {
    out->time.unix_sec = kZeroTimeUnix;
    out->time.zone = iso8601::UTC();
  }
  if (!ReadString(j, "s", &out->Severity) || !ReadString(j, "c", &out->Component) ||
      !ReadString(j, "ctx", &out->Context) || !ReadSize(j, &out->Size))
    return Decoded::kBadField;
  // Fields that are not kept are still checked for their type: a number under "msg" makes the
  // whole line undecodable.
  std::string ignored;
  if (!ReadString(j, "msg", &ignored)) return Decoded::kBadField;
  auto at = j.find("attr");
  if (at == j.end() || at->is_null()) return Decoded::kOk;
  if (!at->is_object()) return Decoded::kBadField;
  const json& a = *at;
  LogLineAttr& r = out->Attr;
  int64_t ignored_int = 0;
  if (!ReadString(a, "user", &r.User) || !ReadString(a, "ns", &r.Ns) ||
      !ReadString(a, "appName", &r.AppName) || !ReadString(a, "type", &ignored) ||
      !ReadString(a, "errMsg", &ignored) || !ReadString(a, "errName", &ignored) ||
      !ReadString(a, "protocol", &ignored) || !ReadInt(a, "numYields", &ignored_int) ||
      !ReadInt(a, "errCode", &ignored_int) || !ReadInt(a, "reslen", &ignored_int) ||
      !ReadUint(a, "durationMillis", &r.DurationMillis) ||
      !ReadUint(a, "docsExamined", &r.DocsExamined) || !ReadUint(a, "nreturned", &r.Nreturned))
    return Decoded::kBadField;
  auto cmd = a.find("command");
  if (cmd != a.end() && !cmd->is_null()) {
    if (!cmd->is_object()) return Decoded::kBadField;
    r.Command = &*cmd;
  }
  return Decoded::kOk;
}

std::optional<json> ParseJson(const std::string& text) {
  // With exceptions off, a syntax error comes back as a discarded value, turned into an absent one
  // here.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A decoded value as the digester's document model; numbers are doubles, as a generic JSON
// decoding gives them. Refuses nesting deeper than the reader's limit.
std::optional<bsondoc::Value> ToValue(const json& v, int depth);

std::optional<bsondoc::Document> ToDocument(const json& obj, int depth) {
  // The command itself is depth 1. The absent value passes up through every level, so a command
  // nested too deep gives no document at all rather than a shortened one.
  if (depth > shelljson::kMaxDepth) return std::nullopt;
  bsondoc::Document d;
  d.reserve(obj.size());
  for (const auto& [k, v] : obj.items()) {
    auto x = ToValue(v, depth);
    if (!x) return std::nullopt;
    d.Append(k, std::move(*x));
  }
  return d;
}

std::optional<bsondoc::Value> ToValue(const json& v, int depth) {
  switch (v.type()) {
    case json::value_t::object: {
      auto d = ToDocument(v, depth + 1);
      if (!d) return std::nullopt;
      return bsondoc::Value(std::move(*d));
    }
    case json::value_t::array: {
      if (depth + 1 > shelljson::kMaxDepth) return std::nullopt;
      bsondoc::Array a;
      a.reserve(v.size());
      for (const auto& e : v) {
        auto x = ToValue(e, depth + 1);
        if (!x) return std::nullopt;
        a.push_back(std::move(*x));
      }
      return bsondoc::Value(std::move(a));
    }
    case json::value_t::string:
      return bsondoc::Value(v.get<std::string>());
    case json::value_t::boolean:
      return bsondoc::Value(v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Integers beyond 2^53 may be rounded by the conversion to double.
      return bsondoc::Value(v.get<double>());
    default:
      return bsondoc::Value(bsondoc::Null{});
  }
}

// Every value under "attr" as "?": for debug lines, which must not show what clients sent.
json Redacted(const json& j) {
  json out = j;
  // An explicit stack, so that deep nesting does not use up the call stack. Only leaves are
  // overwritten and no container changes its size, so the pointers into `out` stay valid.
  std::vector<json*> stack;
  if (auto it = out.find("attr"); it != out.end()) stack.push_back(&*it);
  while (!stack.empty()) {
    json* v = stack.back();
    stack.pop_back();
    if (v->is_object() || v->is_array()) {
      for (auto& e : *v) stack.push_back(&e);
    } else {
      *v = "?";
    }
  }
  return out;
}

// The line as logged, unless its command carries a credential: then the line written anew
// with each one as the profiler's sample texts write it.
std::string SampleText(std::string_view line, const json& j, const json& command,
                       std::string_view verb) {
  std::vector<std::string_view> names;
  names.reserve(command.size());
  for (auto it = command.begin(); it != command.end(); ++it) names.emplace_back(it.key());
  const std::vector<size_t> masked = slowlog_common::CredentialMembers(names, verb);
  if (masked.empty()) return std::string(line);
  // The masks go into a copy. `names` holds views of the keys of `command`, which must stay
  // unchanged while they are in use.
  json out = j;
  json& cmd = out["attr"]["command"];
  for (size_t i : masked) cmd[std::string(names[i])] = parsebson::kMaskedCredential;
  // A compact dump: the members keep their order, but spacing between them in the received line is
  // lost.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Leaves out Qtext, which would show the client's values that Redacted hides.
std::string EventForDebug(const QueryEvent& e) {
  char buf[128];
  std::snprintf(buf, sizeof buf, " %llu %llu %lld",
                static_cast<unsigned long long>(e.QrowsExamined),
                static_cast<unsigned long long>(e.QrowsSent), static_cast<long long>(e.Qduration));
  return std::to_string(e.Qid) + " " + e.Qdatabase + " " + e.Qorigin + " " + e.Quser + " " +
         e.QconnID + " " + e.Qaction + " " + e.Qverb + " " + e.Qdigest + buf + " " +
         (e.QdigestTrunc ? "true" : "false") + " " + e.QappName;
}

query::TimePoint ToTimePoint(const iso8601::Time& t) {
  return query::TimePoint(std::chrono::duration_cast<query::TimePoint::duration>(
      std::chrono::nanoseconds(t.UnixNano())));
}

}  // namespace

std::string FormatTimestamp(const iso8601::Time& t) {
  auto c = t.Local();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  std::string out = buf;
  // 180000000 prints as ".180000000" and is cut to ".18". A non-zero nsec guarantees a digit at
  // which the trimming stops.
  if (t.nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nsec);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.zone.offset == 0) {
    out += 'Z';
  } else {
    int64_t off = t.zone.offset;
    char sign = off < 0 ? '-' : '+';
    // Made positive before the division, so that -16200 gives 4 hours and 30 minutes, written
    // "-04:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(off / 3600),
                  static_cast<long long>(off % 3600 / 60));
    out += buf;
  }
  return out;
}

// The time of a line in the server's own layout, which puts it first ({"t":{"$date":"..."},...),
// read without decoding the line; absent for any other layout.
std::optional<iso8601::Time> LeadingTime(std::string_view line) {
  constexpr std::string_view kLead = R"({"t":{"$date":")";
  if (line.substr(0, kLead.size()) != kLead) return std::nullopt;
  const size_t end = line.find('"', kLead.size());
  // The brace right after the closing quote proves that "t" has a single entry, as Decode demands.
  if (end == std::string_view::npos || line.substr(end, 2) != R"("})") return std::nullopt;
  return ParseRfc3339(line.substr(kLead.size(), end - kLead.size()));
}

LineResult ParseLogLine(std::string_view line) {
  slowlog_common::Newness newness;
  return ParseLogLine(line, newness);
}

LineResult ParseLogLine(std::string_view line, slowlog_common::Newness& newness) {
  using slowlog_common::TimeRead;
  if (line.size() > kMaxLineBytes) return LineResult{};
  LineResult res;
  // A line seen before ends here: most of every poll repeats the previous one, and decoding it
  // whole would cost the poll most of its time.
  const std::optional<iso8601::Time> lead = LeadingTime(line);
  bool judged = false;  // at the watermark's instant, by the leading time
  // A line at the watermark's instant needs its whole text judged; an older one is settled by the
  // time alone. A later one goes on and is judged after decoding.
  if (lead && (newness.Old(*lead) || newness.AtMark(*lead))) {
    res.time_read = TimeRead::kRead;
    if (newness.Old(*lead) || !newness.IsNew(*lead, line)) return res;
    judged = true;
  }
  // As received first, so that an apostrophe inside a text survives; then the shell forms.
  std::string fixed(line);
  std::optional<json> j = ParseJson(fixed);
  LogLine ll;
  Decoded d = j ? Decode(*j, &ll) : Decoded::kNotAnObject;
  if (d != Decoded::kOk) {
    std::replace(fixed.begin(), fixed.end(), '\'', '"');
    slowlog_common::ApplyCommandFixups(fixed);
    j = ParseJson(fixed);
    // The first attempt may have filled some fields, and its Command points into the json that was
    // just replaced.
    ll = LogLine{};
    const Decoded again = j ? Decode(*j, &ll) : Decoded::kNotAnObject;
    if (again != Decoded::kOk) {
      // The time counts as read if either attempt got as far as another field. It counts as failed
      // only when an object was decoded without a valid time and there is no leading time;
      // otherwise time_read is left alone.
      if (d == Decoded::kBadField || again == Decoded::kBadField) {
        res.time_read = TimeRead::kRead;
      } else if (!lead && (d == Decoded::kNoTime || again == Decoded::kNoTime)) {
        res.time_read = TimeRead::kFailed;
      }
      return res;
    }
  }
  res.time_read = TimeRead::kRead;
  // A line already judged at the watermark's instant is not judged again, provided that the
  // decoded time is the same instant as the leading one.
  if (!(judged && ll.time.SameInstant(*lead)) && !newness.IsNew(ll.time, line)) return res;
  res.ts = FormatTimestamp(ll.time);
  res.instant = ll.time;
  res.is_new = true;
  // From here on the line is new and carries its time, so each early return only means that it has
  // no event.
  if ((ll.Severity != "I" && ll.Severity != "D1") || ll.Size != 0) return res;
  if (ll.Context.size() < 4 || ll.Context.compare(0, 4, "conn") != 0) return res;
  std::string id = ll.Context.substr(4);
  if (id.empty()) return res;
  if (ll.Severity == "D1" && ll.Component == "ACCESS") {
    const std::string& u = ll.Attr.User;
    size_t at = u.find('@');
    // Exactly one "@" with text before it: "alice@admin" records "alice", while "a@b@c" and
    // "@admin" record nothing.
    if (at != std::string::npos && at > 0 && u.find('@', at + 1) == std::string::npos)
      connection::AddConnectionUserCooked(id, u.substr(0, at));
    return res;
  }
  if (ll.Severity != "I" || ll.Component != "COMMAND") return res;
  constexpr std::string_view kCommand = "\"command\":{\"";
  // Searched in `fixed`, the form of the text that decoded. The verb is the first key of the
  // command, which must follow without spaces.
  size_t vpos = fixed.find(kCommand);
  if (vpos == std::string::npos) return res;
  vpos += kCommand.size();
  size_t vend = fixed.find('"', vpos);
  if (vend == std::string::npos || vend == vpos) return res;
  std::string verb = gofmt::ToLower(std::string_view(fixed).substr(vpos, vend - vpos));

  auto ev = std::make_unique<QueryEvent>();
  ev->Qtimestamp = ToTimePoint(ll.time);
  ev->QconnID = id;
  ev->Qverb = verb;
  auto conn = connection::GetConnData(id);
  ev->Qorigin = std::move(conn.origin);
  ev->Quser = std::move(conn.user);
  ev->QrowsExamined = ll.Attr.DocsExamined;
  ev->QrowsSent = ll.Attr.Nreturned;
  // Saturates rather than wrapping for absurd values.
  ev->Qduration = ll.Attr.DurationMillis > static_cast<uint64_t>(INT64_MAX / 1'000'000)
                      ? INT64_MAX
                      : static_cast<int64_t>(ll.Attr.DurationMillis) * 1'000'000;
  std::string collection;
  // Split at the first dot, so "a.b.c" is database "a" and collection "b.c". Without a dot, or
  // with a leading one, both stay empty.
  size_t dot = ll.Attr.Ns.find('.');
  if (dot != std::string::npos && dot > 0) {
    ev->Qdatabase = ll.Attr.Ns.substr(0, dot);
    collection = ll.Attr.Ns.substr(dot + 1);
  }
  if (!ll.Attr.Command) return res;
  auto doc = ToDocument(*ll.Attr.Command, 1);
  if (!doc) return res;
  slowlog_common::VerbFirst(*doc, verb);
  std::string buf;
  parsebson::ParseResult pr;
  // A failure in the digester costs only this event: `res` already holds the time and the is-new
  // flag.
  try {
    pr = parsebson::ParseBSON(*doc, buf, /*filter=*/false);
  } catch (const std::exception&) {
    return res;
  }
  if (buf.empty()) return res;
  ev->Qdigest = slowlog_common::PrefixCollection(collection, std::move(buf));
  // The id is made from the finished digest, prefix included, so it must come after the line
  // above.
  ev->Qid = ident::IDFromString(ev->Qdigest);
  ev->Qaction = "query";
  ev->Qtext = SampleText(line, *j, *ll.Attr.Command, verb);
  ev->QdigestTrunc = pr.truncated;
  ev->QappName = ll.Attr.AppName;
  if (pr.truncated) ++slowlog_common::GetCounters().truncatedDigests;
  // The level is tested first because Redacted copies and walks the whole line.
  if (log::GetLevel() >= log::DEBUG) {
    log::Debugf("LogLineJson {{{}}}\n QueryEvent {{{}}}\n", Redacted(*j).dump(),
                EventForDebug(*ev));
  }
  res.event = std::move(ev);
  return res;
}

}  // namespace qx::slowlog_json
