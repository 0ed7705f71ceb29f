/*
 * Sets and unsets the real environment variable to check that unset and empty both mean
 * unsupervised, leaving it unset at the end.
 */
#include "agents/options/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qx::options {
namespace {

TEST(SupervisorTest, NonEmptyValueMeansSupervised) {
  unsetenv("__QX_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__QX_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  setenv("__QX_SUPERVISOR", "1", 1);
  EXPECT_TRUE(IsSupervisorChild()) << "read on every call";
  unsetenv("__QX_SUPERVISOR");
}

}  // namespace
}  // namespace qx::options
