/*
 * Builds a pprof profile by appending encoded messages to byte strings as samples arrive, rather
 * than keeping a tree of objects. AddSample turns frames into location ids and texts into string
 * table indexes, writing a location or function out when it is first met. Encoded joins these
 * pieces with the string table and leaves the builder unchanged. SymbolName stands apart and asks
 * the dynamic loader for the name behind an address.
 */
#include "agents/prof/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>

#include "core/gzip/gzip.h"

namespace qx::prof {
namespace {

// Protocol-buffer wire encoding of the few field kinds the profile format needs.
void Varint(std::string& out, uint64_t v) {
  // Seven bits go out at a time, lowest first, with the high bit set while more follow: 300
  // becomes the bytes AC 02.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
void Key(std::string& out, int field, int wire) {
  Varint(out, (static_cast<uint64_t>(field) << 3) | wire);
}
void UintField(std::string& out, int field, uint64_t v) {
  Key(out, field, 0);
  Varint(out, v);
}
void BytesField(std::string& out, int field, const std::string& bytes) {
  Key(out, field, 2);
  Varint(out, bytes.size());
  out += bytes;
}
std::string ValueType(int64_t type, int64_t unit) {
  std::string m;
  UintField(m, 1, static_cast<uint64_t>(type));
  UintField(m, 2, static_cast<uint64_t>(unit));
  return m;
}

}  // namespace

ProfileBuilder::ProfileBuilder(
    std::initializer_list<std::pair<const char*, const char*>> sample_types) {
  for (const auto& [t, u] : sample_types) sample_types_.emplace_back(Str(t), Str(u));
}

int64_t ProfileBuilder::Str(const std::string& s) {
  auto it = string_ids_.find(s);
  if (it != string_ids_.end()) return it->second;
  // The id is the position in strings_, so the two containers must grow together. Index 0 is
  // already taken by the empty string, as the format requires.
  const int64_t id = static_cast<int64_t>(strings_.size());
  strings_.push_back(s);
  string_ids_.emplace(s, id);
  return id;
}

uint64_t ProfileBuilder::Location(const Frame& f) {
  const auto key = std::make_pair(f.address, f.function);
  auto it = location_ids_.find(key);
  if (it != location_ids_.end()) return it->second;
  // Ids start at 1 because the format reserves 0 for no location; function ids below do the same.
  const uint64_t id = location_ids_.size() + 1;
  location_ids_.emplace(key, id);
  std::string loc;
  UintField(loc, 1, id);
  if (f.address) UintField(loc, 3, f.address);
  if (!f.function.empty()) {
    uint64_t fid;
    // Functions are shared by name, so many addresses inside one function give many locations but
    // a single function record.
    auto fit = function_ids_.find(f.function);
    if (fit == function_ids_.end()) {
      fid = function_ids_.size() + 1;
      function_ids_.emplace(f.function, fid);
      std::string fn;
      UintField(fn, 1, fid);
      UintField(fn, 2, static_cast<uint64_t>(Str(f.function)));
      UintField(fn, 3, static_cast<uint64_t>(Str(f.function)));
      BytesField(functions_, 5, fn);
    } else {
      fid = fit->second;
    }
    std::string line;
    UintField(line, 1, fid);
    BytesField(loc, 4, line);
  }
  BytesField(locations_, 4, loc);
  return id;
}

void ProfileBuilder::AddSample(const std::vector<Frame>& stack, const std::vector<int64_t>& values,
                               const std::vector<std::pair<std::string, std::string>>& labels) {
  std::string ids, vals;
  for (const auto& f : stack) Varint(ids, Location(f));
  // A negative value is encoded as its 64-bit two's complement and takes ten bytes.
  for (int64_t v : values) Varint(vals, static_cast<uint64_t>(v));
  std::string s;
  BytesField(s, 1, ids);
  BytesField(s, 2, vals);
  for (const auto& [k, v] : labels) {
    std::string label;
    UintField(label, 1, static_cast<uint64_t>(Str(k)));
    UintField(label, 2, static_cast<uint64_t>(Str(v)));
    BytesField(s, 3, label);
  }
  BytesField(samples_, 2, s);
}

void ProfileBuilder::SetPeriod(const std::string& type, const std::string& unit, int64_t period) {
  period_type_ = Str(type);
  period_unit_ = Str(unit);
  period_ = period;
}

void ProfileBuilder::SetTime(int64_t time_nanos, int64_t duration_nanos) {
  time_nanos_ = time_nanos;
  duration_nanos_ = duration_nanos;
}

std::string ProfileBuilder::Encoded() const {
  std::string out;
  for (const auto& [t, u] : sample_types_) BytesField(out, 1, ValueType(t, u));
  out += samples_;
  out += locations_;
  out += functions_;
  for (const auto& s : strings_) BytesField(out, 6, s);
  // A zero is left out, since readers take an absent number as 0.
  if (time_nanos_) UintField(out, 9, static_cast<uint64_t>(time_nanos_));
  if (duration_nanos_) UintField(out, 10, static_cast<uint64_t>(duration_nanos_));
  if (period_type_ || period_unit_) BytesField(out, 11, ValueType(period_type_, period_unit_));
  if (period_) UintField(out, 12, static_cast<uint64_t>(period_));
  return out;
}

std::string ProfileBuilder::Gzipped() const {
  return gzip::Compress(Encoded()).value_or(std::string());  // fails only without memory
}

std::string SymbolName(uint64_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) return {};
  int status = 0;
  char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // Names that do not demangle, such as those of C functions, are used as they are. The text is
  // copied before its buffer is freed.
  std::string name = status == 0 && dem ? dem : info.dli_sname;
  std::free(dem);
  return name;
}

}  // namespace qx::prof
