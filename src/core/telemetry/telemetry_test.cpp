/*
 * Checks the three name reductions and the points map behind Sample. Tables of worked inputs fix
 * the edge cases, then ReferenceScrub, a plain second writing of the scrub rules, is compared with
 * the table-driven code on single bytes and random texts. The Sample tests cover sharing between
 * copies, replacement by name, samples without points and the flattening into observations.
 */
#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qx::telemetry {
namespace {

struct ScrubCase {
  std::string in, name, component;
};

TEST(ScrubTest, Table) {
  // In --Orders..2024-- the leading run is dropped, the dots stay in a name but become one '_' in
  // a component, and the closing run leaves one '_'.
  const ScrubCase cases[] = {
      {"", "", ""},
      {"qx-docpulse", "qx_docpulse", "qx_docpulse"},
      {"--Orders..2024--", "orders..2024_", "orders_2024_"},
      {"Db.Coll-Name", "db.coll_name", "db_coll_name"},
      {"a__b", "a_b", "a_b"},
      {"_-_ \t", "", ""},
      {"...", "...", ""},
      {"x\xc3\xa9", "x_", "x_"},  // a two-byte character is one run
      {"\xc3\xa9t\xc3\xa9", "t_", "t_"},
      {"Why?Not!", "why?not_", "why?not_"},
      {"ABCxyz0189", "abcxyz0189", "abcxyz0189"},
      {"@[`{", "", ""},  // the bytes next to the letter ranges
      {std::string("a\0b", 3), "a_b", "a_b"},
      {"a\xff\x80z", "a_z", "a_z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubMetricName(c.in), c.name) << c.in;
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.component) << c.in;
  }
}

TEST(DigestNumbersTest, Table) {
  // A digit run at the start still writes its '?', unlike a leading run in the scrubbers; in
  // rel1.2.10 the dots split the digits into three runs.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"123", "?"},
      {"rel1.2.10", "rel?.?.?"},
      {"shard12_rs3", "shard?_rs?"},
      {"no digits here", "no digits here"},
      {"0a00b000", "?a?b?"},
      {"x\xb0\xb9/:", "x\xb0\xb9/:"},  // bytes near '0'-'9' and high bytes stay
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DigestNumbers(in), want) << in;
}

// The append forms add exactly what the plain forms return: no merging with the buffer.
TEST(ScrubTest, AppendAddsThePlainResult) {
  // Scrubbing _lead onto x_ gives x_lead: the leading '_' goes because the input starts with it,
  // whatever the buffer ends in.
  const std::string prefixes[] = {"", "host.dbs.", "x_", "abc"};
  const std::string inputs[] = {"", "_lead", "Orders--", "--", "db12", "9_"};
  for (const auto& pre : prefixes) {
    for (const auto& in : inputs) {
      std::string a = pre, b = pre, c = pre;
      ScrubMetricName(a, in);
      ScrubMetricNameComponent(b, in);
      DigestNumbers(c, in);
      EXPECT_EQ(a, pre + ScrubMetricName(in));
      EXPECT_EQ(b, pre + ScrubMetricNameComponent(in));
      EXPECT_EQ(c, pre + DigestNumbers(in));
    }
  }
  std::string name = "host.dbs.";
  ScrubMetricNameComponent(name, "--Sales-EU");
  name += ".size";
  EXPECT_EQ(name, "host.dbs.sales_eu.size");
}

// The rules written out plainly, to check the table-driven loops on every byte and on random
// texts.
std::string ReferenceScrub(std::string_view s, bool keep_dots) {
  std::string out;
  // No kept byte is a '_', so a '_' at the end of out can only be the mark of the current run.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?' || (keep_dots && c == '.')) {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  return out;
}

TEST(ScrubTest, MatchesTheRulesOnEveryByteAndRandomTexts) {
  std::vector<std::string> inputs;
  for (int c = 0; c < 256; ++c) {
    // Alone the byte stands at the start, between two k's in the middle: '-' gives an empty result
    // and then k_k.
    inputs.push_back(std::string(1, static_cast<char>(c)));
    inputs.push_back("k" + std::string(1, static_cast<char>(c)) + "k");
  }
  // The fixed seed repeats the same texts on each run, of 0 to 23 bytes; the short alphabet makes
  // adjacent separators common.
  std::mt19937 rng(7);
  const std::string alphabet = "aZ09._-?/ \xc3\xa9\x01";
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 24, ' ');
    for (auto& ch : s) ch = alphabet[rng() % alphabet.size()];
    inputs.push_back(s);
  }
  for (const auto& in : inputs) {
    const std::string name = ScrubMetricName(in), comp = ScrubMetricNameComponent(in);
    ASSERT_EQ(name, ReferenceScrub(in, true)) << in;
    ASSERT_EQ(comp, ReferenceScrub(in, false)) << in;
    ASSERT_LE(name.size(), in.size());
    ASSERT_EQ(comp.find("__"), std::string::npos);
    ASSERT_TRUE(comp.empty() || comp[0] != '_');
  }
}

TEST(SampleTest, CopiesShareThePoints) {
  // The map must exist before the copy: with null Points, b.Set would make a map that a never
  // sees.
  Sample a{7, ts::Ts(100u), std::make_shared<PointMap>()};
  a.Set({"m.one", 1, 'g'});
  Sample b = a;
  b.Set({"agents.qx_docpulse.metrics_sent.count", 1, 'c'});
  EXPECT_EQ(a.Size(), 2u);
  ASSERT_NE(a.Find("agents.qx_docpulse.metrics_sent.count"), nullptr);
  EXPECT_EQ(a.Points.get(), b.Points.get());
}

TEST(SampleTest, SetReplacesByName) {
  Sample s;
  // The first Set makes the map, the second finds the name and overwrites value and type in place.
  s.Set({"m.x", 1, 'g'});
  s.Set({"m.x", 5, 'c'});
  ASSERT_EQ(s.Size(), 1u);
  EXPECT_EQ(*s.Find("m.x"), (Specimen{"m.x", 5, 'c'}));
  EXPECT_EQ(s.Find("m.y"), nullptr);
}

TEST(SampleTest, EmptySampleHasNoMapAndNoObservations) {
  Sample s{1, ts::Ts(2u), nullptr};
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_EQ(s.Find("x"), nullptr);
  EXPECT_TRUE(s.GetObservations().empty());
  s.Points = std::make_shared<PointMap>();
  EXPECT_TRUE(s.GetObservations().empty());
}

TEST(SampleTest, GetObservationsFlattensEveryPoint) {
  Sample s{42, ts::Ts(1700000000u), std::make_shared<PointMap>()};
  s.Set({"a.gauge", 1.5, 'g'});
  s.Set({"a.count", 3, 'c'});
  s.Set({"a.counter", 1e12, 'd'});
  // The observation takes the specimen's own name, not the key.
  (*s.Points)["key.only"] = Specimen{"field.name", -2, 'g'};

  auto obs = s.GetObservations();
  // The map's order is unspecified, so the rows are sorted by name to match want, where a.count
  // precedes a.counter.
  std::sort(obs.begin(), obs.end(),
            [](const Observation& x, const Observation& y) { return x.Name < y.Name; });
  const ts::Ts at(1700000000u);
  const std::vector<Observation> want = {
      {42, "a.count", 3, 'c', at, 0},
      {42, "a.counter", 1e12, 'd', at, 0},
      {42, "a.gauge", 1.5, 'g', at, 0},
      {42, "field.name", -2, 'g', at, 0},
  };
  EXPECT_EQ(obs, want);
}

}  // namespace
}  // namespace qx::telemetry
