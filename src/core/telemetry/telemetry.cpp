#include "core/telemetry/telemetry.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qx::telemetry {

const Specimen* Sample::Find(std::string_view name) const {
  if (!Points) return nullptr;
  auto it = Points->find(name);
  return it == Points->end() ? nullptr : &it->second;
}

void Sample::Set(Specimen s) {
  if (!Points) Points = std::make_shared<PointMap>();
  // One lookup, the key copied from the name only when it is new.
  Points->try_emplace(s.Name).first->second = std::move(s);
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  if (!Points) return out;
  out.reserve(Points->size());
  for (const auto& [key, p] : *Points) {
    out.push_back(Observation{Host, p.Name, p.Value, p.Type, Timestamp, 0});
  }
  return out;
}

namespace {

// For each byte, what a scrubber writes for it: itself, its lower-case form, or 0 for a byte
// that joins a run of others. No byte maps to '_' (it is always one of the others), so the
// loop below can tell a kept byte by a non-zero entry alone.
using ScrubTable = std::array<unsigned char, 256>;

constexpr ScrubTable MakeScrubTable(bool keep_dots) {
  ScrubTable t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<unsigned char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<unsigned char>(c - 'A' + 'a');
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<unsigned char>(c);
  t['?'] = '?';
  if (keep_dots) t['.'] = '.';
  return t;
}

constexpr ScrubTable kNameTable = MakeScrubTable(true);
constexpr ScrubTable kComponentTable = MakeScrubTable(false);

// Makes room for `n` more bytes at the end of `out` and returns where they start. The caller
// writes at most `n` bytes and then cuts `out` to what it wrote.
char* Grow(std::string& out, size_t n) {
  const size_t start = out.size();
  if (out.capacity() - start < n) out.reserve(std::max(start + n, 2 * out.capacity()));
  out.resize(start + n);
  return out.data() + start;
}

void Scrub(const ScrubTable& table, std::string& out, std::string_view s) {
  if (s.empty()) return;
  const size_t start = out.size();
  char* const begin = Grow(out, s.size());
  char* p = begin;
  // Whether a '_' may be written now: something was written and it was not a '_'.
  bool may_sep = false;
  for (unsigned char c : s) {
    const unsigned char m = table[c];
    // Branch-free: always store, advance only when the byte is kept or it starts a run.
    *p = static_cast<char>(m != 0 ? m : '_');
    p += (m != 0) | may_sep;
    may_sep = m != 0;
  }
  out.resize(start + static_cast<size_t>(p - begin));
}

}  // namespace

void ScrubMetricName(std::string& out, std::string_view s) { Scrub(kNameTable, out, s); }

void ScrubMetricNameComponent(std::string& out, std::string_view s) {
  Scrub(kComponentTable, out, s);
}

void DigestNumbers(std::string& out, std::string_view s) {
  if (s.empty()) return;
  const size_t start = out.size();
  char* const begin = Grow(out, s.size());
  char* p = begin;
  bool in_run = false;
  for (char c : s) {
    const bool digit = static_cast<unsigned char>(c - '0') < 10;
    *p = digit ? '?' : c;
    p += !(digit && in_run);
    in_run = digit;
  }
  out.resize(start + static_cast<size_t>(p - begin));
}

std::string ScrubMetricName(std::string_view s) {
  std::string out;
  ScrubMetricName(out, s);
  return out;
}

std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  ScrubMetricNameComponent(out, s);
  return out;
}

std::string DigestNumbers(std::string_view s) {
  std::string out;
  DigestNumbers(out, s);
  return out;
}

}  // namespace qx::telemetry
