// The sample text of a command, and the extended-JSON writer whose forms it fixes.
//
// The writer's output is in principle element records {"Name":..,"Value":..} that a byte
// replacement turns into one-member objects; this writer writes the one-member objects
// directly, which gives the same text (names and strings are escaped, so the replacement can
// only ever match the records themselves).
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "agents/proto/mongo/parsebson/gotext.h"
#include "agents/proto/mongo/parsebson/parsebson.h"
#include "core/gofmt/gofmt.h"
#include "log/log.h"

namespace qx::parsebson {

using bsondoc::Array;
using bsondoc::Document;
using bsondoc::Element;
using bsondoc::Type;
using bsondoc::Value;

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendJSONString(std::string& out, std::string_view s) { gofmt::AppendJSONString(out, s); }
void AppendBase64(std::string& out, std::string_view data) { out += gofmt::Base64(data); }

// Floor division and modulo for the calendar.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The date-time of a BSON date in UTC, as "2006-01-02T15:04:05.999Z" (Go's year padding: at
// least four digits, a minus sign before negative years).
void AppendDate(std::string& out, int64_t ms) {
  // Floor division without a product that could overflow near INT64_MIN.
  int64_t milli = ms % 1000;
  // C++ division truncates toward zero, so a time before 1970 leaves a negative remainder here and
  // again for the day below; each is corrected by borrowing one second or one day. For ms = -1,
  // milli becomes 999 and secs -1, then sod becomes 86399 and days -1, which prints as
  // 1969-12-31T23:59:59.999Z.
  int64_t secs = ms / 1000;
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  int64_t sod = secs % 86400;
  int64_t days = secs / 86400;
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  // Howard Hinnant's civil_from_days.
  int64_t z = days + 719468;
  // z counts days from 0000-03-01, so a leap day falls at the end of its year, and 146097 days
  // make one 400-year era. For 1970-01-01, z = 719468 gives era 4, doe 135080, yoe 369, y 1969,
  // doy 306, mp 10, d 1 and m 1. The floor division keeps doe at zero or above for dates before
  // year 0.
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Years start in March up to here, so January and February still carry the number of the year
  // before: 1969 becomes 1970 in the example above.
  if (m <= 2) ++y;
  char buf[64];
  // The minus sign is written apart from the digits because the width in %04 would count it: year
  // -1 must read "-0001", not "-001".
  if (y < 0) {
    std::snprintf(buf, sizeof buf, "-%04" PRId64, -y);
  } else {
    std::snprintf(buf, sizeof buf, "%04" PRId64, y);
  }
  out += buf;
  std::snprintf(buf, sizeof buf, "-%02d-%02dT%02d:%02d:%02d", static_cast<int>(m),
                static_cast<int>(d), static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
                static_cast<int>(sod % 60));
  out += buf;
  if (milli != 0) {
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(milli));
    // Trailing zeros are dropped, so 500 ms gives ".5" and 120 ms gives ".12". The loop stops
    // before the dot because milli is not zero here and so has a nonzero digit.
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
}

// Writes into the caller's string through a reference. Doc and One call each other for nested
// values and return false as soon as something cannot be written; `error` then holds the reason
// and `out` is left with half-written text, which must not be used.
struct JSONWriter {
  std::string& out;
  std::string error;

  bool Fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }

  // A document becomes a JSON array of one-member objects, which keeps element order and repeated
  // names. `from` skips leading elements, and a `from` at or past the end gives "[]". The depth
  // check bounds the recursion between Doc and One.
  bool Doc(const Document& d, size_t from, int depth,
           bool (*mask)(std::string_view, std::string_view), std::string_view cmd) {
    if (depth > bsondoc::kMaxDepth + 1) return Fail("json: document nested too deep");
    out += '[';
    for (size_t i = from; i < d.size(); ++i) {
      const Element& e = d[i];
      if (i > from) out += ',';
      out += '{';
      AppendJSONString(out, e.name);
      out += ':';
      // A masked value is never visited, so its type does not matter, and a NaN under a masked
      // name cannot make the whole text fail.
      if (mask != nullptr && mask(cmd, e.name)) {
        AppendJSONString(out, kMaskedCredential);
      } else if (!One(e.value, depth)) {
        return false;
      }
      out += '}';
    }
    out += ']';
    return true;
  }

