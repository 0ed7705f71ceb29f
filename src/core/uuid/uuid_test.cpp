/*
 * Checks that Rand gives two lower-case hexadecimal digits per byte and that two default results
 * differ.
 */
#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

namespace qx::uuid {
namespace {

TEST(UuidTest, ThirtyTwoLowerHexDigitsAndDistinct) {
  std::string a = Rand(), b = Rand();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(Rand(4).size(), 8u);
}

}  // namespace
}  // namespace qx::uuid
