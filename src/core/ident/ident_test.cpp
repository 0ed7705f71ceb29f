#include "core/ident/ident.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::ident {
namespace {

TEST(IdentTest, FirstEightBytesOfMD5BigEndian) {
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204ull);
  EXPECT_EQ(IDFromString("abc"), 0x900150983cd24fb0ull);
  EXPECT_EQ(EmptyTextID(), 0xd41d8cd98f00b204ull);
  EXPECT_EQ(MalformedQueryID(), IDFromString("malformed query"));
}

// A thread's context serves every text in turn: each starts afresh, short or of many blocks.
TEST(IdentTest, TextsInTurnOnOneThread) {
  const std::string long_text(1000, 'a');
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(IDFromString("The quick brown fox jumps over the lazy dog"), 0x9e107d9d372bb682ull);
    EXPECT_EQ(IDFromString(long_text), 0xcabe45dcc9ae5b66ull);
    EXPECT_EQ(IDFromString("abc"), 0x900150983cd24fb0ull);
  }
}

}  // namespace
}  // namespace qx::ident
