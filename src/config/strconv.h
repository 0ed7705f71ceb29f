// The value syntax of the option registry: booleans, integers, floats and durations written
// as Go writes them.
//
//   int64_t n;
//   if (config::ParseInt("0x1_f", 64, &n) == config::NumStatus::kOk) ...   // 31
//   auto d = config::ParseDuration("1h30m");                                // 5400 s
//
// Integers take a sign (signed kinds only), the prefixes "0x", "0o", "0b", a leading "0" for
// octal and "_" between digits. Floats take decimal, exponent and hexadecimal forms, "inf",
// "infinity" and "nan" in any case. Durations are one or more decimal numbers, each with a
// unit (ns, us, µs, ms, s, m, h), with an optional sign; "0" needs no unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/runtime/result.h"

namespace qx::config {

enum class NumStatus { kOk, kSyntax, kRange };

// 1, t, T, TRUE, true, True and 0, f, F, FALSE, false, False.
std::optional<bool> ParseBool(std::string_view s);

// `bits` is the width of the destination (8 to 64). On kRange `*out` is the nearest limit; on
// kSyntax it is 0.
NumStatus ParseInt(std::string_view s, int bits, int64_t* out);
NumStatus ParseUint(std::string_view s, int bits, uint64_t* out);

// On kRange `*out` is the infinity of the value's sign.
NumStatus ParseFloat(std::string_view s, double* out);

// Errors are the texts "time: invalid duration \"x\"", "time: missing unit in duration \"1\""
// and "time: unknown unit \"u\" in duration \"1u\"".
runtime::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace qx::config
