/*
 * Checks both datagram encodings in memory, without a client or a socket. The packed form is
 * tested from three sides: how many points fit a given buffer, whether the map overload yields the
 * same bytes as the observation overload, and the exact byte layout. The text form is compared as
 * whole lines, then for extreme values, for appending and for refused types. Only the packing
 * limits go through the decoder from the test support code; the other tests compare bytes or text
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/aggregator/aggregator.h"
#include "core/runtime/task.h"
#include "support/aggregator_testing.h"

namespace qx::aggregator {
namespace {

using telemetry::Observation;

// Makes one observation per length, all with the same host and second. The letter changes from one
// name to the next, so names of equal length still differ and a wrong order shows; it starts again
// at 'a' after 'z'.
std::vector<Observation> WithNames(const std::vector<size_t>& lengths) {
  std::vector<Observation> obs;
  char c = 'a';
  for (size_t n : lengths) {
    obs.push_back({7, std::string(n, c), 1, 'g', ts::Ts(1700000000), 0});
    c = c == 'z' ? 'a' : static_cast<char>(c + 1);
  }
  return obs;
}

TEST(EncodeObservationsBinbuf, PacksTheLongestLeadingRunThatFits) {
  struct Case {
    const char* what;
    std::vector<size_t> names;
    size_t capacity;
    size_t count;
    size_t size;
  };
  // Sizes follow from 16 header bytes plus 10 and the name length per point. Three 20-byte names
  // give 16 + 3 * 30 = 106; sixteen give 496, and a seventeenth would need 526. With 255 and 217
  // the sum is 16 + 265 + 227 = 508, so 218 is one too many and only the first point's 281 bytes
  // remain.
  const std::vector<Case> cases = {
      {"three 20-byte names", {20, 20, 20}, 508, 3, 106},
      {"17 names: 16 fit", std::vector<size_t>(17, 20), 508, 16, 496},
      {"a 483-byte name never fits", {483}, 508, 0, 0},
      {"a 255-byte name is the longest", {255, 20}, 508, 2, 16 + 265 + 30},
      {"exactly 508 bytes", {255, 217}, 508, 2, 508},
      {"one byte over", {255, 218}, 508, 1, 281},
      {"a 256-byte name cannot be written", {256}, 508, 0, 0},
      {"an over-long name ends the run", {20, 300, 20}, 508, 1, 46},
      {"room for the header only", {1}, 26, 0, 0},
      {"room for exactly one point", {1, 1}, 27, 1, 27},
      {"nothing to pack", {}, 508, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto obs = WithNames(c.names);
    std::vector<char> buf(c.capacity);
    Packed p = encodeObservationsBinbuf(obs, buf);
    EXPECT_EQ(p.Count, c.count);
    EXPECT_EQ(p.Datagram.size(), c.size);
    // With no point packed the datagram is an empty view without even a header, so there is
    // nothing to decode.
    if (p.Count == 0) continue;
    auto d = testing::DecodePacked(p.Datagram);
    ASSERT_TRUE(d.Ok);
    EXPECT_EQ(d.Length, c.size);
    EXPECT_EQ(d.Count, c.count);
    for (size_t i = 0; i < p.Count; ++i) EXPECT_EQ(d.Points[i].Name, obs[i].Name);
  }
}

// The sender packs a sample's points from its map: the datagrams are those of its observations
// in the map's order.
TEST(EncodeObservationsBinbuf, MapPointsPackAsTheirObservations) {
  // Among these, forty 20-byte names take several datagrams (16, 16 and 8 points), while the
  // 300-byte and 483-byte names stop the packing with a Count of 0.
  const std::vector<std::vector<size_t>> cases = {
      {20, 20, 20}, std::vector<size_t>(40, 20), {255, 218}, {20, 300, 20}, {483}, {}};
  for (const auto& names : cases) {
    SCOPED_TRACE(names.size());
    telemetry::PointMap points;
    for (size_t i = 0; i < names.size(); ++i) {
      std::string name(names[i], 'a');
      // Overwrites the first four letters with 1000 + i and keeps the length. Without this,
      // equally long names would be one key and the map would hold a single point.
      name.replace(0, std::min<size_t>(4, name.size()), std::to_string(1000 + i), 0,
                   std::min<size_t>(4, name.size()));
      // Values and types vary with i, so points that were swapped or mixed up would change the
      // bytes.
      points[name] = {name, -1.25 * static_cast<double>(i), "gcdt"[i % 4]};
    }
    std::vector<Observation> obs;
    // Reading the observations out of the map gives both overloads the same order.
    for (const auto& [key, p] : points) {
      obs.push_back({7, p.Name, p.Value, p.Type, ts::Ts(1700000000), 0});
    }
    // Two buffers are needed because each Datagram is a view: with a shared one, the second call
    // would overwrite the first result and the comparison would prove nothing.
    std::vector<char> want(508), got(508);
    auto from = points.cbegin();
    std::span<const Observation> rest(obs);
    // Walks both ranges one datagram at a time. The final Count of 0 is compared as well;
    // differing counts end the loop, since the two positions would no longer match.
    for (;;) {
      const Packed a = encodeObservationsBinbuf(rest, want);
      const Packed b = encodeObservationsBinbuf(7, ts::Ts(1700000000), from, points.cend(), got);
      EXPECT_EQ(b.Count, a.Count);
      EXPECT_EQ(b.Datagram, a.Datagram);
      if (a.Count == 0 || b.Count != a.Count) break;
      rest = rest.subspan(a.Count);
      from = std::next(from, static_cast<std::ptrdiff_t>(a.Count));
    }
  }
}

TEST(EncodeObservationsBinbuf, ExactByteLayout) {
  std::vector<Observation> obs = {
      {0x0102030405060708ull, "ab", 1.5, 'g', ts::Ts(0x11223344u), 0},
      {0x0102030405060708ull, "c", -2, 'c', ts::Ts(0x11223344u), 0},
  };
  std::array<char, 508> buf;
  // A filler that makes untouched bytes recognisable after the call.
  buf.fill('\xee');
  Packed p = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(p.Count, 2u);
  // Host and second use differing bytes so that a wrong byte order shows. The doubles are IEEE 754
  // bits: 1.5 has exponent field 0x3ff and the top fraction bit set, giving 3f f8; -2 has the sign
  // bit and exponent field 0x400, giving c0 00.
  const unsigned char want[] = {
      0x00, 0x27,                                                        // length 16 + 12 + 11 = 39
      0x00, 0x02,                                                        // points
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,                    // host
      0x11, 0x22, 0x33, 0x44,                                            // second
      0x3f, 0xf8, 0,    0,    0,    0,    0,    0,    'g', 2, 'a', 'b',  // 1.5
      0xc0, 0x00, 0,    0,    0,    0,    0,    0,    'c', 1, 'c',       // -2
  };
  ASSERT_EQ(p.Datagram.size(), sizeof want);
  EXPECT_EQ(p.Datagram, std::string_view(reinterpret_cast<const char*>(want), sizeof want));
  EXPECT_EQ(p.Datagram.data(), buf.data());  // written into the buffer given
  EXPECT_EQ(buf[sizeof want], '\xee');       // and nothing beyond the datagram
}

TEST(EncodeObservation, TextLines) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint64_t host;
    const char* name;
    char type;
    double value;
    const char* want;
  };
  // Host 0 is left out of the line. Type 't' is divided by 1000 and gets "us", so 1500 becomes
  // 1.5us; the suffix follows infinity too, hence "+Infus".
  const std::vector<Case> cases = {
      {0, "a.b", 'g', 0.25, "a.b 0.25 g"},
      {42, "a.b", 'c', 1500, "42 a.b 1500 c"},
      {7, "x", 'd', 1e21, "7 x 1000000000000000000000 d"},
      {0, "x", 'g', 0.1 + 0.2, "x 0.30000000000000004 g"},
      {0, "x", 'g', 1e-7, "x 0.0000001 g"},
      {0, "x", 'g', -0.5, "x -0.5 g"},
      {0, "x", 'g', 0, "x 0 g"},
      {0, "x", 'g', nan, "x NaN g"},
      {0, "x", 'g', inf, "x +Inf g"},
      {0, "x", 'g', -inf, "x -Inf g"},
      {0, "x", 't', 1500, "x 1.5us t"},
      {0, "x", 't', 2e9, "x 2000000us t"},
      {0, "x", 't', inf, "x +Infus t"},
      {18446744073709551615ull, "x", 'g', 1, "18446744073709551615 x 1 g"},
  };
  for (const auto& c : cases) {
    std::string buf;
    // The second 5 and the rate 3 appear in none of the expected lines, which shows that neither
    // is written.
    encodeObservation(c.host, c.name, c.type, ts::Ts(5), buf, c.value, 3);
    EXPECT_EQ(buf, c.want) << c.want;
  }
}

TEST(EncodeObservation, ExtremeValuesStayPlainAndReadBack) {
  // The smallest denormal needs 324 decimals, which exercises the size of the encoder's digit
  // buffer.
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                   -std::numeric_limits<double>::min(), 123456789.125}) {
    std::string buf;
    encodeObservation(0, "x", 'g', ts::Ts(0), buf, v, 0);
    // Cuts "x " from the front and " g" from the end, four characters in all: "x 0.5 g" leaves
    // "0.5".
    std::string num = buf.substr(2, buf.size() - 4);
    EXPECT_EQ(num.find_first_of("eE"), std::string::npos) << num;
    EXPECT_EQ(std::strtod(num.c_str(), nullptr), v) << num;
  }
}

// The text sender gathers several lines in one buffer, so the encoder must neither clear it nor
// add a newline of its own.
TEST(EncodeObservation, AppendsAndReturnsTheBuffer) {
  std::string buf = "pre\n";
  std::string& r = encodeObservation(1, "m", 'g', ts::Ts(0), buf, 2, 0);
  EXPECT_EQ(&r, &buf);
  EXPECT_EQ(buf, "pre\n1 m 2 g");
}

TEST(EncodeObservation, OtherTypesAreAProgrammingError) {
  std::string buf;
  try {
    encodeObservation(0, "m", 'x', ts::Ts(0), buf, 1, 0);
    FAIL() << "no panic";
  } catch (const runtime::PanicError& e) {
    // The type character follows the message without a space, hence "typex".
    EXPECT_STREQ(e.what(), "unimplemented typex");
  }
}

}  // namespace
}  // namespace qx::aggregator
