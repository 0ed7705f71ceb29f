/*
 * Checks the text forms and text helpers against literal expected results, mostly through tables
 * of inputs and wanted outputs. The cases sit on the edges where the formatting changes: exponent
 * thresholds, unit changes, invalid UTF-8, Unicode spaces and empty text. Most tests stand alone,
 * but the time test sets the process's time zone and leaves it set.
 */
#include "core/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qx::gofmt {
namespace {

using namespace std::chrono_literals;

TEST(GofmtTest, QuoteMatchesStrconv) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // a surrogate is invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The pairs 999999 and 1e6, and 0.0001 and 0.00001, sit on either side of the switches to exponent
// form.
TEST(GofmtTest, FloatVerbV) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {3.14159, "3.14159"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
      {-0.0, "-0"},
      {1e100, "1e+100"},
  };
  for (const auto& c : cases) EXPECT_EQ(V(c.in), c.want) << c.want;
  // V passes 32 bits for a float; with the digits of a double this would not come out as 0.1.
  EXPECT_EQ(V(0.1f), "0.1");
}

TEST(GofmtTest, FloatFixedAndExponent) {
  EXPECT_EQ(FormatFloat(3.14159, 'f', 2), "3.14");
  EXPECT_EQ(FormatFloat(2.5, 'f', 0), "2");  // round half to even as Go does
  EXPECT_EQ(FormatFloat(1.5, 'f', -1), "1.5");
  EXPECT_EQ(FormatFloat(1e6, 'f', -1), "1000000");
  // 1.2345678 rounded to three decimals gives 1.235.
  EXPECT_EQ(FormatFloat(1234.5678, 'e', 3), "1.235e+03");
  EXPECT_EQ(FormatFloat(0.000123, 'e', -1), "1.23e-04");
  EXPECT_EQ(FormatFloat(123456789, 'g', 3), "1.23e+08");
  // The digits "100" are trimmed to "1" and the zeros put back by the positional layout, so this
  // guards against printing 1 or 1e+02.
  EXPECT_EQ(FormatFloat(100, 'g', 3), "100");
}

// Covers each unit boundary. The last row is the smallest int64_t, whose magnitude only fits
// unsigned: 9223372036 s is 2562047 h, 47 min and 16 s.
TEST(GofmtTest, DurationString) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {100ms, "100ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3h + 4min + 5s + 6ms, "3h4m5.006s"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(GofmtTest, TimeStringInUTC) {
  setenv("TZ", "UTC", 1);
  // localtime_r is not required to reread TZ itself, so tzset applies the new value before the
  // first FormatTime call.
  tzset();
  using std::chrono::system_clock;
  EXPECT_EQ(FormatTime(system_clock::time_point(std::chrono::seconds(1704110400))),
            "2024-01-01 12:00:00 +0000 UTC");
  // A fraction of 250 ms must lose its trailing zeros, while the whole second above must show no
  // point at all.
  EXPECT_EQ(FormatTime(system_clock::time_point(std::chrono::milliseconds(1704110400250))),
            "2024-01-01 12:00:00.25 +0000 UTC");
}

struct Named {
  // Must be const: V detects String() through a const reference, and a non-const one would fail to
  // compile there.
  std::string String() const { return "named!"; }
};

