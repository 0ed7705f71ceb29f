/*
 * Unpacks the newline-separated value of a connection-information record. The other two readers
 * build on the same type check, and a malformed value decodes to empty fields, so it counts as not
 * important.
 */
#include "agents/common/link/agentdata.h"

#include <charconv>
#include <string_view>

#include "core/gofmt/gofmt.h"

namespace qx::common {
namespace {

template <class T>
bool ParseWhole(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  // Trailing characters fail the parse: for "12x" from_chars stops at the x, before the end.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::tuple<std::string, std::string, std::string, std::string, uint64_t, uint32_t>
MetricAgentData::DecodeConninfo() const {
  if (Type != kConnInfo) return {};
  auto f = gofmt::Split(Value, '\n');
  if (f.size() != 5 || f[0].empty()) return {};
  std::string_view last = f[4];
  // from_chars takes a minus sign but no plus, so "+5" is accepted only by dropping the plus
  // first.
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
