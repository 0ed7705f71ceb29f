// Three-part version numbers ("3.6.10"), compared part by part.
//
//   auto v = version::NewGeneric("4.0.3-rc1");  // 4.0.3
//   if (v.ok() && v->LessThan(version::Must("3.0.0"))) ...
//
// Each part is a decimal number from 0 to 9999, kept in normal form: "03.06.1" reads as 3.6.1.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/runtime/result.h"

namespace qx::version {

class Version {
 public:
  // The empty text; it compares as 0.0.0.
  Version() = default;

  // Replaces the value by New(text); on error the value is unchanged.
  runtime::Status Set(std::string_view text);
  // "major.minor.patch".
  const std::string& String() const { return text_; }
  // The three parts with leading zeros to `width` digits (4 when below 1), joined by ".".
  std::string Padded(int width = 4) const;

  bool LessThan(const Version& other) const;
  bool GreaterThan(const Version& other) const;
  bool EqualTo(const Version& other) const;

 private:
  friend runtime::Result<Version> New(std::string_view text);
  friend runtime::Result<Version> NewGeneric(std::string_view text);
  friend int Compare(const Version& a, const Version& b);

  explicit Version(const std::array<uint16_t, 3>& parts);

  std::array<uint16_t, 3> parts_{};
  std::string text_;
};

// Strict: exactly three parts separated by ".", each 0 to 9999 with an optional sign.
runtime::Result<Version> New(std::string_view text);
// Lenient: the text up to its first byte that is neither a digit nor "."; its first three
// parts (missing ones are 0, more are ignored) must be 0 to 9999. "4.0.3-rc1" gives 4.0.3.
runtime::Result<Version> NewGeneric(std::string_view text);
// New for fixed thresholds: an error is a bug (runtime::Panic).
Version Must(std::string_view text);

// -1, 0 or 1 by major, then minor, then patch.
int Compare(const Version& a, const Version& b);

}  // namespace qx::version
