/*
 * Checks the table-driven checksum against fixed values and against a bitwise loop, for whole
 * inputs and for inputs fed in two parts.
 */
#include "core/crc64/crc64.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::crc64 {
namespace {

// A bit-at-a-time reference, straight from the definition.
uint64_t Reference(std::string_view s) {
  uint64_t c = ~0ull;
  for (unsigned char b : s) {
    c ^= b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kECMA : c >> 1;
  }
  return ~c;
}

TEST(Crc64, CheckValues) {
  EXPECT_EQ(Checksum("123456789"), 0x995DC9BBDF1939FAull);  // the CRC-64/XZ check value
  EXPECT_EQ(Checksum(""), 0u);
  EXPECT_EQ(Checksum(std::string(1, '\0')), 0x1FADA17364673F59ull);
}

TEST(Crc64, EveryLengthAndSplitMatchesTheReference) {
  std::string s;
  // 37 is odd, so the 70 bytes all differ: 11, 48, 85, 122, 159 and so on.
  for (int i = 0; i < 70; ++i) s += static_cast<char>((i * 37 + 11) & 0xff);
  for (size_t len = 0; len <= s.size(); ++len) {
    const std::string_view v(s.data(), len);
    ASSERT_EQ(Checksum(v), Reference(v)) << len;
    // Steps of 7 shift the cut against the eight-byte step; cut 0 gives an empty first part.
    for (size_t cut = 0; cut <= len; cut += 7) {
      ASSERT_EQ(Update(Update(0, v.substr(0, cut)), v.substr(cut)), Reference(v))
          << len << " " << cut;
    }
  }
}

}  // namespace
}  // namespace qx::crc64