  bool One(const Value& v, int depth) {
    switch (v.type()) {
      case Type::kDocument:
        return Doc(v.get<Document>(), 0, depth + 1, nullptr, {});
      case Type::kArray: {
        // Array items are bare values and keep no index names, unlike document elements. An array
        // holding the document {a: 1} therefore gets two pairs of brackets, [[{"a":1}]]. The depth
        // limit is the one Doc applies, tested here because arrays do not pass through Doc.
        if (depth + 1 > bsondoc::kMaxDepth + 1) return Fail("json: document nested too deep");
        out += '[';
        bool first = true;
        for (const Value& item : v.get<Array>()) {
          if (!first) out += ',';
          first = false;
          if (!One(item, depth + 1)) return false;
        }
        out += ']';
        return true;
      }
      case Type::kString:
        AppendJSONString(out, v.get<std::string>());
        return true;
      case Type::kInt32:
        out += std::to_string(v.get<int32_t>());
        return true;
      case Type::kInt64: {
        int64_t n = v.get<int64_t>();
        // Above 2^53 a double no longer holds every integer, so larger values are quoted to
        // survive readers that parse numbers as doubles. 9007199254740992 is still a bare number,
        // 9007199254740993 is a string.
        if (n <= (int64_t{1} << 53)) {
          out += "{\"$numberLong\":" + std::to_string(n) + "}";
        } else {
          out += "{\"$numberLong\":\"" + std::to_string(n) + "\"}";
        }
        return true;
      }
      case Type::kDouble: {
        double d = v.get<double>();
        // JSON has no form for these values, so they must be caught before AppendFloat; one of
        // them anywhere in the arguments makes MarshalSampleJSON return an error instead of a
        // text.
        if (std::isnan(d)) return Fail("json: unsupported value: NaN");
        if (std::isinf(d))
          return Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
        gofmt::AppendFloat(out, d, 'g', -1, 64);
        return true;
      }
      case Type::kBool:
        out += v.get<bool>() ? "true" : "false";
        return true;
      case Type::kNull:
        out += "null";
        return true;
      case Type::kBinary: {
        const bsondoc::Binary& b = v.get<bsondoc::Binary>();
        out += "{\"$binary\":\"";
        AppendBase64(out, b.data);
        // Subtype 2 is shown as 0. The high hex digit is written only when it is not zero, so
        // subtype 4 reads "0x4" and 0x80 reads "0x80".
        uint8_t st = b.subtype == 2 ? 0 : b.subtype;
        out += "\",\"$type\":\"0x";
        if (st >= 16) out += kHex[st >> 4];
        out += kHex[st & 0xF];
        out += "\"}";
        return true;
      }
      case Type::kObjectId:
        out += "{\"$oid\":\"" + v.get<bsondoc::ObjectId>().Hex() + "\"}";
        return true;
      case Type::kDateTime:
        out += "{\"$date\":\"";
        AppendDate(out, v.get<bsondoc::DateTime>().ms);
        out += "\"}";
        return true;
      case Type::kTimestamp: {
        const auto& ts = v.get<bsondoc::Timestamp>();
        out += "{\"$timestamp\":{\"t\":" + std::to_string(ts.t) + ",\"i\":" + std::to_string(ts.i) +
               "}}";
        return true;
      }
      case Type::kRegex: {
        const auto& re = v.get<bsondoc::Regex>();
        out += "{\"$regex\":";
        AppendJSONString(out, re.pattern);
        out += ",\"$options\":";
        AppendJSONString(out, re.options);
        out += '}';
        return true;
      }
      case Type::kMinKey:
        out += "{\"$minKey\":1}";
        return true;
      case Type::kMaxKey:
        out += "{\"$maxKey\":1}";
        return true;
      case Type::kUndefined:
        out += "{\"$undefined\":true}";
        return true;
      // Other forms: canonical extended JSON.
      case Type::kCode:
        out += "{\"$code\":";
        AppendJSONString(out, v.get<bsondoc::Code>().code);
        out += '}';
        return true;
      case Type::kCodeWScope: {
        const auto& c = v.get<bsondoc::CodeWScope>();
        out += "{\"$code\":";
        AppendJSONString(out, c.code);
        out += ",\"$scope\":";
        if (!Doc(c.scope, 0, depth + 1, nullptr, {})) return false;
        out += '}';
        return true;
      }
      case Type::kSymbol:
        out += "{\"$symbol\":";
        AppendJSONString(out, v.get<bsondoc::Symbol>().symbol);
        out += '}';
        return true;
      case Type::kDBPointer: {
        const auto& p = v.get<bsondoc::DBPointer>();
        out += "{\"$ref\":";
        AppendJSONString(out, p.collection);
        out += ",\"$id\":{\"$oid\":\"" + p.id.Hex() + "\"}}";
        return true;
      }
      case Type::kDecimal128:
        out += "{\"$numberDecimal\":\"" + v.get<bsondoc::Decimal128>().String() + "\"}";
        return true;
    }
    return Fail("json: unsupported type");
  }
};

// Needs a name already in lower case. The substring search also catches longer names such as
// "ldapquerypassword", and "digestpassword" too, although that one holds a flag.
bool ContainsPassword(std::string_view lower_name) {
  return lower_name == "pwd" || lower_name.find("password") != std::string_view::npos;
}

