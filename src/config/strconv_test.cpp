/*
 * Runs the parsers over tables of input text and compares status, value or error text with what
 * each row expects. Value checks stream the input, so a failure names its row, and EXPECT lets the
 * loop go on to the next one. The duration test uses ASSERT before it opens a result, since value
 * and error must be read only in the matching state.
 */
#include "config/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qx::config {
namespace {

using std::chrono::nanoseconds;

TEST(ParseIntTest, GoIntegerSyntax) {
  struct Case {
    const char* in;
    int bits;
    NumStatus st;
    int64_t want;
  };
  // "08" fails because the leading 0 selects octal, which has no digit 8. In the 32-bit rows
  // 2147483648 is one past the upper limit, while its negative is exactly the lower one. Rows with
  // kRange expect the nearest limit, rows with kSyntax expect 0.
  const Case cases[] = {
      {"0", 64, NumStatus::kOk, 0},
      {"42", 64, NumStatus::kOk, 42},
      {"+42", 64, NumStatus::kOk, 42},
      {"-42", 64, NumStatus::kOk, -42},
      {"0x1f", 64, NumStatus::kOk, 31},
      {"0X1F", 64, NumStatus::kOk, 31},
      {"0o17", 64, NumStatus::kOk, 15},
      {"017", 64, NumStatus::kOk, 15},  // a leading 0 means octal
      {"0b101", 64, NumStatus::kOk, 5},
      {"1_000_000", 64, NumStatus::kOk, 1000000},
      {"0x_1f", 64, NumStatus::kOk, 31},
      {"-0x10", 64, NumStatus::kOk, -16},
      {"9223372036854775807", 64, NumStatus::kOk, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", 64, NumStatus::kOk, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", 64, NumStatus::kRange, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775809", 64, NumStatus::kRange, std::numeric_limits<int64_t>::min()},
      {"2147483648", 32, NumStatus::kRange, 2147483647},
      {"-2147483648", 32, NumStatus::kOk, -2147483648LL},
      {"", 64, NumStatus::kSyntax, 0},
      {"+", 64, NumStatus::kSyntax, 0},
      {"08", 64, NumStatus::kSyntax, 0},
      {"0x", 64, NumStatus::kSyntax, 0},
      {"1e+06", 64, NumStatus::kSyntax, 0},
      {"debug", 64, NumStatus::kSyntax, 0},
      {"1.5", 64, NumStatus::kSyntax, 0},
      {" 1", 64, NumStatus::kSyntax, 0},
      {"_1", 64, NumStatus::kSyntax, 0},
      {"1_", 64, NumStatus::kSyntax, 0},
      {"1__0", 64, NumStatus::kSyntax, 0},
  };
  for (const auto& c : cases) {
    // No row expects -7, so a parser that leaves its output unwritten fails the value check.
    int64_t got = -7;
    EXPECT_EQ(ParseInt(c.in, c.bits, &got), c.st) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(ParseUintTest, NoSignAndFullRange) {
  uint64_t v;
  EXPECT_EQ(ParseUint("18446744073709551615", 64, &v), NumStatus::kOk);
  EXPECT_EQ(v, std::numeric_limits<uint64_t>::max());
  // This is 2^64. After 19 digits n is still below the cutoff, and adding the final 6 wraps to 0,
  // so this row exercises the wrap test rather than the cutoff.
  EXPECT_EQ(ParseUint("18446744073709551616", 64, &v), NumStatus::kRange);
  // Signs are handled in ParseInt alone; here they are just characters that are no digit.
  EXPECT_EQ(ParseUint("-1", 64, &v), NumStatus::kSyntax);
  EXPECT_EQ(ParseUint("+1", 64, &v), NumStatus::kSyntax);
  EXPECT_EQ(ParseUint("1234567", 64, &v), NumStatus::kOk);
  EXPECT_EQ(v, 1234567u);
}

TEST(ParseFloatTest, GoFloatSyntax) {
  struct Case {
    const char* in;
    NumStatus st;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // "0x1p-2" is 1 * 2^-2 = 0.25. Overflow reports kRange with a signed infinity, whereas "1e-400"
  // underflows to 0 and stays kOk.
  const Case cases[] = {
      {"10", NumStatus::kOk, 10},          {"0.5", NumStatus::kOk, 0.5},
      {".5", NumStatus::kOk, 0.5},         {"5.", NumStatus::kOk, 5},
      {"1e+06", NumStatus::kOk, 1e6},      {"-2.5E-3", NumStatus::kOk, -2.5e-3},
      {"1_000.5", NumStatus::kOk, 1000.5}, {"0x1p-2", NumStatus::kOk, 0.25},
      {"inf", NumStatus::kOk, inf},        {"-Infinity", NumStatus::kOk, -inf},
      {"1e400", NumStatus::kRange, inf},   {"-1e400", NumStatus::kRange, -inf},
      {"1e-400", NumStatus::kOk, 0},       {"", NumStatus::kSyntax, 0},
      {"1e", NumStatus::kSyntax, 0},       {"e5", NumStatus::kSyntax, 0},
      {"0x1", NumStatus::kSyntax, 0},  // a hexadecimal mantissa needs an exponent
      {"1.2.3", NumStatus::kSyntax, 0},    {"infinit", NumStatus::kSyntax, 0},
      {"nan(1)", NumStatus::kSyntax, 0},   {"+nan", NumStatus::kSyntax, 0},
      {" 1", NumStatus::kSyntax, 0},       {"1 ", NumStatus::kSyntax, 0},
  };
  for (const auto& c : cases) {
    double got = -7;
    EXPECT_EQ(ParseFloat(c.in, &got), c.st) << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
  // NaN is unequal to itself, so it can't be a row in the table and is checked with isnan.
  double n;
  EXPECT_EQ(ParseFloat("NaN", &n), NumStatus::kOk);
  EXPECT_TRUE(std::isnan(n));
}

TEST(ParseBoolTest, AcceptedWords) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // An empty optional is not equal to false, so a refused word would fail here.
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  // EXPECT_FALSE tests whether the optional holds a value, not the bool inside, so a parsed
  // "false" would fail too.
  for (const char* bad : {"", "yes", "tRUE", "2", "on"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

TEST(ParseDurationTest, Forms) {
  struct Case {
    const char* in;
    int64_t want_ns;
  };
  // The last two rows are the int64 limits: 2^63 nanoseconds are accepted only with a minus, and
  // the table of bad input has the same number without it.
  const Case ok[] = {
      {"0", 0},
      {"-0", 0},
      {"300ms", 300000000},
      {"1h30m", 5400000000000},
      {"1.5s", 1500000000},
      {".5s", 500000000},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},
      {"1\xCE\xBCs", 1000},
      {"-1m", -60000000000},
      {"+2h", 7200000000000},
      {"1h0m0s", 3600000000000},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : ok) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want_ns) << c.in;
  }
  struct Bad {
    const char* in;
    const char* err;
  };
  // In the last row the byte 0xff is neither digit nor point, so it belongs to the unit, and the
  // message must show it as a four-character escape.
  const Bad bad[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"1\xffs", "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
  };
  for (const auto& c : bad) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().message(), c.err);
  }
}

}  // namespace
}  // namespace qx::config
