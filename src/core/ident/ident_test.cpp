#include "core/ident/ident.h"

#include <gtest/gtest.h>

namespace qx::ident {
namespace {

TEST(IdentTest, FirstEightBytesOfMD5BigEndian) {
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204ull);
  EXPECT_EQ(IDFromString("abc"), 0x900150983cd24fb0ull);
  EXPECT_EQ(EmptyTextID(), 0xd41d8cd98f00b204ull);
  EXPECT_EQ(MalformedQueryID(), IDFromString("malformed query"));
}

}  // namespace
}  // namespace qx::ident
