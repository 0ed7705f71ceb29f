/*
 * Turns text into three numbers of at most 9999 and compares them as numbers. The strict and the
 * lenient parser both cut the text at its dots and hand each piece to the same part parser; a
 * refused piece fails the whole text. The text form is built from the numbers, so signs and
 * leading zeros of the input do not survive. Set and Must go through the strict parser.
 */
#include "core/version/version.h"

#include <fmt/format.h>

#include <optional>

#include "core/runtime/task.h"

namespace qx::version {
namespace {

constexpr uint32_t kMaxPart = 9999;

runtime::Error Invalid(std::string_view text) {
  return runtime::Error(fmt::format("invalid version string '{}'", text));
}

// A decimal number with an optional leading sign ('+' or '-'), within 0..9999. Any number of
// leading zeros is fine; "-0" is 0.
std::optional<uint16_t> ParsePart(std::string_view p) {
  bool negative = false;
  if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
    negative = p[0] == '-';
    p.remove_prefix(1);
  }
  // Refuses an empty piece, as in "3..0", and a sign without digits.
  if (p.empty()) return std::nullopt;
  uint32_t n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Checked after every digit, so n is at most 9999 before the next step and 99999 after it: no
    // length of input overflows.
    if (n > kMaxPart) return std::nullopt;
  }
  if (negative && n != 0) return std::nullopt;
  return static_cast<uint16_t>(n);
}

}  // namespace

Version::Version(const std::array<uint16_t, 3>& parts)
    : parts_(parts), text_(fmt::format("{}.{}.{}", parts[0], parts[1], parts[2])) {}

runtime::Result<Version> New(std::string_view text) {
  std::array<uint16_t, 3> parts{};
  std::string_view rest = text;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t dot = rest.find('.');
    const bool last = i + 1 == parts.size();
    // Exactly three parts: dots after the first two only.
    if (last != (dot == std::string_view::npos)) return Invalid(text);
    // Without a dot, `dot` is npos and substr takes all that is left.
    const auto n = ParsePart(rest.substr(0, dot));
    if (!n) return Invalid(text);
    parts[i] = *n;
    if (!last) rest.remove_prefix(dot + 1);
  }
  return Version(parts);
}

runtime::Result<Version> NewGeneric(std::string_view text) {
  // Signs are cut as well: "+4.0.0" keeps the empty text, which fails at the first part.
  const size_t cut = text.find_first_not_of("0123456789.");
  const std::string_view kept = text.substr(0, cut);
  std::array<uint16_t, 3> parts{};
  std::string_view rest = kept;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t dot = rest.find('.');
    const auto n = ParsePart(rest.substr(0, dot));
    if (!n) return Invalid(kept);
    parts[i] = *n;
    // "3.6" stops here and its third part stays 0; "4." goes on and fails on the empty piece after
    // the dot.
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return Version(parts);
}

Version Must(std::string_view text) {
  auto v = New(text);
  if (!v.ok()) runtime::Panic(v.error().message());
  return std::move(v).value();
}

runtime::Status Version::Set(std::string_view text) {
  auto v = New(text);
  // Returning before the assignment keeps the old value.
  if (!v.ok()) return v.error();
  *this = std::move(v).value();
  return runtime::OkStatus();
}

std::string Version::Padded(int width) const {
  const int n = width >= 1 ? width : 4;
  return fmt::format("{:0{}}.{:0{}}.{:0{}}", parts_[0], n, parts_[1], n, parts_[2], n);
}

// Equal to comparing Padded() texts: every part has at most four digits.
int Compare(const Version& a, const Version& b) {
  for (size_t i = 0; i < a.parts_.size(); ++i) {
    // The first part that differs decides: 3.1.0 is above 3.0.9999.
    if (a.parts_[i] != b.parts_[i]) return a.parts_[i] < b.parts_[i] ? -1 : 1;
  }
  return 0;
}

bool Version::LessThan(const Version& other) const { return Compare(*this, other) < 0; }
bool Version::GreaterThan(const Version& other) const { return Compare(*this, other) > 0; }
bool Version::EqualTo(const Version& other) const { return Compare(*this, other) == 0; }

}  // namespace qx::version
