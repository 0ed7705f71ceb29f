/*
 * Checks both parsers, the padded form and the ordering of versions. The parser tables hold, for
 * each input, either the normal text form or the exact error message, so that a change of wording
 * fails too. The comparison is checked three ways for each pair: by its sign in both directions,
 * against the order of the padded texts, and through the three named predicates.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

#include <string>

#include "core/runtime/task.h"

namespace qx::version {
namespace {

struct ParseCase {
  std::string in;
  std::string want;  // the text form, or the error message
  bool ok;
};

TEST(VersionTest, New) {
  const ParseCase cases[] = {
      {"3.0.0", "3.0.0", true},
      {"3.06.1", "3.6.1", true},
      {"03.00.00", "3.0.0", true},
      {"+3.+6.+10", "3.6.10", true},
      {"9999.0.9999", "9999.0.9999", true},
      {"000000000000000000007.0.0", "7.0.0", true},
      {"3.-0.0", "3.0.0", true},
      {"3.6", "invalid version string '3.6'", false},
      {"3.6.1.2", "invalid version string '3.6.1.2'", false},
      {"3.10000.0", "invalid version string '3.10000.0'", false},
      {"3.-1.0", "invalid version string '3.-1.0'", false},
      {"3..0", "invalid version string '3..0'", false},
      {"3.0.", "invalid version string '3.0.'", false},
      {"", "invalid version string ''", false},
      {"3.0.0-rc1", "invalid version string '3.0.0-rc1'", false},
      {" 3.0.0", "invalid version string ' 3.0.0'", false},
      {"3.+.0", "invalid version string '3.+.0'", false},
      {"99999999999999999999.0.0", "invalid version string '99999999999999999999.0.0'", false},
  };
  // "3.-0.0" passes because minus zero is 0, while "3.-1.0" fails. The part of twenty nines is
  // refused at its fifth digit, when the number first exceeds 9999.
  for (const auto& c : cases) {
    auto v = New(c.in);
    // Stops at a wrong outcome, so that the next line reads the value or the error that is really
    // there.
    ASSERT_EQ(v.ok(), c.ok) << c.in;
    EXPECT_EQ(v.ok() ? v->String() : v.error().message(), c.want) << c.in;
  }
}

TEST(VersionTest, NewGeneric) {
  const ParseCase cases[] = {
      {"3.6", "3.6.0", true},
      {"4", "4.0.0", true},
      {"4.0.3-rc1", "4.0.3", true},
      {"4.0.3.1", "4.0.3", true},
      {"4.0.3.99999", "4.0.3", true},  // parts past the third are not read
      {"6.0.12 (build)", "6.0.12", true},
      {"04.02.001", "4.2.1", true},
      {"r4.0", "invalid version string ''", false},
      {"", "invalid version string ''", false},
      {"4..1", "invalid version string '4..1'", false},
      {"4.", "invalid version string '4.'", false},
      {"12345.1-x", "invalid version string '12345.1'", false},
      {"+4.0.0", "invalid version string ''", false},
  };
  // Errors quote the text left after the cut, not the input: "12345.1-x" is cut to "12345.1" and
  // fails on its first part, and "r4.0" leaves nothing.
  for (const auto& c : cases) {
    auto v = NewGeneric(c.in);
    ASSERT_EQ(v.ok(), c.ok) << c.in;
    EXPECT_EQ(v.ok() ? v->String() : v.error().message(), c.want) << c.in;
  }
}

TEST(VersionTest, MustPanicsOnError) {
  EXPECT_EQ(Must("3.0.0").String(), "3.0.0");
  try {
    (void)Must("3.0");
    // Reached only if Must returns; the explicit catch is there to compare the message, which
    // EXPECT_THROW would not do.
    FAIL() << "no panic";
  } catch (const runtime::PanicError& e) {
    EXPECT_STREQ(e.what(), "invalid version string '3.0'");
  }
}

TEST(VersionTest, SetKeepsTheValueOnError) {
  Version v;
  // A default version has an empty text, unlike a parsed "0.0.0".
  EXPECT_EQ(v.String(), "");
  ASSERT_TRUE(v.Set("3.6.1").ok());
  EXPECT_EQ(v.String(), "3.6.1");
  auto st = v.Set("3.6");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid version string '3.6'");
  // The text and, below, the parts must both survive the failed Set.
  EXPECT_EQ(v.String(), "3.6.1");
  EXPECT_TRUE(v.EqualTo(Must("3.6.1")));
}

TEST(VersionTest, Padded) {
  const Version v = Must("3.6.10");
  // Widths below 1 fall back to 4. The width is a minimum: at width 1 the part 10 keeps both
  // digits.
  const std::pair<int, std::string> cases[] = {
      {4, "0003.0006.0010"}, {0, "0003.0006.0010"}, {-2, "0003.0006.0010"},
      {1, "3.6.10"},         {2, "03.06.10"},       {6, "000003.000006.000010"},
  };
  for (const auto& [width, want] : cases) EXPECT_EQ(v.Padded(width), want) << width;
  EXPECT_EQ(v.Padded(), "0003.0006.0010");
  EXPECT_EQ(Version().Padded(), "0000.0000.0000");
}

TEST(VersionTest, Compare) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"3.0.0", "3.0.0", 0},    {"3.0.0", "03.00.00", 0}, {"3.6.10", "3.6.9", 1},
      {"10.0.0", "9.9.9", 1},   {"2.6.12", "3.0.0", -1},  {"3.0.0", "3.0.1", -1},
      {"3.1.0", "3.0.9999", 1}, {"0.0.0", "0.0.0", 0},
  };
  for (const auto& c : cases) {
    const Version a = Must(c.a), b = Must(c.b);
    EXPECT_EQ(Compare(a, b), c.want) << c.a << " " << c.b;
    // Swapping the operands must flip the sign and leave 0 as it is.
    EXPECT_EQ(Compare(b, a), -c.want) << c.b << " " << c.a;
    // The order of the padded texts, which the comparison stands for.
    const int by_text = a.Padded().compare(b.Padded());
    // string::compare promises only a sign, so the result is reduced to -1, 0 or 1 first.
    EXPECT_EQ((by_text > 0) - (by_text < 0), c.want) << c.a << " " << c.b;
    EXPECT_EQ(a.LessThan(b), c.want < 0);
    EXPECT_EQ(a.GreaterThan(b), c.want > 0);
    EXPECT_EQ(a.EqualTo(b), c.want == 0);
  }
  // Equality looks at the parts alone, so the differing texts "" and "0.0.0" do not matter.
  EXPECT_TRUE(Version().EqualTo(Must("0.0.0")));
}

}  // namespace
}  // namespace qx::version
