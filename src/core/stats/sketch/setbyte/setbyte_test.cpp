/*
 * Checks that a byte-string sketch stores its keys under their CRC-64, and that it passes on the
 * set sketch's refusal of a size.
 */
#include "core/stats/sketch/setbyte/setbyte.h"

#include <gtest/gtest.h>

#include "core/crc64/crc64.h"

namespace qx::setbyte {
namespace {

TEST(SetByteSketch, KeysAreTheCrcOfTheBytes) {
  auto s = NewSketch(120);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Update("db=orders"), set::kNeverSeen);
  EXPECT_EQ(s->Update("db=orders"), set::kDefinitelySeen);
  // Update returns only an answer, so the key is checked by looking up the separately computed CRC
  // in the inner set.
  EXPECT_EQ(s->set().Lookup(crc64::Checksum("db=orders")), set::kDefinitelySeen);
  EXPECT_EQ(s->set().Lookup(crc64::Checksum("db=users")), set::kNeverSeen);
  EXPECT_EQ(s->Update(""), set::kNeverSeen);  // CRC 0: the fixed fingerprint
  EXPECT_EQ(s->Update(""), set::kDefinitelySeen);
}

TEST(SetByteSketch, RefusedSize) {
  auto s = NewSketch(2000000);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace qx::setbyte
