/*
 * Pins the lower-cased system text for two error numbers, since other error messages embed it.
 */
#include "core/runtime/fileopen.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qx::runtime {
namespace {

TEST(ErrnoString, TheSystemsTextWithALowerCaseFirstLetter) {
  EXPECT_EQ(ErrnoString(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoString(ENOENT), "no such file or directory");
}

}  // namespace
}  // namespace qx::runtime
