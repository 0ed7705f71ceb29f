/*
 * Pins the text the name digester produces and the lengths its hex-run scanner reports. A table
 * fixes the common name shapes, and smaller tests add repeated separators, the rule that a digest
 * is never longer than its input, and the append form on a buffer that already holds text. The
 * last test takes the scanner by itself, whose results explain many of the table's rows.
 */
#include "agents/proto/mongo/mongodigest/mongodigest.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qx::mongodigest {
namespace {

// The name digester's edge cases.
TEST(DigestStringTest, PartTable) {
  // Each row is an input and its expected digest. Whether hex letters collapse depends on what
  // follows the run: the _ after face turns db.face_book into db.?_book, while the z in
  // X.DEADBEEFz keeps that whole part as lower-cased text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Orders", "orders"},
      {"db.users", "db.users"},
      {"_id", "_id"},
      {"x._id", "x._id"},
      {"$gt", "$gt"},
      {"$eq", "$eq"},
      {"coll_123", "coll_?"},
      {"coll_2023_01", "coll_?_?"},
      {"a.0.b", "a.?.?"},
      {"x.1e.y", "x.?.y"},
      {"X.DEADBEEFz", "x.deadbeefz"},
      {"db.cafe", "db.?"},
      {"db.face_book", "db.?_book"},
      {"$add", "$?"},
      {"$abs", "$abs"},
      {"users2", "users?"},
      {"a1b2", "a?"},
      {"2fa", "?"},
      {"_123", "_?"},
      {"-5", "-?"},
      {"coll_12g", "coll_?"},
      {"my collection", "my?"},
      {"coll.A1", "coll.?"},
      {"caf\xc3\xa9", "caf?"},
      {"", ""},
      {"orders_2023_07", "orders_?_?"},
      {"orders_2023_08", "orders_?_?"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(DigestString(in), want) << "input " << in;
  }
}

TEST(DigestStringTest, MoreShapes) {
  EXPECT_EQ(DigestString("__x"), "__x") << "only the very first _ is exempt";
  EXPECT_EQ(DigestString("a__1"), "a__?");
  EXPECT_EQ(DigestString("$"), "$");
  EXPECT_EQ(DigestString("a..b"), "a..?");
  EXPECT_EQ(DigestString("a.1.2.3"), "a.?.?.?");
  EXPECT_EQ(DigestString("a.1x"), "a.?") << "1x is no hex run; the digit then ends the name";
  EXPECT_EQ(DigestString("a.12 b"), "a.?") << "the ? is not doubled";
  EXPECT_EQ(DigestString("??"), "?");
  EXPECT_EQ(DigestString(" x"), "?");
  EXPECT_EQ(DigestString("uuid-5f1c2e7a-0b1d-4c3e-8f9a-0123456789ab"), "uuid-?-?-?-?-?");
  EXPECT_EQ(DigestString("a.b1"), "a.?") << "b1 is a hex run";
  EXPECT_EQ(DigestString("a.bz"), "a.bz");
}

TEST(DigestStringTest, NeverLongerThanInput) {
  for (std::string s : {"a", "1", "a.1", "_", "$1", "A-B-C", "x y z", "\xff\xfe"}) {
    EXPECT_LE(DigestString(s).size(), s.size()) << s;
  }
}

TEST(DigestStringTest, AppendLooksOnlyAtItsOwnOutput) {
  std::string out = "pre?";
  AppendDigestString(out, "1");
  EXPECT_EQ(out, "pre??") << "a ? already in the buffer does not count";
  out = "x.";
  AppendDigestString(out, "_1");
  EXPECT_EQ(out, "x._?") << "the first byte written by this call is the exempt one";
}

TEST(SkipHexTest, Runs) {
  EXPECT_EQ(skipHex(""), 0u);
  EXPECT_EQ(skipHex("xyz"), 0u);
  EXPECT_EQ(skipHex("123"), 3u);
  // A run counts only when no ASCII letter follows it: 12g gives 0, whereas 12.x gives 2 because a
  // dot may end the run.
  EXPECT_EQ(skipHex("12g"), 0u);
  EXPECT_EQ(skipHex("12G"), 0u);
  EXPECT_EQ(skipHex("12.x"), 2u);
  EXPECT_EQ(skipHex("cafe"), 4u);
  EXPECT_EQ(skipHex("DEADbeef_"), 8u);
  EXPECT_EQ(skipHex("ab\xc3"), 2u) << "a non-ASCII byte is no letter";
}

}  // namespace
}  // namespace qx::mongodigest
