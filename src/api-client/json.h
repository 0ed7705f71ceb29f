// JSON as the cloud service reads and writes it: a writer with the common encoding rules
// (sorted map keys, Base64 byte strings, <, > and & escaped, shortest float texts), a
// validating compactor for JSON that is already encoded, and the extent of the first value
// of a reply. Light on purpose: no JSON library in this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gofmt/gofmt.h"
#include "core/runtime/result.h"

namespace qx::apiclient {

// A JSON value kept in its encoded form. Empty means absent.
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  // A JSON string holding `s`.
  static RawJson Text(std::string_view s);
  // `json` after validation and compaction.
  static runtime::Result<RawJson> Parse(std::string_view json);
  friend bool operator==(const RawJson& a, const RawJson& b) { return a.text == b.text; }
};

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  // Base64 (standard alphabet, padded) in a JSON string.
  void Bytes(std::string_view b);
  void Uint(uint64_t v);
  void Int(int64_t v);
  // NaN and infinities cannot be written: the writer then fails.
  void Float(double v);
  void Bool(bool v);
  void Null();
  // Inserts encoded JSON after validating and compacting it; an empty text writes null.
  void Raw(std::string_view json);
  // A decimal text ("digest", "id" of the records).
  void UintText(uint64_t v);

  // The text, or the first failure.
  runtime::Result<std::string> Finish() &&;
  const std::string& text() const { return out_; }

 private:
  void BeforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
  std::optional<runtime::Error> error_;
};

// Appends `s` as a JSON string literal.
inline void AppendJsonString(std::string& out, std::string_view s) {
  gofmt::AppendJSONString(out, s);
}
inline std::string Base64(std::string_view b) { return gofmt::Base64(b); }
runtime::Result<std::string> Base64Decode(std::string_view s);

// Validates one JSON value (surrounding white space allowed) and writes it without white
// space, with <, >, & and U+2028/U+2029 escaped inside strings.
runtime::Result<std::string> CompactJson(std::string_view in);

// Finds the first value in `in`: its [begin, end) offsets. Errors: "EOF" when there is
// nothing but white space, "unexpected EOF" when the value is cut off, the syntax error
// ("invalid character 'x' looking for beginning of value") otherwise.
runtime::Result<std::pair<size_t, size_t>> ScanFirstValue(std::string_view in);

}  // namespace qx::apiclient
