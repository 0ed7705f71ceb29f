// Passwords for the monitoring user the agent creates: symbols drawn uniformly from a to z,
// A to Z, 0 to 9, "_" and "-" with the system's secure random source.
//
//   auto pw = password::Generate(16);
//   if (!pw.ok()) return pw.error();
//
// Stateless; any task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/runtime/result.h"

namespace qx::password {

// The 64 symbols, in the order a byte's low 6 bits index them.
inline constexpr std::string_view kAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

// `n` symbols; the error of the random source when it cannot give `n` bytes.
runtime::Result<std::string> Generate(size_t n);

}  // namespace qx::password
