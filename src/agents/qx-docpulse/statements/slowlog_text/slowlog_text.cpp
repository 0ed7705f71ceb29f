/*
 * Turns one text line of the server log into a LineResult. ParseLogLine splits the line into time,
 * severity, component and the rest; ParseInfoLine judges its newness and sorts it by component and
 * context; SlowOperation hands the command text to the function for its operation, then adds the
 * time, database, connection data and duration. Listener, ACCESS and end-of-connection lines
 * update the shared connection table, from which later slow operations take their origin and user,
 * so lines have to be parsed in log order. Truncated digests and unreadable durations are tallied
 * in the slowlog_common counters.
 */
#include "agents/qx-docpulse/statements/slowlog_text/slowlog_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <exception>

#include "agents/proto/mongo/mongodigest/mongodigest.h"
#include "agents/proto/mongo/parsebson/parsebson.h"
#include "agents/qx-docpulse/iso8601/iso8601.h"
#include "agents/qx-docpulse/statements/connection/connection.h"
#include "agents/qx-docpulse/statements/shelljson/shelljson.h"
#include "core/gofmt/gofmt.h"
#include "core/ident/ident.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::slowlog_text {
namespace {

using queryevent::QueryEvent;
using slowlog_common::LineResult;

// Each marker starts with the brace that closes the command document and goes on with the name of
// the field that follows it. The order of the list does not matter, since splitOp takes the match
// that comes earliest in the text.
constexpr std::array<std::string_view, 6> kCommandTerminators = {
    "} originatingCommand:", "} keysExamined:", "} numYields:",
    "} ninserted:",          "} planSummary:",  "} ntoreturn:",
};

bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimWhite(std::string_view s) {
  while (!s.empty() && IsWhite(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhite(s.back())) s.remove_suffix(1);
  return s;
}

using slowlog_common::PrefixCollection;
using slowlog_common::VerbFirst;

// A count that is missing, malformed or too large becomes 0, the same as a logged 0.
uint64_t MetaOrZero(std::string_view metadata, std::string_view name) {
  auto r = getUintFromMetadataField(metadata, name);
  return r.ok() ? *r : 0;
}

// A logged command document, decoded, with the text that decoded and where each top-level
// value is written in it.
struct DecodedCommand {
  bsondoc::Document doc;
  std::string text;
  // spans[i] belongs to the i-th member of `doc` as parsed, with offsets into `text` and not into
  // the logged document. Reordering `doc` breaks this pairing.
  std::vector<shelljson::ValueSpan> spans;
};

// Single quotes are read natively first, so that an apostrophe inside a text survives; a
// document that only decodes with every quote made a double quote is read that way.
runtime::Result<DecodedCommand> DecodeCommand(std::string_view doc_text) {
  DecodedCommand out;
  out.text.assign(doc_text);
  slowlog_common::ApplyCommandFixups(out.text);
  auto doc = shelljson::Parse(out.text, &out.spans);
  if (doc.ok()) {
    out.doc = std::move(*doc);
    return out;
  }
  // Starts again from the logged text, because the fix-ups have already altered out.text.
  out.text.assign(doc_text);
  std::replace(out.text.begin(), out.text.end(), '\'', '"');
  slowlog_common::ApplyCommandFixups(out.text);
  auto again = shelljson::Parse(out.text, &out.spans);
  // The error reported is that of the first attempt, made with the quotes as logged.
  if (!again.ok()) return doc.error();
  out.doc = std::move(*again);
  return out;
}

// The document as logged, unless it carries a credential: then the decoded text with each
// one written as the profiler's sample texts write it.
std::string SampleText(std::string_view doc_text, std::string_view verb, const DecodedCommand& c) {
  std::vector<std::string_view> names;
  names.reserve(c.doc.size());
  for (const auto& e : c.doc) names.emplace_back(e.name);
  const std::vector<size_t> masked = slowlog_common::CredentialMembers(names, verb);
  if (masked.empty()) return std::string(doc_text);
  std::string out;
  size_t at = 0;
  // Copies the text between masked values and writes the quoted mask in place of each whole value.
  // In {x:1,pwd:"p"} the value spans 9 to 12, giving {x:1,pwd:"xxx"}. The indexes must come in
  // ascending order, or `span.begin - at` would wrap around.
  for (size_t i : masked) {
    const shelljson::ValueSpan& span = c.spans[i];
    out.append(c.text, at, span.begin - at);
    out += '"';
    out += parsebson::kMaskedCredential;
    out += '"';
    at = span.end;
  }
  out.append(c.text, at);
  return out;
}

bool IsKeyChar(char c) {
  // The cast keeps bytes above 127 from reaching isalnum as negative values, which is undefined.
  // "$" and "." belong to a key, so "$db" and "a.b" are read whole.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$' || c == '.';
}

// Whether a document text that does not decode names a member that sample texts mask; at any
// depth, for want of knowing which members are the command's arguments.
bool NamesACredential(std::string_view text, std::string_view verb) {
  size_t i = 0;
  while (i < text.size()) {
    std::string_view key;
    const char c = text[i];
    if (c == '"' || c == '\'') {
      size_t end = i + 1;
      while (end < text.size() && text[end] != c) end += text[end] == '\\' ? 2 : 1;
      // An unclosed quote leaves `end` at the end of the text, and a final backslash puts it one
      // past; both are brought back so that the key stays within bounds.
      end = std::min(end, text.size());
      key = text.substr(i + 1, end - i - 1);
      i = end + 1;
    } else if (IsKeyChar(c)) {
      size_t end = i;
      while (end < text.size() && IsKeyChar(text[end])) ++end;
      key = text.substr(i, end - i);
      i = end;
    } else {
      ++i;
      continue;
    }
    size_t colon = i;
    while (colon < text.size() && IsWhite(text[colon])) ++colon;
    // A word or quoted text counts as a key only when a colon follows, with or without white space
    // between, so a value that merely reads "pwd" does not match.
    if (colon < text.size() && text[colon] == ':' && parsebson::IsCredentialArgument(verb, key)) {
      return true;
    }
  }
  return false;
}

std::unique_ptr<QueryEvent> CommandEvent(std::string_view collection,
                                         std::string_view command_text) {
  // The verb, then the document with all that follows it. A verb on its own gives no event.
  auto f = fieldsN(command_text, 2);
  if (f.size() != 2) return nullptr;
  std::string verb = gofmt::ToLower(f[0]);
  std::string_view body = f[1];
  auto [doc_text, metadata] = splitOp(body);
  auto ev = std::make_unique<QueryEvent>();
  ev->Qaction = "query";
  ev->Qverb = verb;
  // No terminator was found, so the document's end is unknown. The digest keeps only the
  // collection and verb, and all such commands with the same two share one id.
  if (doc_text.empty()) {
    ev->Qdigest = PrefixCollection(collection, verb + "(truncated)");
    ev->Qid = ident::IDFromString(ev->Qdigest);
    // Nothing can be masked in a text that does not decode: one that names a credential is
    // not sent.
    ev->Qtext = NamesACredential(body, verb) ? ev->Qdigest : std::string(body);
    ev->QdigestTrunc = true;
    return ev;
  }
  auto decoded = DecodeCommand(doc_text);
  if (!decoded.ok()) {
    log::Debug("UnmarshalJSON failed:", decoded.error().message());
    return nullptr;
  }
  // Must run before VerbFirst, which may change the order of the members that the value spans rely
  // on.
  ev->Qtext = SampleText(doc_text, verb, *decoded);
  bsondoc::Document& doc = decoded->doc;
  VerbFirst(doc, verb);
  std::string buf;
  parsebson::ParseResult r = parsebson::ParseBSON(doc, buf, /*filter=*/false);
  // Tested before `buf` is moved into the digest; an empty digest gives no event.
  if (buf.empty()) return nullptr;
  ev->Qdigest = PrefixCollection(collection, std::move(buf));
  ev->Qid = ident::IDFromString(ev->Qdigest);
  ev->QdigestTrunc = r.truncated;
  ev->QrowsExamined = MetaOrZero(metadata, "docsExamined");
  ev->QrowsSent = MetaOrZero(metadata, "nreturned");
  return ev;
}

query::TimePoint ToTimePoint(const iso8601::Time& t) {
  return query::TimePoint(std::chrono::duration_cast<query::TimePoint::duration>(
      std::chrono::nanoseconds(t.UnixNano())));
}

LineResult Result(std::unique_ptr<QueryEvent> ev, std::string_view ts, const iso8601::Time& t,
                  bool is_new) {
  LineResult r;
  r.event = std::move(ev);
  r.ts = std::string(ts);
  r.instant = t;
  r.is_new = is_new;
  return r;
}

LineResult NotNew() { return LineResult{}; }
// New, but with neither timestamp text nor instant: for lines whose time could not be read or
// which are of no interest here.
LineResult NewEmpty() {
  LineResult r;
  r.is_new = true;
  return r;
}

// A slow operation on a client connection.
LineResult SlowOperation(std::string_view id, std::string_view message, std::string_view ts,
                         const runtime::Result<iso8601::Time>& t) {
  auto conn = connection::GetConnData(std::string(id));
  auto f = fieldsN(message, 3);
  // Every use of *t below relies on this check. A message such as "command test.c command: find
  // {...} 12ms" splits into the operation, the namespace and the rest.
  if (f.size() != 3 || !t.ok()) return NewEmpty();
  std::string_view op = f[0], ns = f[1], rest = f[2];
  if (op != "command" && op != "update" && op != "getmore") return Result(nullptr, ts, *t, true);
  std::string_view database, collection;
  // Split at the first dot, so a collection name may hold dots itself.
  size_t dot = ns.find('.');
  if (dot != std::string_view::npos && dot > 0) {
    database = ns.substr(0, dot);
    collection = ns.substr(dot + 1);
  }
  constexpr std::string_view kCommand = "command: ";
  size_t at = rest.find(kCommand);
  if (at == std::string_view::npos) return Result(nullptr, ts, *t, true);
  std::string_view command_text = rest.substr(at + kCommand.size());
  std::unique_ptr<QueryEvent> ev;
  if (op == "update") {
    ev = parseLogLineUpdate(database, collection, command_text);
  } else if (op == "command") {
    ev = parseLogLineCommand(database, collection, command_text);
  } else {
    ev = parseLogLineGetmore(database, collection, command_text);
  }
  if (!ev) return Result(nullptr, ts, *t, true);
  // The parse functions leave these fields unset, as they see only the command text and the
  // namespace.
  ev->Qtimestamp = ToTimePoint(*t);
  ev->Qdatabase = std::string(database);
  ev->Qorigin = std::move(conn.origin);
  ev->Quser = std::move(conn.user);
  ev->QconnID = std::string(id);
  ev->QisCursorOp = false;
  auto& counters = slowlog_common::GetCounters();
  // The duration is the last word of the line, as in "... protocol:op_msg 212ms". With no space,
  // or only one at either end, there is no such word and the duration counts as truncated.
  size_t sp = command_text.rfind(' ');
  if (sp == std::string_view::npos || sp == 0 || sp == command_text.size() - 1) {
    ev->Qduration = 0;
    ++counters.truncatedDurations;
  } else {
    std::string token(command_text.substr(sp + 1));
    // A token cut inside its unit, such as "212m", is completed to "212ms". The checks above
    // ensure that it is not empty.
    if (token.back() == 'm') token += 's';
    auto d = slowlog_common::ParseDuration(token);
    if (d.ok()) {
      ev->Qduration = *d;
    } else {
      ev->Qduration = 0;
      ++counters.truncatedDurations;
    }
  }
  // Every event lasts at least 1000 ns. A logged "0ms" is raised to that, and so is a duration
  // that could not be read, which is then counted in both counters.
  if (ev->Qduration < 1000) {
    ev->Qduration = 1000;
    ++counters.tokenDurations;
  }
  if (ev->QdigestTrunc) ++counters.truncatedDigests;
  return Result(std::move(ev), ts, *t, true);
}

// A line of severity "I" (four fields), its time `t` read from the first field.
LineResult ParseInfoLine(std::string_view line, const std::vector<std::string_view>& f,
                         const runtime::Result<iso8601::Time>& t,
                         slowlog_common::Newness& newness) {
  std::string_view ts = f[0];
  // Parsed instants decide; a text that is no time can only be compared as text.
  bool is_new = t.ok() ? newness.IsNew(*t, line) : newness.IsNewerText(ts);
  if (!is_new) return NotNew();
  std::string_view component = f[2];
  if (component != "COMMAND" && component != "WRITE" && component != "NETWORK" &&
      component != "ACCESS")
    return NewEmpty();
  // The context is the last "[" before the first "]": "[conn7] command ..." gives "conn7", and the
  // message keeps its leading space.
  size_t close = f[3].find(']');
  if (close == std::string_view::npos) return NewEmpty();
  std::string_view head = f[3].substr(0, close);
  std::string_view message = f[3].substr(close + 1);
  size_t open = head.rfind('[');
  if (open == std::string_view::npos) return NewEmpty();
  std::string_view context = head.substr(open + 1);
  if (context == "listener") {
    // A line whose time cannot be read does not touch the connection table; the ACCESS and
    // end-of-connection cases below keep to the same rule.
    if (!t.ok()) return NewEmpty();
    connection::AddConnectionOrigin(message);
    return Result(nullptr, ts, *t, true);
  }
  if (context.size() < 4 || context.substr(0, 4) != "conn") return NewEmpty();
  std::string id(context.substr(4));
  if (component == "ACCESS") {
    if (!t.ok()) return NewEmpty();
    connection::AddConnectionUser(id, message);
    return Result(nullptr, ts, *t, true);
  }
  // The text compared is 16 characters long, both spaces included.
  if (component == "NETWORK" && message.size() > 15 &&
      message.substr(0, 16) == " end connection ") {
    if (!t.ok()) return NewEmpty();
    connection::RemoveConnectionData(id);
    return Result(nullptr, ts, *t, true);
  }
  // What is left is COMMAND and WRITE lines, and NETWORK lines other than the end of a connection.
  // SlowOperation sorts out those that are no operation.
  return SlowOperation(id, message, ts, t);
}

}  // namespace

std::vector<std::string_view> fieldsN(std::string_view text, int n) {
  std::vector<std::string_view> out;
  // Without a limit, any white space separates fields. With one, only the space character does, so
  // tabs stay inside a field. The fields are views into `text`, which has to outlive them.
  if (n <= 0) {
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && IsWhite(text[i])) ++i;
      size_t start = i;
      while (i < text.size() && !IsWhite(text[i])) ++i;
      if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
  }
  size_t i = 0;
  while (i < text.size() && static_cast<int>(out.size()) < n) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // The last field wanted takes all that is left: "a b  c d" with n = 2 gives "a" and "b  c d".
    // A single space at the very end is dropped instead. Fewer than n fields may come back, so
    // callers check the size.
    if (static_cast<int>(out.size()) == n - 1 && i + 1 < text.size()) {
      out.push_back(text.substr(start));  // the field, its space and all the rest
      return out;
    }
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::pair<std::string_view, std::string_view> splitOp(std::string_view text) {
  size_t best = std::string_view::npos;
  std::string_view marker;
  for (std::string_view m : kCommandTerminators) {
    size_t at = text.find(m);
    if (at == std::string_view::npos || at == 0) continue;
    if (at < best) {
      best = at;
      marker = m;
    }
  }
  if (best == std::string_view::npos) {
    log::Debug("json terminator not found");
    return {};
  }
  // The document keeps its closing brace, and the metadata starts after the space that follows: "{
  // find: 1 } numYields:0 5ms" gives "{ find: 1 }" and "numYields:0 5ms".
  return {text.substr(0, best + 1), TrimWhite(text.substr(best + 2))};
}

runtime::Result<uint64_t> getUintFromMetadataField(std::string_view metadata,
                                                   std::string_view name) {
  const runtime::Error eof("unexpected EOF");
  // The leading space keeps the name from matching the tail of a longer one.
  std::string key = " " + std::string(name) + ":";
  size_t at = metadata.find(key);
  if (at == std::string_view::npos) return eof;
  std::string_view rest = metadata.substr(at + key.size());
  size_t sp = rest.find(' ');
  // The value must end with a space, so a number at the very end of the text, which may have been
  // cut short, is not taken.
  if (sp == std::string_view::npos || sp == 0) return eof;
  std::string_view value = rest.substr(0, sp);
  uint64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9')
      return runtime::Error("strconv.ParseUint: parsing \"" + std::string(value) +
                            "\": invalid syntax");
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so that v * 10 + d cannot wrap: with v = 1844674407370955161, a
    // next digit of 5 still fits and 6 does not.
    if (v > (UINT64_MAX - d) / 10)
      return runtime::Error("strconv.ParseUint: parsing \"" + std::string(value) +
                            "\": value out of range");
    v = v * 10 + d;
  }
  return v;
}

