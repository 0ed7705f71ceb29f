/*
 * Checks the command fix-ups, the duration parser and the time-based judging of new lines. The
 * first two run tables of inputs against expected results. The watermark test works on
 * process-wide state, so it sets the watermark before its checks and clears it at the end.
 */
#include "agents/qx-docpulse/statements/slowlog_common/slowlog_common.h"

#include <gtest/gtest.h>

namespace qx::slowlog_common {
namespace {

TEST(SlowlogCommonTest, Fixups) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({ a: BinData(4, "AAECAw=="), b: bindata(0, "x") })",
       R"({ a: BinData(0), b: BinData(0) })"},
      {R"({ u: UUID("0123-4567"), v: uuid('ab') })", R"({ u: 0, v: 0 })"},
      {"{ shardVersion: [ Timestamp(1, 2), ObjectId('5d93a5b2c0ffee0000000001') ], x: 1 }",
       "{ shardVersion: [], x: 1 }"},
      {"{ SHARDVERSION: [] }", "{ shardVersion: [] }"},
      // Empty parentheses are not matched.
      {"{ a: UUID() }", "{ a: UUID() }"},
  };
  for (const auto& [in, want] : cases) {
    std::string s = in;
    ApplyCommandFixups(s);
    EXPECT_EQ(s, want);
  }
}

TEST(SlowlogCommonTest, Durations) {
  // Covers both signs, a fraction without an integer part, several units in a row, and zero with
  // and without a unit.
  const std::pair<std::string_view, int64_t> ok[] = {
      {"12ms", 12'000'000},
      {"0", 0},
      {"1.5s", 1'500'000'000},
      {"300us", 300'000},
      {"3\xC2\xB5s", 3'000},
      {"3\xCE\xBCs", 3'000},
      {"2m", 120'000'000'000},
      {"1h1m", 3'660'000'000'000},
      {"-5ns", -5},
      {"+.5ms", 500'000},
      {"0ms", 0},
  };
  for (const auto& [text, ns] : ok) {
    auto r = ParseDuration(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, ns) << text;
  }
  // The last two fail at different steps: the nanosecond text already exceeds the limit while its
  // digits are read, the hour text only when scaled to nanoseconds.
  const std::string_view bad[] = {
      "", "ms", "12", "12x", "1..5s", ".s", "-", "9999999999999999999ns", "3000000h"};
  for (auto text : bad) EXPECT_FALSE(ParseDuration(text).ok()) << text;
  EXPECT_EQ(ParseDuration("12").error().message(), "time: missing unit in duration \"12\"");
}

TEST(SlowlogCommonTest, WatermarkByInstant) {
  // A line of its own text at `t`, judged by a poll that begins now.
  const auto is_new = [](const iso8601::Time& t) { return Newness().IsNew(t, "a line"); };
  SetWatermark({});
  auto a = iso8601::Parse("2020-05-01T15:16:17.18Z", iso8601::UTC());
  auto b = iso8601::Parse("2020-05-01T15:16:17.179Z", iso8601::UTC());
  auto c = iso8601::Parse("2020-05-01T17:16:17.2+02:00", iso8601::UTC());
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_TRUE(is_new(*b));
  SetWatermark({"2020-05-01T15:16:17.179Z", *b, true});
  // "...17.18Z" sorts before "...17.179Z" as text but is later in time.
  EXPECT_TRUE(is_new(*a));
  SetWatermark({"2020-05-01T15:16:17.18Z", *a, true});
  EXPECT_FALSE(is_new(*b));
  // Not new although no such line was ever taken, because SetWatermark() marks the whole instant
  // as taken.
  EXPECT_FALSE(is_new(*a));
  // With its offset applied this is 15:16:17.2Z, 20 ms after the watermark.
  EXPECT_TRUE(is_new(*c));
  EXPECT_TRUE(Newness().IsNewerText("2020-05-02"));
  // Without a count the texts are compared by bytes, and a bare date sorts before the longer
  // watermark text that begins with it.
  EXPECT_FALSE(Newness().IsNewerText("2020-05-01"));
  SetWatermark({});
}

}  // namespace
}  // namespace qx::slowlog_common
