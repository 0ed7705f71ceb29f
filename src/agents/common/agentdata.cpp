/*
 * Decodes a connection-info record, whose Value holds five newline-separated fields, into a tuple;
 * a wrong type, field count or number gives empty strings and zeros, which makes
 * IsConninfoImportant false.
 */
#include "agents/common/agentdata.h"

#include <charconv>
#include <string_view>

namespace qx::common {
namespace {

// Keeps empty pieces, so "a\n\nb" split at newlines gives three; the views point into the text
// behind `s`, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? i : i - start));
    if (i == std::string_view::npos) return out;
    start = i + 1;
  }
}

template <class T>
bool ParseWhole(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::tuple<std::string, std::string, std::string, std::string, uint64_t, uint32_t>
MetricAgentData::DecodeConninfo() const {
  if (Type != kConnInfo) return {};
  auto f = Split(Value, '\n');
  if (f.size() != 5 || f[0].empty()) return {};
  std::string_view last = f[4];
  // from_chars takes no leading '+', so one is dropped: "+5" gives 5, while "++5" fails and
  // empties the whole result.
  if (!last.empty() && last.front() == '+') last.remove_prefix(1);
  int64_t n = 0;
  uint64_t id = 0;
  if (!ParseWhole(last, &n) || n < 0 || !ParseWhole(f[3], &id)) return {};
  return {std::string(f[0]), Name, std::string(f[1]),
          std::string(f[2]), id,   static_cast<uint32_t>(n)};
}

std::string MetricAgentData::DecodeConninfoHost() const { return Type == kConnInfo ? Name : ""; }

bool MetricAgentData::IsConninfoImportant() const { return std::get<5>(DecodeConninfo()) != 0; }

}  // namespace qx::common