// Which top-level arguments of a command are written as "xxx": the saslStart payload,
// and every field that carries a password or key.
bool MaskCredential(std::string_view cmd, std::string_view name) {
  // `cmd` must arrive lower-cased and without its leading "_"; both callers, IsCredentialArgument
  // and BsonStringer::String, prepare it that way. "key" is masked only for the two commands named
  // below, since elsewhere it can be an ordinary argument.
  if (cmd == "saslstart" || cmd == "saslcontinue" || cmd == "copydbsaslstart") {
    if (name == "payload") return true;
  }
  std::string lower = internal::Lower(name);
  if (ContainsPassword(lower)) return true;
  return (cmd == "authenticate" || cmd == "copydb") && lower == "key";
}

// A text in double quotes with every backslash doubled and every double quote escaped.
std::string QuoteArgument(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

bool IsCredentialArgument(std::string_view command, std::string_view name) {
  std::string cmd = internal::Lower(command);
  // Removes one underscore only, after lower-casing, so "_SaslStart" is judged as "saslstart".
  // String prepares its command name in the same way; change both together or the two will mask
  // differently.
  if (!cmd.empty() && cmd[0] == '_') cmd.erase(0, 1);
  return MaskCredential(cmd, name);
}

runtime::Result<std::string> MarshalSampleJSON(const Document& doc, size_t from,
                                               bool (*mask)(std::string_view, std::string_view),
                                               std::string_view cmd) {
  std::string out;
  JSONWriter w{out, {}};
  // On failure the partial text in `out` is dropped and only the writer's first error is returned.
  if (!w.Doc(doc, from, 0, mask, cmd)) return runtime::Error(w.error);
  return out;
}

std::string BsonStringer::String() const {
  // 1. The working document.
  const Document* work = &BsonD;
  Document decoded;
  // BsonBin is consulted only when BsonD is empty. The decoded document lives in a local, so
  // String can stay const and decodes again on each call.
  if (BsonD.empty() && !BsonBin.empty()) {
    auto r = bsondoc::Decode(BsonBin);
    if (!r.ok()) {
      log::Debugln("Unmarshal failed:", r.error().message());
      return {};
    }
    decoded = std::move(*r);
    work = &decoded;
  }
  // 2.
  if (work->empty()) return {};

  // 3. Prefix and argument.
  const Element& first = (*work)[0];
  // The first matching case decides: a given Collection wins, then a string as first value, then
  // the rename to Wrapped. So Wrapped has no effect when Collection is set or the first value is a
  // string.
  std::string prefix;
  std::string argument;
  std::string_view head = first.name;
  if (!Collection.empty()) {
    prefix = Collection + ".";
  } else if (const std::string* s = first.value.get_if<std::string>()) {
    std::string_view v = gofmt::TrimSpace(*s);
    if (!v.empty()) {
      if (first.name == "find") {
        prefix = std::string(v) + ".";
      } else if (work->size() == 1) {
        // The value is quoted only when it is the sole element: {drop: "c"} gives drop("c"), while
        // {count: "c", query: {}} gives count({"query":[]}) without the name.
        argument = QuoteArgument(v);
      }
    }
  } else if (!Wrapped.empty() && !Find && (first.name == "$query" || first.name == "query")) {
    head = Wrapped;
  }

  // 4. Head.
  std::string out = prefix;
  size_t from = 0;
  std::string cmd;  // the command's lower-cased name, for the credential masks
  Document tail;    // the arguments, when a collection extractor has to change them
  const Document* args = work;
  if (Find) {
    out += "find(";
    out += argument;
  } else {
    out += head;
    out += '(';
    out += argument;
    // The command's first element is already represented by the head, so the arguments start at
    // index 1. A filter has no such element and keeps `from` at 0.
    from = 1;
    std::string lower = internal::Lower(head);
    const MongoMethodDesc* desc = LookupMethod(lower);
    if (desc != nullptr && desc->CollExtractor != nullptr) {
      tail.reserve(work->size() - 1);
      // The extractor may remove elements, so it gets a copy of the arguments and BsonD stays as
      // it was. Its returned collection is ignored; only the removal matters here. The copy starts
      // at the first argument, which is why `from` goes back to 0.
      for (size_t i = 1; i < work->size(); ++i) tail.push_back((*work)[i]);
      desc->CollExtractor(tail);
      args = &tail;
      from = 0;
    }
    cmd = lower;
    // Done after LookupMethod, which is given the name with its underscore; only the mask rule
    // wants it removed.
    if (!cmd.empty() && cmd[0] == '_') cmd.erase(0, 1);
  }

  // 5. Arguments.
  if (from < args->size()) {
    auto json = MarshalSampleJSON(*args, from, Find ? nullptr : MaskCredential, cmd);
    if (!json.ok()) {
      log::Warnln("MarshalJSON failed:", json.error().message());
      return {};
    }
    std::string_view body = *json;
    if (body.size() >= 2 && body.front() == '[' && body.back() == ']') {
      // Drops the outer brackets so that the elements read as call arguments: [{"a":1},{"b":2}]
      // becomes {"a":1},{"b":2}.
      body = body.substr(1, body.size() - 2);
    }
    out += body;
  }
  // 6.
  out += ')';
  return out;
}

}  // namespace qx::parsebson
