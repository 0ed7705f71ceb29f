/*
 * Checks the parser through its public functions with two tables, one of texts that must parse and
 * one of texts that must fail, and a test of instants between them. Accepted texts are compared by
 * local calendar fields, nanoseconds and zone, rejected ones by their exact message. The instants
 * test pins absolute nanosecond values, which the local fields alone would not prove.
 */
#include "agents/qx-docpulse/iso8601/iso8601.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::iso8601 {
namespace {

// One accepted text with what it must give. The calendar fields are local to the zone in the last
// two members, so a row reads like its text.
struct Ok {
  std::string text;
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nsec;
  std::string zone;  // zone name
  int64_t offset;
};

// Neither the name nor the offset matches UTC, so a row shows whether the default was applied or a
// written zone was used.
const Zone kDefault{"Local", -7 * 3600};

// The rows cover each length of date and clock, both kinds of zone, and the edge cases: 2019-02-29
// rolls to March 1, a tenth fraction digit rounds, and 59.9999999999 seconds carries into the next
// minute. The row with an embedded NUL passes its length of 14, as a plain literal would stop at
// the NUL.
TEST(Iso8601Test, Accepted) {
  const Ok cases[] = {
      {"2019-10-01T12:34:56.789+0000", 2019, 10, 1, 12, 34, 56, 789'000'000, "+0000", 0},
      {"20191001T123456Z", 2019, 10, 1, 12, 34, 56, 0, "UTC", 0},
      {"2019", 2019, 1, 1, 0, 0, 0, 0, "Local", -7 * 3600},
      {"2019-10", 2019, 10, 1, 0, 0, 0, 0, "Local", -7 * 3600},
      {"2019T10", 2019, 1, 1, 10, 0, 0, 0, "Local", -7 * 3600},
      {"2019-10T10:30", 2019, 10, 1, 10, 30, 0, 0, "Local", -7 * 3600},
      {"2019-02-29", 2019, 3, 1, 0, 0, 0, 0, "Local", -7 * 3600},
      {"2020-02-29", 2020, 2, 29, 0, 0, 0, 0, "Local", -7 * 3600},
      {"2019-10-01T12:34+01:00", 2019, 10, 1, 12, 34, 0, 0, "+01:00", 3600},
      {"2019-10-01T1234+0100", 2019, 10, 1, 12, 34, 0, 0, "+0100", 3600},
      {"2019-10-01T12:34Z", 2019, 10, 1, 12, 34, 0, 0, "UTC", 0},
      {"2019-10-01T12", 2019, 10, 1, 12, 0, 0, 0, "Local", -7 * 3600},
      {"2019-10-01T12Z", 2019, 10, 1, 12, 0, 0, 0, "UTC", 0},
      {"2019-10-01Z", 2019, 10, 1, 0, 0, 0, 0, "UTC", 0},
      {"2019-10-01+02", 2019, 10, 1, 0, 0, 0, 0, "+02", 7200},
      {"2019-10-01T12-05", 2019, 10, 1, 12, 0, 0, 0, "-05", -5 * 3600},
      {std::string("2019-10-01T12\0", 14), 2019, 10, 1, 12, 0, 0, 0, "Local", -7 * 3600},
      {"2019-10-01T12:00+99", 2019, 10, 1, 12, 0, 0, 0, "+99", 99 * 3600},
      {"2019-10-01T12:00+01:5", 2019, 10, 1, 12, 0, 0, 0, "+01:5", 3900},
      {"2019-1-5T12:7:3", 2019, 1, 5, 12, 7, 3, 0, "Local", -7 * 3600},
      {"2019-10-01T1234:56.5", 2019, 10, 1, 12, 34, 56, 500'000'000, "Local", -7 * 3600},
      {"2019-10-01T12:34:56.1234567891Z", 2019, 10, 1, 12, 34, 56, 123'456'789, "UTC", 0},
      {"2019-10-01T12:34:56.1234567895Z", 2019, 10, 1, 12, 34, 56, 123'456'790, "UTC", 0},
      // Fractions longer than an int64's 19 digits still convert when their value fits.
      {"2019-10-01T12:34:56.00000000000000000001Z", 2019, 10, 1, 12, 34, 56, 0, "UTC", 0},
      {"2019-10-01T12:34:56.0000000005Z", 2019, 10, 1, 12, 34, 56, 1, "UTC", 0},
      // Rounding up to a whole second carries into the next one.
      {"2019-10-01T12:34:59.9999999999Z", 2019, 10, 1, 12, 35, 0, 0, "UTC", 0},
      {"2019-10-01T12:34:56.18-02:30", 2019, 10, 1, 12, 34, 56, 180'000'000, "-02:30", -9000},
  };
  for (const auto& c : cases) {
    // Adds the text to any failure below, since the rows share the same lines.
    SCOPED_TRACE(c.text);
    auto r = Parse(c.text, kDefault);
    // Must hold before r is dereferenced. A failure here leaves the whole test, so the rows after
    // it do not run.
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Goes from the UTC seconds back to local fields, so an error in either calendar conversion
    // shows up as a wrong field.
    Time::Civil l = r->Local();
    EXPECT_EQ(l.year, c.year);
    EXPECT_EQ(l.month, c.month);
    EXPECT_EQ(l.day, c.day);
    EXPECT_EQ(l.hour, c.hour);
    EXPECT_EQ(l.minute, c.minute);
    EXPECT_EQ(l.second, c.second);
    EXPECT_EQ(r->nsec, c.nsec);
    EXPECT_EQ(r->zone.name, c.zone);
    EXPECT_EQ(r->zone.offset, c.offset);
  }
}

// The first two texts name one moment: 14:34:56 at +02:00 is 12:34:56 UTC. The third is the same
// second without the fraction.
TEST(Iso8601Test, InstantsAcrossZones) {
  auto a = Parse("2019-10-01T12:34:56.789+0000", UTC());
  auto b = Parse("2019-10-01T14:34:56.789+02:00", UTC());
  auto c = Parse("20191001T123456Z", UTC());
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_TRUE(a->SameInstant(*b));
  // 2019-10-01 is day 18170, so 18170 * 86400 + 45296 = 1569933296 seconds, followed by 789000000
  // nanoseconds.
  EXPECT_EQ(a->UnixNano(), 1569933296789000000);
  EXPECT_EQ(c->UnixNano(), 1569933296000000000);
  // The seconds are equal, so this exercises the comparison of nsec, 0 against 789000000.
  EXPECT_TRUE(*c < *a);
  // The default zone applies only when none is written.
  auto d = Parse("2019-10-01T12:34:56", Zone{"+01", 3600});
  ASSERT_TRUE(d.ok());
  // The same clock reading one hour east of UTC is 3600 seconds earlier.
  EXPECT_EQ(d->UnixNano(), 1569933296000000000 - 3600'000'000'000);
}

// Messages are compared in full, so a change of wording, even the double space in the fraction
// error, breaks a row. Range errors come from the last step, so their texts are well formed; the
// others show which step stopped and the token it quotes.
TEST(Iso8601Test, Rejected) {
  // In the row with an embedded NUL the date step takes the NUL as its end, and reading then goes
  // on to the X, which the zone step refuses. The length of 12 keeps both characters in the
  // string.
  const std::pair<std::string, std::string> cases[] = {
      {"2019-02-30", "30 is not a valid day in February"},
      {"2019-04-31", "31 is not a valid day in April"},
      {"2019-10-00", "00 is not a valid day in October"},
      {"2019-13-01", "13 is not a valid month"},
      {"2019-0-01", "00 is not a valid month"},
      {"2019-10-01T24:00", "24 is not a valid hour"},
      {"2019-10-01T12:60", "60 is not a valid minute"},
      {"2019-10-01T12:00:60", "60 is not a valid second"},
      {"2019-10-01T12:34:56,5", "expected Z, timezone offset, or EOF. got ,"},
      {"2019-10-01 12:34:56", "expected Z, timezone offset, or EOF. got  "},
      {"2019-10-01T12:34:56.", "expected fraction of seconds.  got "},
      {std::string("2019-10-01\0X", 12), "expected Z, timezone offset, or EOF. got X"},
      {"", "found , expected number"},
      {"x", "found x, expected number"},
      {"201", "found 201, expected yyyy-mm-dd or yyyymmdd"},
      {"2019:", "found :, expected dash, T, or EOF"},
      {"2019-10:", "found :, expected dash, T, or EOF"},
      {"2019-", "found , expected number"},
      {"2019-10-", "found , expected number"},
      {"2019-10-01T", "expected number. got "},
      {"2019-10-01T123", "expected time. got 123"},
      {"2019-10-01T12.5", "expected colon, EOF, or timezone offset. got ."},
      {"2019-10-01T1234.5", "expected colon, EOF, or timezone offset. got ."},
      {"2019-10-01T12:", "expected number. got "},
      {"2019-10-01T12:00+", "expected number. got "},
      {"2019-10-01T12:00+1", "expected ±hh:mm, ±hhmm, or ±hh timezone offset format. got 1"},
      {"2019-10-01T12:00+01:", "expected number. got "},
      {"2019-10-01T12:00+01Z", "expected colon or EOF. got Z"},
      {"2019-10-01T12:00ZZ", "expected EOF. got Z"},
      {"2019-10-01T12:00:00z", "expected Z, timezone offset, or EOF. got z"},
      {"2019-10-01t12", "expected Z, timezone offset, or EOF. got t"},
      {"2019-10-01T12:00:00\xC3\xA9", "expected Z, timezone offset, or EOF. got \xC3\xA9"},
      {"2019-10-01T12:00:00\xFF", "expected Z, timezone offset, or EOF. got \xEF\xBF\xBD"},
      {"2019-99999999999999999999",
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"2019-10-01T12:00:00.99999999999999999999",
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& [text, msg] : cases) {
    SCOPED_TRACE(text);
    // UTC serves as the default because no row here gets as far as using a zone in its result.
    auto r = Parse(text, UTC());
    // Stops before error() is called on a result that holds a time.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), msg);
  }
}

}  // namespace
}  // namespace qx::iso8601