TEST(GofmtTest, SprintSpacingFollowsGo) {
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  // Only 1 and 2 get a blank between them, since every other neighbouring pair includes a text.
  EXPECT_EQ(Sprint("n=", 1, 2, "x"), "n=1 2x");
  EXPECT_EQ(Sprintln("a", 1, "b"), "a 1 b\n");
  EXPECT_EQ(Sprint(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprint(std::vector<int>{}), "[]");
  // The keys are given out of order on purpose; std::map sorts them before they are printed.
  EXPECT_EQ(Sprint(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(Sprint(Named{}), "named!");
  EXPECT_EQ(Sprint(runtime::Error("bad thing")), "bad thing");
  EXPECT_EQ(Sprint(true, std::optional<int>()), "true <nil>");
  EXPECT_EQ(Sprint(90s), "1m30s");
}

TEST(GofmtTest, CaseFolding) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // '[' and '{' differ only in bit 0x20, as 'A' and 'a' do, so folding by that bit alone would
  // wrongly match them. The last row is an upper- and lowercase accented letter, which must stay
  // different.
  for (const Case& c : {Case{"Content-Encoding", "content-encoding", true},
                        Case{"gzip", "GZIP", true}, Case{"", "", true}, Case{"gzip", "gzi", false},
                        Case{"a[", "a{", false}, Case{"\xc3\x89", "\xc3\xa9", false}}) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(ToLower("SOCKS5://Host:1080"), "socks5://host:1080");
  EXPECT_EQ(ToLower("\xc3\x89"), "\xc3\x89");  // only ASCII letters change
  EXPECT_EQ(UpperAscii('a'), 'A');
  EXPECT_EQ(UpperAscii('['), '[');
  EXPECT_EQ(LowerAscii('@'), '@');
  // Here `equal` means that a contains b, so the order of the two matters: "x" holds "" but ""
  // does not hold "x".
  for (const Case& c :
       {Case{"Authentication Failed.", "authentication failed", true},
        Case{"no such cmd", "no such cmd", true}, Case{"x", "", true}, Case{"", "x", false},
        Case{"ab", "abc", false}, Case{"A[B", "a{b", false}, Case{"\xc3\x89", "\xc3\xa9", false}}) {
    EXPECT_EQ(ContainsFold(c.a, c.b), c.equal) << c.a << " holds " << c.b;
  }
}

// Some literals are split before "db" because a hex escape takes every hex digit that follows, and
// d and b are hex digits.
TEST(GofmtTest, TrimSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"orders", "orders"},
      {" \t\n\v\f\rorders \r\n", "orders"},
      {"\xc2\xa0"
       "db\xc2\x85",
       "db"},  // U+00A0, U+0085
      {"\xe3\x80\x80"
       "db\xe2\x80\xaf",
       "db"},  // U+3000, U+202F
      {"\xe2\x80\x8b"
       "db",
       "\xe2\x80\x8b"
       "db"},  // U+200B is no space
      {"a b", "a b"},
      {"   ", ""},
      {"\xc2", "\xc2"},  // a cut sequence stays
  };
  // Quote makes invisible spaces and broken bytes readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(GofmtTest, SplitGivesOneMorePieceThanSeparators) {
  using Pieces = std::vector<std::string_view>;
  // The two-byte separator rows check that the search resumes after the whole separator and that a
  // lone ']' does not split.
  struct Case {
    std::string_view in, sep;
    Pieces want;
  } cases[] = {
      {"", ",", {""}},
      {"a", ",", {"a"}},
      {"a,b", ",", {"a", "b"}},
      {",a,", ",", {"", "a", ""}},
      {"a,,b", ",", {"a", "", "b"}},
      {"[::1]:27017", "]:", {"[::1", "27017"}},
      {"a]:]:b", "]:", {"a", "", "b"}},
      {"a]b", "]:", {"a]b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.in, c.sep), c.want) << Quote(c.in);
  // The explicit length keeps the NUL in the input, and the char overload must pass it on as a
  // one-byte separator.
  EXPECT_EQ(Split(std::string_view("a\0b", 3), '\0'), (Pieces{"a", "b"}));
}

// The last row has blanks around U+3000: the blanks go and the wide space stays, where TrimSpace
// would leave nothing.
TEST(GofmtTest, TrimAsciiSpaceKeepsUnicodeSpaces) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\rhost:1 \r\n", "host:1"},
      {"a b", "a b"},
      {"\xc2\xa0"
       "db\xc2\x85",
       "\xc2\xa0"
       "db\xc2\x85"},                      // U+00A0, U+0085
      {" \xe3\x80\x80 ", "\xe3\x80\x80"},  // U+3000
  };
  for (const auto& c : cases) EXPECT_EQ(TrimAsciiSpace(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace qx::gofmt
