/*
 * Checks that Set returns the value it replaced, also when the flag does not change.
 */
#include "agents/common/atomicbool/atomicbool.h"

#include <gtest/gtest.h>

namespace qx::common {
namespace {

TEST(AtomicBoolTest, SetReturnsPrevious) {
  AtomicBool b;
  EXPECT_FALSE(b.Get());
  EXPECT_FALSE(b.Set(true));
  EXPECT_TRUE(b.Set(true));
  EXPECT_TRUE(b.Get());
  EXPECT_TRUE(b.Set(false));
}

}  // namespace
}  // namespace qx::common
