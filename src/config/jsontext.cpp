#include "config/jsontext.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "config/config.h"
#include "core/gofmt/gofmt.h"
#include "core/jsonerr/jsonerr.h"

namespace qx::config {
namespace {

using json = nlohmann::json;

std::string FloatText(double d) {
  // An integral number is written as an integer, so that integer options take it.
  if (std::trunc(d) == d && d > -9223372036854775808.0 && d < 9223372036854775808.0) {
    return std::to_string(static_cast<int64_t>(d));
  }
  if (std::trunc(d) == d && d >= 0 && d < 18446744073709551616.0) {
    return std::to_string(static_cast<uint64_t>(d));
  }
  return gofmt::FormatFloat(d, 'g', -1, 64);
}

// Builds the texts of the kept members from the parser's events, one open container per
// frame; the values of members that are not kept only move the depth. A kept text that grows
// past kMaxValueBytes ends the parse at once, so that it is never held whole.
class MemberCollector {
 public:
  explicit MemberCollector(const std::function<bool(std::string_view)>& keep) : keep_(keep) {}

  bool null() { return Scalar("<nil>"); }
  bool boolean(bool v) { return Scalar(v ? "true" : "false"); }
  bool number_integer(json::number_integer_t v) { return Scalar(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Scalar(std::to_string(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return Scalar(FloatText(v)); }
  bool string(json::string_t& v) { return Scalar(std::move(v)); }
  bool binary(json::binary_t&) { return Scalar("<nil>"); }  // not produced by text JSON

  bool start_object(std::size_t) { return Open(true); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(json::string_t& k) {
    if (depth_ == 1 && top_is_object_) {
      name_ = std::move(k);
      keeping_ = keep_(name_);
    } else if (keeping_ && !frames_.empty()) {
      frames_.back().key = std::move(k);
    }
    return true;
  }

  // The parser's message quotes the text it read, which may be the token.
  bool parse_error(std::size_t offset, const std::string& last_read,
                   const nlohmann::detail::exception& e) {
    error_ = jsonerr::Describe(e.what(), last_read, offset);
    return false;
  }

  runtime::Result<std::vector<JSONMember>> Result() && {
    if (too_long_) return TooLongError();
    if (!error_.empty()) return runtime::Error(error_);
    if (too_deep_) return runtime::Error("JSON nested too deeply");
    if (!top_is_object_) return runtime::Error("not a JSON object");
    return std::move(members_);
  }

  // The parse of the text before a token too long to read has ended there.
  runtime::Error CutShort(size_t offset) && {
    if (keeping_ || too_long_) return TooLongError();
    return runtime::Error(
        fmt::format("JSON token longer than {} bytes at offset {}", kMaxTokenBytes, offset));
  }

 private:
  struct Frame {
    bool object;
    std::string text;                        // an array's items so far
    std::map<std::string, std::string> map;  // an object's members, sorted, the last one wins
    std::string key;                         // an object's member being read
    bool any = false;                        // an array has an item, even an empty one
    size_t size = 0;                         // the length of its text once closed, so far
  };

  bool Open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    if (++depth_ > kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    if (keeping_) frames_.push_back(Frame{object, {}, {}, {}, false});
    return true;
  }

  bool Close() {
    --depth_;
    if (!keeping_ || frames_.empty()) return true;
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    std::string text;
    if (f.object) {
      text = "map[";
      bool first = true;
      for (auto& [k, v] : f.map) {
        if (!first) text += ' ';
        first = false;
        text += k;
        text += ':';
        text += v;
      }
      text += ']';
    } else {
      text = "[" + f.text + "]";
    }
    return Scalar(std::move(text));
  }

  bool Scalar(std::string text) {
    if (!keeping_) return true;
    if (text.size() > kMaxValueBytes) return TooLong();
    if (frames_.empty()) {  // the member's whole value
      if (auto it = index_.find(name_); it != index_.end()) {
        members_[it->second].second = std::move(text);
      } else {
        index_.emplace(name_, members_.size());
        members_.emplace_back(name_, std::move(text));
      }
      keeping_ = false;
      return true;
    }
    Frame& f = frames_.back();
    if (f.object) {
      // "map[" + "k:v" joined by blanks + "]"; a repeated key replaces its value.
      auto [it, added] = f.map.try_emplace(f.key);
      f.size =
          added ? f.size + (f.size == 0 ? 5 : 1) + f.key.size() + 1 : f.size - it->second.size();
      f.size += text.size();
      it->second = std::move(text);
    } else {
      if (f.any) f.text += ' ';
      f.text += text;
      f.any = true;
      f.size = f.text.size() + 2;
    }
    // The member's text holds this frame's whole.
    if (f.size > kMaxValueBytes) return TooLong();
    return true;
  }

  bool TooLong() {
    too_long_ = true;
    return false;
  }

  runtime::Error TooLongError() const {
    return runtime::Error(
        fmt::format("invalid value for option {}: longer than {} bytes", name_, kMaxValueBytes));
  }

  const std::function<bool(std::string_view)>& keep_;
  int depth_ = 0;
  bool top_is_object_ = false;
  bool too_deep_ = false;
  bool too_long_ = false;  // the value of name_ is too long
  std::string error_;
  std::string name_;      // the top-level member being read
  bool keeping_ = false;  // whether its value is being built
  std::vector<Frame> frames_;
  std::vector<JSONMember> members_;
  std::unordered_map<std::string, size_t> index_;
};

bool IsDelimiter(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '{' || c == '}' || c == '[' ||
         c == ']' || c == ',' || c == ':' || c == '"';
}

// Where the first token longer than kMaxTokenBytes begins, if any: a text counted between
// its quotes, anything else as its run of bytes up to a delimiter.
size_t FindOverlongToken(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    if (s[i] == '"') {
      ++i;
      for (;;) {
        i = s.find_first_of("\"\\", i);
        if (i == std::string_view::npos || s[i] == '"') break;
        i += 2;  // an escape
      }
      i = std::min(i, s.size());
      if (i - start - 1 > kMaxTokenBytes) return start;
      ++i;
    } else if (IsDelimiter(s[i])) {
      ++i;
    } else {
      while (i < s.size() && !IsDelimiter(s[i])) ++i;
      if (i - start > kMaxTokenBytes) return start;
    }
  }
  return std::string_view::npos;
}

}  // namespace

runtime::Result<std::vector<JSONMember>> ParseJSONMembers(
    std::string_view content, const std::function<bool(std::string_view)>& keep) {
  MemberCollector c(keep);
  // The parser holds a token twice over while it reads it; one too long to be any value is
  // not read: the parse ends where it begins.
  const size_t cut = FindOverlongToken(content);
  const std::string_view read = content.substr(0, cut);
  json::sax_parse(read.begin(), read.end(), &c);
  if (cut != std::string_view::npos) return std::move(c).CutShort(cut);
  return std::move(c).Result();
}

}  // namespace qx::config
