// CRC-64 with the ECMA-182 polynomial in reflected form (0xC96C5795D7870F42), initial value and
// final inversion all ones: the parameters known as CRC-64/XZ. The hash sketches key byte
// strings with it.
//
//   uint64_t key = crc64::Checksum("reqid=42");
//   uint64_t c = crc64::Update(0, "abc"); c = crc64::Update(c, "def");  // == Checksum("abcdef")
#pragma once

#include <cstdint>
#include <string_view>

namespace qx::crc64 {

inline constexpr uint64_t kECMA = 0xC96C5795D7870F42ull;

// Continues the checksum `crc` (0 to start) over `bytes`.
uint64_t Update(uint64_t crc, std::string_view bytes);

inline uint64_t Checksum(std::string_view bytes) { return Update(0, bytes); }

}  // namespace qx::crc64
