// A small writer of the pprof profile format (gzip-compressed protocol buffers): sample
// types, samples with stacks and labels, locations by address or by function name.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qx::prof {

struct Frame {
  uint64_t address = 0;  // 0 when only the function is known
  std::string function;  // may be empty
};

class ProfileBuilder {
 public:
  // The kinds of value every sample carries, e.g. {{"samples","count"},{"cpu","nanoseconds"}}.
  explicit ProfileBuilder(std::initializer_list<std::pair<const char*, const char*>> sample_types);

  // A stack, innermost frame first, with one value per sample type.
  void AddSample(const std::vector<Frame>& stack, const std::vector<int64_t>& values,
                 const std::vector<std::pair<std::string, std::string>>& labels = {});
  void SetPeriod(const std::string& type, const std::string& unit, int64_t period);
  void SetTime(int64_t time_nanos, int64_t duration_nanos);

  // The encoded profile, gzip-compressed.
  std::string Gzipped() const;
  // The encoded profile, uncompressed (tests).
  std::string Encoded() const;

 private:
  int64_t Str(const std::string& s);
  uint64_t Location(const Frame& f);

  std::vector<std::string> strings_{""};
  std::map<std::string, int64_t> string_ids_{{"", 0}};
  std::vector<std::pair<int64_t, int64_t>> sample_types_;
  std::map<std::pair<uint64_t, std::string>, uint64_t> location_ids_;
  std::map<std::string, uint64_t> function_ids_;
  std::string samples_, locations_, functions_;
  int64_t period_type_ = 0, period_unit_ = 0, period_ = 0;
  int64_t time_nanos_ = 0, duration_nanos_ = 0;
};

// The function name of a code address, demangled; empty when unknown.
std::string SymbolName(uint64_t address);

}  // namespace qx::prof
