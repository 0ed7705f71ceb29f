/*
 * Runs the scanners on short literal texts and compares lengths, positions and rewritten bytes
 * with hand-counted results. Pure scanners use plain table tests, while the comment scanner needs
 * the fixture that resets the process-wide settings, since its tag filter reads them. Scanners
 * that edit in place get a mutable copy of each input, so the case tables stay const and can still
 * be printed when a check fails. GetVerb works on finished digests, so its inputs already contain
 * "?" where literals stood.
 */
#include "core/digest/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/test_util.h"

namespace qx::digest {
namespace {

using testing::DigestTest;

TEST(SkipStringliteral, Lengths) {
  struct Case {
    std::string text;
    char quote, alt;
    bool doubled;
    size_t want;
  };
  // Adjacent literals count as one only when the next one opens with `quote` or `alt`: 'a' "b" is
  // 7 bytes with alt '"' but 3 without. Blanks count only when such a literal follows, so 'a' with
  // three trailing blanks is still 3. For a bracketed name the caller passes the closing "]".
  const Case cases[] = {
      {"'abc' def", '\'', 0, false, 5}, {"'it''s'", '\'', 0, true, 7},
      {"'it''s'", '\'', 0, false, 7},  // without the switch: two adjacent literals, joined
      {"'a' 'b'", '\'', 0, false, 7},   {"'a' \"b\"", '\'', '"', false, 7},
      {"'a' \"b\"", '\'', 0, false, 3}, {"'a\\'b'", '\'', 0, false, 6},
      {"'a\\\\'b'", '\'', 0, false, 5},  // an even run of backslashes does not escape
      {"'abc", '\'', 0, false, 4},      {"'", '\'', 0, false, 1},
      {"''", '\'', 0, false, 2},        {"'a'   ", '\'', 0, false, 3},
      {"`tab`x", '`', 0, false, 5},     {"[a]b", ']', 0, false, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skipStringliteral(c.text, c.quote, c.alt, c.doubled), c.want) << c.text;
  }
}

TEST(SkipNumberLiteral, Lengths) {
  struct Case {
    std::string text, digest;
    size_t want;
  };
  // A match is all or nothing: "12.5e3x" gives 0, not 6, because the text runs on into a word
  // byte, while "1e+5," stops at the comma with 4. The digest decides ".5": 0 after "t" or "?", 2
  // after "=" or at the start.
  const Case cases[] = {
      {"12.5e3x", "", 0}, {"12.5e3", "", 6}, {"0x1F", "", 4}, {"0x", "", 2},  {"0x1g", "", 0},
      {"0b101", "", 5},   {"-7", "", 2},     {"+7 ", "", 2},  {".5", "t", 0}, {".5", "?", 0},
      {".5", "=", 2},     {".5", "", 2},     {"1.", "", 2},   {"-", "", 0},   {".", "", 0},
      {"12abc", "", 0},   {"1e+5,", "", 4},  {"1e5x", "", 0}, {"abc", "", 0}, {"7)", "", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skipNumberLiteral(c.text, c.digest), c.want) << c.text << " after " << c.digest;
  }
}

TEST(DigestValue, Reductions) {
  struct Case {
    std::string in;
    bool word_plus;
    std::string want;
  };
  // A symbol becomes "_" unless it leads or follows another "_", so "a_-b" shrinks to "a_b" while
  // the written "a__b" keeps both. With word_plus, the text is cut at the first digit or at a long
  // enough trailing hex run, and "_" marks the cut: "col1" gives "col_". A cut at position 0
  // leaves nothing, as for "abcd"; three hex letters, as in "abc", are too few.
  const Case cases[] = {
      {"App-Name!", false, "app_name_"},
      {"--x", false, "x"},
      {"a__b", false, "a__b"},
      {"a_-b", false, "a_b"},
      {"col1", true, "col_"},
      {"user_id", true, "user_id"},
      {"abcd", true, ""},
      {"abc", true, "abc"},
      {"5abc", true, ""},
      {"x", true, "x"},
      {"x_", true, "x_"},
      {"Order:Id", true, "order_id"},
      {"shop1", true, "shop_"},
      {"item_12", true, "item_"},
      {"uuid_deadbeefcafe", true, "uui_"},  // the hex run starts at its "d"
      {"deadbeefcafe", true, ""},
      {"a b", true, "a_"},
  };
  for (const auto& c : cases) {
    std::string b = c.in;
    size_t n = digestValue(b.data(), b.size(), c.word_plus);
    EXPECT_EQ(b.substr(0, n), c.want) << c.in << " word-plus " << c.word_plus;
  }
}

TEST(SkipWordPlus, Positions) {
  std::string b = "Ab1:c=9 x";
  WordPlus wp = skipWordPlus(b.data(), b.size());
  // The blank at index 7 ends the scan, and bytes from there on stay untouched.
  EXPECT_EQ(wp.end, 7u);
  EXPECT_EQ(wp.digit, 2);
  EXPECT_EQ(wp.hex_run, 0);  // a, b, 1, _, c, _ and 9 keep the run that "a" started
  EXPECT_EQ(b, "ab1_c_9 x");
}

class CommentTest : public DigestTest {
 protected:
  // Scans a copy, because the scanner reduces names and values in place. The delimiters are fixed
  // here, so the tag delimiter setting has no influence, and `c` is new for each call, so one
  // comment's text never runs into the next.
  std::vector<Tag> Tags(const std::string& comment, uint32_t flags = 0,
                        std::string* comments = nullptr, size_t* consumed = nullptr) {
    std::string buf = comment;
    std::vector<Tag> tags;
    std::string c;
    CommentScan s = skipDashStarComment(buf.data(), buf.size(), tags, '=', ' ', flags, c);
    if (comments != nullptr) *comments = c;
    if (consumed != nullptr) *consumed = s.consumed;
    return tags;
  }
};

TEST_F(CommentTest, Tags) {
  EXPECT_EQ(Tags("/* a=1 b=x */"), (std::vector<Tag>{{"a", "1"}, {"b", "x"}}));
  EXPECT_EQ(Tags("/* [a=1] */"), (std::vector<Tag>{{"a", "1"}}));
  EXPECT_EQ(Tags("/* a==1 */"), std::vector<Tag>{});
  // A pair needs both sides: "=1" lacks a name and "a=" a value, yet the scan goes on to find b=2.
  EXPECT_EQ(Tags("/* =1 a= b=2 */"), (std::vector<Tag>{{"b", "2"}}));
  EXPECT_EQ(Tags("/*a=1*/"), (std::vector<Tag>{{"a", "1"}}));
  EXPECT_EQ(Tags("/*a=*/"), std::vector<Tag>{});  // an inner text under 3 bytes has no tags
  // The name is only the part after "-", whereas "." inside the value is kept as "_".
  EXPECT_EQ(Tags("/* App-Name=My.App */"), (std::vector<Tag>{{"name", "my_app"}}));
  EXPECT_EQ(Tags("/* Name=Shop1 */", FlagDigestTagNames | FlagDigestTagValues),
            (std::vector<Tag>{{"name", "shop_"}}));
  // The value reduces to nothing under the flag, which drops the whole tag.
  EXPECT_EQ(Tags("/* x=abcd */", FlagDigestTagValues), std::vector<Tag>{});
}

// The steps build on each other: the deny set {"a"} stays in place under the allow set and takes
// effect again once the allow set is emptied.
TEST_F(CommentTest, AllowAndDenySets) {
  SetDenylistedTags({"", ""});
  EXPECT_EQ(Tags("/* a=1 */").size(), 1u);
  SetDenylistedTags({"a"});
  EXPECT_EQ(Tags("/* a=1 b=2 */"), (std::vector<Tag>{{"b", "2"}}));
  SetAllowlistedTags({"a"});  // a non-empty allow set decides alone
  EXPECT_EQ(Tags("/* a=1 b=2 */"), (std::vector<Tag>{{"a", "1"}}));
  SetAllowlistedTags({""});
  EXPECT_EQ(Tags("/* a=1 b=2 */"), (std::vector<Tag>{{"b", "2"}}));
}

TEST_F(CommentTest, CollectsCommentsAndConsumesBlanks) {
  std::string comments;
  size_t consumed = 0;
  Tags("/* hi */  x", FlagCollectComments, &comments, &consumed);
  EXPECT_EQ(comments, "/*  hi ");
  // 8 bytes of comment plus the 2 blanks after it; "x" is left for the caller.
  EXPECT_EQ(consumed, 10u);
  Tags("/*hi*/x", FlagCollectComments, &comments, &consumed);
  EXPECT_EQ(comments, "/* hi ");
  EXPECT_EQ(consumed, 6u);
  // An unterminated comment runs to the end of the text and is still collected.
  Tags("/* open", FlagCollectComments, &comments, &consumed);
  EXPECT_EQ(comments, "/*  open ");
  EXPECT_EQ(consumed, 7u);
  Tags("/**/", FlagCollectComments, &comments, &consumed);
  EXPECT_EQ(comments, "");
  Tags("/* a */", 0, &comments, &consumed);
  EXPECT_EQ(comments, "");
}

// Leading blanks, parentheses and a complete version comment are skipped before the verb. The verb
// must start with a letter, and a byte such as 0x7f or 0x80 right after it voids the result
// instead of ending the word.
TEST(GetVerb, Verbs) {
  struct Case {
    std::string digest, verb;
  };
  const Case cases[] = {
      {"select ? from t", "select"},
      {"(select ?)", "select"},
      {"/*!? set names utf? */", ""},
      {"/*!? */ set x=?", "set"},
      {"/*!? no end", ""},
      {"?=?", ""},
      {"insert_x into t", "insert_x"},
      {"_x", ""},
      {"  ( (update t", "update"},
      {"sel\x80", ""},
      {"sel\x7f", ""},
      {"select", "select"},
      {"", ""},
      {"()", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetVerb(c.digest), c.verb) << c.digest;
}

// The size hint never changes the text: 0, -1 and 4 all give complete results. "..." goes last
// although "." sorts before letters, and repeats of it collapse into one.
TEST(BuildTablesText, Texts) {
  std::vector<std::string> names = {"b", "a"};
  EXPECT_EQ(buildTablesText(names, 2), " <tables: a, b> ");
  names = {"t", "..."};
  EXPECT_EQ(buildTablesText(names, 4), " <tables: t, ...> ");
  names = {};
  EXPECT_EQ(buildTablesText(names, 0), " <tables> ");
  names = {"...", "..."};
  EXPECT_EQ(buildTablesText(names, 0), " <tables: ...> ");
  names = {"ab", "a", "\xc3\xa9", "B"};  // bytes compare unsigned; a prefix sorts first
  EXPECT_EQ(buildTablesText(names, -1), " <tables: B, a, ab, \xc3\xa9> ");
}

}  // namespace
}  // namespace qx::digest
