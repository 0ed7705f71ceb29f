/*
 * Checks what each setter leaves behind, on success and after an error, mostly through the read
 * functions in `settings`. The fixture resets every setting before and after each test, so tests
 * do not depend on their order. Within a test, however, calls build on the state left by the
 * earlier ones.
 */
#include "core/digest/settings.h"

#include <gtest/gtest.h>

#include "core/digest/limits.h"
#include "core/digest/test_util.h"

namespace qx::digest {
namespace {

using testing::D;
using testing::DigestTest;

TEST_F(DigestTest, ColumnStripVerbs) {
  auto s = SetColumnStripRegexp("x", {"delete"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "unsupported verb: delete");
  // Verbs are compared by exact case.
  s = SetColumnStripRegexp("x", {"Insert"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "unsupported verb: Insert");

  // The verbs before the bad one are set.
  s = SetColumnStripRegexp("^select", {"select", "drop"});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(settings::ColumnStripRegexp(settings::StripVerb::kSelect), nullptr);
  // Insert was not in the list, so its slot keeps the null from the reset.
  EXPECT_EQ(settings::ColumnStripRegexp(settings::StripVerb::kInsert), nullptr);

  ASSERT_TRUE(SetColumnStripRegexp("a").ok());
  for (auto v :
       {settings::StripVerb::kInsert, settings::StripVerb::kSelect, settings::StripVerb::kUpdate}) {
    EXPECT_NE(settings::ColumnStripRegexp(v), nullptr);
  }
  ASSERT_TRUE(SetColumnStripRegexp("").ok());
  for (auto v :
       {settings::StripVerb::kInsert, settings::StripVerb::kSelect, settings::StripVerb::kUpdate}) {
    EXPECT_EQ(settings::ColumnStripRegexp(v), nullptr);
  }
}

TEST_F(DigestTest, BadExpressionsClearTheirSetting) {
  ASSERT_TRUE(SetColumnStripRegexp("a", {"update"}).ok());
  // The unclosed group fails to compile, and the valid "a" set just before is gone too: an error
  // never falls back to the previous expression.
  auto s = SetColumnStripRegexp("(a", {"update"});
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().message().empty());
  EXPECT_EQ(settings::ColumnStripRegexp(settings::StripVerb::kUpdate), nullptr);
  // Perl-like syntax of the platform: named groups only as (?P<name>...).
  EXPECT_TRUE(SetColumnStripRegexp("(?P<x>a)").ok());
  // RE2 has no lookahead, so the pattern is refused with an error.
  EXPECT_FALSE(SetColumnStripRegexp("(?=a)").ok());

  ASSERT_TRUE(SetPreserveLiteralRegexp("ab").ok());
  EXPECT_NE(settings::PreserveRegexp(), nullptr);
  s = SetPreserveLiteralRegexp("[");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(settings::PreserveRegexp(), nullptr);
  EXPECT_FALSE(settings::PreserveAll());
}

TEST_F(DigestTest, PreserveAll) {
  ASSERT_TRUE(SetPreserveLiteralRegexp("*").ok());
  EXPECT_TRUE(settings::PreserveAll());
  // "*" only raises the flag; nothing is compiled, so callers must ask PreserveAll() as well.
  EXPECT_EQ(settings::PreserveRegexp(), nullptr);
  ASSERT_TRUE(SetPreserveLiteralRegexp("").ok());
  EXPECT_FALSE(settings::PreserveAll());
}

TEST_F(DigestTest, TagSets) {
  SetDenylistedTags({});
  EXPECT_TRUE(settings::TagAllowed("uuid"));
  SetDenylistedTags({"uuid", ""});
  EXPECT_FALSE(settings::TagAllowed("uuid"));
  EXPECT_TRUE(settings::TagAllowed("app"));
  // The deny set still holds "uuid" here, but the allow set overrides it and also shuts out "app",
  // which no list denies.
  SetAllowlistedTags({"uuid"});
  EXPECT_TRUE(settings::TagAllowed("uuid"));
  EXPECT_FALSE(settings::TagAllowed("app"));
  // Only empty names means no allow set, so the earlier deny set rules again.
  SetAllowlistedTags({"", ""});
  EXPECT_FALSE(settings::TagAllowed("uuid"));
}

// The setter returns an error text, empty on success. Missing delimiters are filled with blanks,
// so "=" gives "= " and no characters give two blanks. Three are too many, and the pair in force
// stays as it was.
TEST_F(DigestTest, TagDelimiterOption) {
  EXPECT_EQ(TagDelimiters(), "= ");
  EXPECT_EQ(SetTagDelimiters("=;"), "");
  EXPECT_EQ(TagDelimiters(), "=;");
  EXPECT_EQ(SetTagDelimiters("="), "");
  EXPECT_EQ(TagDelimiters(), "= ");
  EXPECT_EQ(SetTagDelimiters(""), "");
  EXPECT_EQ(TagDelimiters(), "  ");
  EXPECT_EQ(SetTagDelimiters("=;,"), "too many delimiters provided");
  EXPECT_EQ(TagDelimiters(), "  ");
}

TEST_F(DigestTest, StopWordsAreCopiedInOrder) {
  std::vector<std::string> words = {"where", ""};
  SetStopwords(words);
  // Clearing the caller's vector must not affect the stored words. Both remain, since empty stop
  // words are kept, unlike empty tag names.
  words.clear();
  ASSERT_EQ(settings::Stopwords().size(), 2u);
  EXPECT_EQ(D("select 1 where x"), "");
}

}  // namespace
}  // namespace qx::digest