std::unique_ptr<QueryEvent> parseLogLineCommand(std::string_view /*database*/,
                                                std::string_view collection,
                                                std::string_view command_text) {
  // Nothing a logged document holds may end the poller: failures become a missing event.
  try {
    return CommandEvent(collection, command_text);
  } catch (const std::exception& e) {
    log::Debug("Recovered from panic:", e.what(), "\n", runtime::CurrentStack());
  } catch (...) {
    log::Debug("Recovered from panic:", "unknown failure", "\n", runtime::CurrentStack());
  }
  return nullptr;
}

std::unique_ptr<QueryEvent> parseLogLineUpdate(std::string_view /*database*/,
                                               std::string_view collection,
                                               std::string_view command_text) {
  auto [doc_text, metadata] = splitOp(command_text);
  if (doc_text.empty()) return nullptr;
  auto ev = std::make_unique<QueryEvent>();
  // The digest names only the collection, so all updates of one collection share an id.
  ev->Qdigest = "update " + mongodigest::DigestString(collection);
  ev->Qid = ident::IDFromString(ev->Qdigest);
  ev->Qaction = "query";
  ev->Qverb = "update";
  ev->Qtext = std::string(doc_text);
  ev->QrowsAffected = MetaOrZero(metadata, "nModified");
  ev->QrowsExamined = MetaOrZero(metadata, "docsExamined");
  return ev;
}

