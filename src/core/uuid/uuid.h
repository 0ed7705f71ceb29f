// Random identifiers: the uuid of events.
#pragma once

#include <cstddef>
#include <string>

namespace qx::uuid {

// `bytes` bytes from the system's secure random source as lower-case hexadecimal (32 digits
// for the default 16 bytes).
std::string Rand(size_t bytes = 16);

}  // namespace qx::uuid