std::unique_ptr<QueryEvent> parseLogLineGetmore(std::string_view database,
                                                std::string_view collection,
                                                std::string_view command_text) {
  // The command is not decoded, so the digest depends on the namespace alone. Without a terminator
  // the metadata is empty and both counts are 0, but the event is still made.
  auto ev = std::make_unique<QueryEvent>();
  ev->Qdigest = mongodigest::DigestString(database) + "." + mongodigest::DigestString(collection) +
                ".find(unknown args)";
  ev->Qid = ident::IDFromString(ev->Qdigest);
  std::string_view metadata = splitOp(command_text).second;
  ev->Qaction = "fetch";
  ev->Qverb = "find";
  ev->QrowsExamined = MetaOrZero(metadata, "docsExamined");
  ev->QrowsSent = MetaOrZero(metadata, "nreturned");
  return ev;
}

LineResult ParseLogLine(std::string_view line) {
  slowlog_common::Newness newness;
  return ParseLogLine(line, newness);
}

LineResult ParseLogLine(std::string_view line, slowlog_common::Newness& newness) {
  auto f = fieldsN(line, 4);
  if (f.empty()) return NotNew();
  const auto t = iso8601::Parse(f[0], iso8601::UTC());
  // Only lines of severity "I" with all four fields are looked into; any other is reported as not
  // new.
  LineResult r = f.size() == 4 && f[1] == "I" ? ParseInfoLine(line, f, t, newness) : NotNew();
  // Set last and for every line that has a first field, so that a line that is not new still tells
  // whether its time could be read.
  r.time_read = t.ok() ? slowlog_common::TimeRead::kRead : slowlog_common::TimeRead::kFailed;
  return r;
}

}  // namespace qx::slowlog_text
