// The points made from real serverStatus replies (tests/fixtures/real/serverStatus) and from
// the hand-written typed ones (tests/fixtures/serverstatus): each against its reviewed golden
// file, and a few values checked against the replies by hand.
#include "fixtures/serverstatus/fixtures.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/qx-docpulse/serverstatus/serverstatus.h"
#include "agents/qx-docpulse/serverstatus/test_util.h"

namespace qx::serverstatus {
namespace {

using fixtures::Dialect;
using Points = std::map<std::string, telemetry::Specimen>;

struct Fixture {
  std::string name;  // the file's name, which names its golden file too
  std::string path;
  Dialect dialect;
};

// The real replies come first, each with the dialect its list gives it; the two hand-written files
// are always extended JSON.
std::vector<Fixture> AllFixtures() {
  std::vector<Fixture> out;
  for (const auto& f : fixtures::RealServerStatusFiles()) {
    out.push_back({f.name, fixtures::RealServerStatusPath(f.name), f.dialect});
  }
  for (const char* name : {"mmapv1-2.6.json", "mongos-4.4.json"}) {
    out.push_back({name, fixtures::ServerStatusFixturePath(name), Dialect::kExtended});
  }
  return out;
}

// The reply of a fixture. The locks fragment holds only "locks"; it is served here inside the
// smallest successful reply of the version it comes from.
std::vector<uint8_t> ReplyOf(const Fixture& f) {
  std::string error;
  std::vector<uint8_t> reply = fixtures::LoadReply(f.path, f.dialect, &error);
  // A failed load does not end the function: the empty reply is returned, and the tests that
  // assert on decoding stop there.
  EXPECT_FALSE(reply.empty()) << f.name << ": " << error;
  if (f.name != "percona-exporter-locks.json" || reply.empty()) return reply;
  bson_t whole = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&whole, "version", "4.2.8");
  BSON_APPEND_DOUBLE(&whole, "uptime", 0);
  BSON_APPEND_DOUBLE(&whole, "ok", 1);
  bson_t fragment;
  // `fragment` only borrows the bytes of `reply`, so it needs no destroy, but `reply` must stay
  // alive and unchanged until the concat is done.
  EXPECT_TRUE(bson_init_static(&fragment, reply.data(), reply.size()));
  // Appends the fragment's elements side by side with the version, uptime and ok, which puts
  // "locks" at the top level where a reply has it.
  bson_concat(&whole, &fragment);
  std::vector<uint8_t> out(bson_get_data(&whole), bson_get_data(&whole) + whole.len);
  bson_destroy(&whole);
  return out;
}

// Points is a std::map, so the lines are sorted by name whatever order the sender's map has;
// OrderedGolden is the one that shows that order.
std::string Golden(const Points& points) {
  std::string out;
  for (const auto& [name, p] : points) {
    char buf[64];
    // to_chars writes the shortest text that reads back as the same double and ignores the locale,
    // so the golden files are exact. It adds no terminating zero, hence the string is built up to
    // r.ptr.
    auto r = std::to_chars(buf, buf + sizeof(buf), p.Value);
    out += name + "\t" + p.Type + "\t" + std::string(buf, r.ptr) + "\n";
  }
  return out;
}

// Adds a point to `points` as the sender adds its count; where it lands in the map's order.
size_t AddCountPoint(std::shared_ptr<telemetry::PointMap> points) {
  telemetry::Sample sample{1, {}, std::move(points)};
  // Size() is evaluated before Set runs, so the count does not include its own point.
  sample.Set({"agents.qx_docpulse.metrics_sent.count", static_cast<double>(sample.Size()), 'c'});
  size_t at = 0;
  for (const auto& [name, p] : *sample.Points) {
    // Status metrics have type 'd' or 'g', so the first 'c' met is the added count, provided no
    // other count was in the map before. Without any 'c' the result would be the size of the map.
    if (p.Type == 'c') break;
    ++at;
  }
  return at;
}

// The points in the map's own order, which is the order of the datagrams, with the decoded
// fields the poll reads, and where a point added downstream (the sender's count) lands.
std::string OrderedGolden(const ServerStatus& status, const telemetry::PointMap& points) {
  // The first line holds decoded fields that give no point of their own or would be hard to tell
  // from one. An absent optional is written as "-", which keeps it distinct from a value of 0.
  std::string out = "version=" + status.Version + " host=" + status.Host +
                    " process=" + status.Process + " pid=" + std::to_string(status.Pid) +
                    " uptime=" + std::to_string(status.Uptime) + " ok=" + std::to_string(status.Ok);
  out += " connections=" + (status.Connections ? std::to_string(status.Connections->Current) + "/" +
                                                     std::to_string(status.Connections->Available)
                                               : std::string("-"));
  out += " localTime=" + (status.LocalTime ? std::to_string(*status.LocalTime) : "-");
  out += " lastFinished=" + (status.LastFinished ? std::to_string(*status.LastFinished) : "-");
  out += "\n";
  // Walks the map unsorted on purpose: a change in order alone changes the text and fails the
  // comparison.
  for (const auto& [name, p] : points) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof(buf), p.Value);
    out += name + "\t" + p.Type + "\t" + std::string(buf, r.ptr) + "\n";
  }
  // Works on a copy, so adding the count does not touch the caller's map.
  const size_t at = AddCountPoint(std::make_shared<telemetry::PointMap>(points));
  out += "count point at " + std::to_string(at) + "\n";
  return out;
}

// Only the last extension is dropped, as the names contain version dots:
// "otel-amdin26-2.6.12.json" becomes "ordered/otel-amdin26-2.6.12.txt". GoldenPath does the same
// for its own directory.
std::string OrderedGoldenPath(const std::string& fixture) {
  return fixtures::ServerStatusFixturePath("ordered/" + fixture.substr(0, fixture.rfind('.')) +
                                           ".txt");
}

std::string GoldenPath(const std::string& fixture) {
  return fixtures::ServerStatusFixturePath("golden/" + fixture.substr(0, fixture.rfind('.')) +
                                           ".txt");
}

// Helpers for tests that name a fixture and check single points. They report a wrong name as a
// test failure and return a stand-by result, so the remaining checks still run.
class RealReplies : public ::testing::Test {
 protected:
  // Loads and decodes the fixture again on every call, so a test that checks several points keeps
  // the result in a variable.
  static Points PointsOf(const std::string& fixture) {
    for (const Fixture& f : AllFixtures()) {
      if (f.name == fixture) return testutil::PointsOf(ReplyOf(f));
    }
    ADD_FAILURE() << "no fixture " << fixture;
    return {};
  }

  // Reads without inserting, and returns -1 after recording the failure, so a missing point cannot
  // be mistaken for an expected 0.
  static double At(const Points& p, const std::string& name) {
    auto it = p.find(name);
    if (it == p.end()) {
      ADD_FAILURE() << "missing " << name;
      return -1;
    }
    return it->second.Value;
  }

  // The prefix has to end in its dot to count one family only: "mongo.status.locks." does not
  // match a longer word that starts with "locks".
  static size_t Count(const Points& p, const std::string& prefix) {
    return testutil::NamesWith(p, prefix).size();
  }
};

TEST_F(RealReplies, EachMatchesItsGoldenFile) {
  // When the variable is set, with any value, the files are rewritten and not compared, so such a
  // run passes whatever the points are; the changes then have to be read in the files.
  const bool update = std::getenv("QX_UPDATE_GOLDEN") != nullptr;
  for (const Fixture& f : AllFixtures()) {
    const std::vector<uint8_t> reply = ReplyOf(f);
    ServerStatus status;
    // Decoded here for the sake of the error message; the points below come from a second decoding
    // inside the helper.
    auto s = status.UnmarshalBSON(reply.data(), reply.size());
    ASSERT_TRUE(s.ok()) << f.name << ": " << s.error().message();
    const std::string actual = Golden(testutil::PointsOf(reply));
    const std::string path = GoldenPath(f.name);
    if (update) {
      // Binary mode keeps the line ends as "\n" on every platform, so the file equals the text
      // built in memory.
      std::ofstream(path, std::ios::binary) << actual;
      continue;
    }
    EXPECT_EQ(actual, fixtures::ReadText(path)) << f.name << " against " << path;
  }
}

TEST_F(RealReplies, EachKeepsItsPointsInOrder) {
  const bool update = std::getenv("QX_UPDATE_GOLDEN") != nullptr;
  for (const Fixture& f : AllFixtures()) {
    const std::vector<uint8_t> reply = ReplyOf(f);
    ServerStatus status;
    auto s = status.UnmarshalBSON(reply.data(), reply.size());
    ASSERT_TRUE(s.ok()) << f.name << ": " << s.error().message();
    // Uses the map as MakeStatusPoints returns it, since turning it into Points would sort it by
    // name and hide the order.
    const std::string actual = OrderedGolden(status, *MakeStatusPoints(status));
    const std::string path = OrderedGoldenPath(f.name);
    if (update) {
      std::ofstream(path, std::ios::binary) << actual;
      continue;
    }
    EXPECT_EQ(actual, fixtures::ReadText(path)) << f.name << " against " << path;
  }
}

// Second after second, the reused map holds what a map built anew would, in its order, and a
// point added by a holder lands where it would in a new map; whatever the holders did to it.
TEST_F(RealReplies, StatusPointsKeepEachReplyInOrderSecondAfterSecond) {
  // A fixture decoded once, with the text that every map made from it must give.
  struct Decoded {
    std::string name;
    ServerStatus status;
    std::string golden;
  };
  std::vector<Decoded> all;
  for (const Fixture& f : AllFixtures()) {
    // The expected text comes from the files of the ordered test above, also in an update run, so
    // those must be current before this test can pass.
    Decoded d{f.name, {}, fixtures::ReadText(OrderedGoldenPath(f.name))};
    // These bytes are gone at the end of this pass, while the status is used in all the rounds
    // below; the decoded status must not depend on them.
    const std::vector<uint8_t> reply = ReplyOf(f);
    ASSERT_TRUE(d.status.UnmarshalBSON(reply.data(), reply.size()).ok()) << f.name;
    all.push_back(std::move(d));
  }
  // What a holder does with the map before letting go of it.
  enum Holder { kCounts, kAddsTwo, kChangesAName, kErasesOne, kKeepsIt };
  // One object for all rounds and fixtures, so a map last filled from one server version is
  // refilled from another, with other names in it.
  StatusPoints points;
  std::shared_ptr<telemetry::PointMap> kept;
  for (int round = 0; round < 3; ++round) {
    for (const Decoded& d : all) {
      // A plain kCounts follows each disturbing holder, so the effect of each on the next map is
      // checked by itself before another one is tried.
      for (Holder h : {kCounts, kCounts, kAddsTwo, kCounts, kChangesAName, kCounts, kErasesOne,
                       kCounts, kKeepsIt, kCounts}) {
        std::shared_ptr<telemetry::PointMap> m = points.Make(d.status);
        // The text is first made from a copy of the map, which leaves `m` untouched until its
        // order has been written down.
        std::string text = OrderedGolden(d.status, *m);
        // The key and the Name inside the point are separate strings. The golden text prints only
        // the key, so a Name cleared by an earlier holder would go unnoticed without this check.
        for (const auto& [name, p] : *m) ASSERT_EQ(name, p.Name) << d.name;
        // Replaces the position found on the copy with the one found on the reused map itself,
        // whose order under insertion could differ from that of a fresh copy.
        text.erase(text.rfind("count point at "));
        text += "count point at " + std::to_string(AddCountPoint(m)) + "\n";
        ASSERT_EQ(text, d.golden) << d.name << " round " << round << " holder " << h;
        switch (h) {
          case kCounts:
            break;
          case kAddsTwo:
            // A second added point besides the count, under a name that is not in the catalogue;
            // the next map must show neither of them.
            m->try_emplace("mongo.status.faults",
                           telemetry::Specimen{"mongo.status.faults", 1, 'c'});
            break;
          case kChangesAName:
            // Damages the point but leaves its key in place, so the map still looks complete by
            // its keys alone.
            m->begin()->second.Name.clear();
            m->begin()->second.Value = -1;
            break;
          case kErasesOne:
            // Takes away a name the next reply needs again, which must return at its old place in
            // the order.
            m->erase(m->begin());
            break;
          case kKeepsIt:
            kept = m;  // still held while the next one is made
            break;
        }
        // `kept` lives through exactly one further Make, that of the kCounts after kKeepsIt.
        // Released earlier, it would no longer test a map that is still in use; released later,
        // the maps after it would be affected too.
        if (h != kKeepsIt) kept.reset();
      }
    }
  }
}

// Pins down when the map is reused: the same object comes back once no caller holds it, and a
// different one while somebody does.
TEST(StatusPoints, ReusesTheMapItGotBack) {
  const std::vector<uint8_t> reply = testutil::Bson(
      R"({"version": "4.2.8", "uptime": 5, "ok": 1, "connections": {"current": 3}})");
  ServerStatus status;
  ASSERT_TRUE(status.UnmarshalBSON(reply.data(), reply.size()).ok());
  StatusPoints points;
  // The returned pointer is dropped at the end of this statement, which is what gives the map
  // back. Only its address is kept, for comparison, and it is not read through.
  const telemetry::PointMap* first = points.Make(status).get();
  auto second = points.Make(status);
  EXPECT_EQ(second.get(), first);
  // `second` must stay alive up to the comparison; if it were released first, the same address
  // could rightly come back.
  auto third = points.Make(status);  // the second is still held
  EXPECT_NE(third.get(), second.get());
}

// A reply whose catalogue documents hold every element type, some where numbers are expected.
constexpr std::string_view kEveryType = R"({"version": "4.2.8", "uptime": 7, "ok": 1,
    "asserts": {"regular": 1, "bin": {"$binary": {"base64": "AAE=", "subType": "00"}},
      "re": {"$regularExpression": {"pattern": "a", "options": "i"}}, "code": {"$code": "x"},
      "sym": {"$symbol": "s"}, "undef": {"$undefined": true}, "msg": {"$numberDecimal": "1.5"},
      "min": {"$minKey": 1}, "max": {"$maxKey": 1}, "ts": {"$timestamp": {"t": 1, "i": 2}},
      "oid": {"$oid": "5f5a1c2b3d4e5f6a7b8c9d0e"}, "nul": null, "arr": [1, {"a": 2}],
      "cws": {"$code": "x", "$scope": {"y": 1}},
      "dbp": {"$dbPointer": {"$ref": "c", "$id": {"$oid": "5f5a1c2b3d4e5f6a7b8c9d0e"}}},
      "warning": 2, "user": true, "rollovers": "3"},
    "metrics": {"document": {"deleted": 5, "inserted": false}, "cursor": {"timedOut": 3}},
    "connections": {"current": 4, "available": 6},
    "locks": {"Global": {"acquireCount": {"r": 1, "W": 2}}},
    "wiredTiger": {"cache": {"bytes currently in the cache": 7, "x": []}}})";

// What decoding `reply` gives: the error, or a digest of the points in the map's order.
std::string Outcome(const std::vector<uint8_t>& reply) {
  // Success and failure both end in a digest of text, so a changed error message shows up just as
  // a changed point does.
  ServerStatus status;
  auto s = status.UnmarshalBSON(reply.data(), reply.size());
  std::string text =
      s.ok() ? OrderedGolden(status, *MakeStatusPoints(status)) : s.error().message();
  // The result is the upper half of the 64-bit hash as eight hex digits. It tells that an outcome
  // changed but not what changed; to see that, the text has to be printed for the byte in
  // question.
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(h >> 32));
  return buf;
}

// Every byte of two replies changed in three ways: each decodes, or fails with its message,
// exactly as it did before the catalogue's documents were walked without libbson.
TEST(UnmarshalBSON, EveryChangedByteDecodesAsBefore) {
  const std::pair<std::string, std::vector<uint8_t>> replies[] = {
      {"every-type", testutil::Bson(kEveryType)},
      {"mongos-4.4", fixtures::LoadReply(fixtures::ServerStatusFixturePath("mongos-4.4.json"),
                                         Dialect::kExtended)},
  };
  const bool update = std::getenv("QX_UPDATE_GOLDEN") != nullptr;
  for (const auto& [name, good] : replies) {
    ASSERT_FALSE(good.empty()) << name;
    // The first line is the outcome of the unchanged reply, a reference for the lines of changed
    // bytes below it.
    std::string actual = "whole " + Outcome(good) + "\n";
    for (size_t i = 0; i < good.size(); ++i) {
      actual += std::to_string(i);
      for (int kind = 0; kind < 3; ++kind) {
        // A fresh copy for each change, so exactly one byte differs from the good reply and
        // changes never add up.
        std::vector<uint8_t> bad = good;
        // The three changes are all bits flipped, zero, and one more: 0x05 becomes 0xfa, 0x00 and
        // 0x06. One more than 0xff wraps to 0, and zeroing a byte that is 0 already gives the
        // outcome of the whole reply again.
        bad[i] = kind == 0   ? static_cast<uint8_t>(bad[i] ^ 0xff)
                 : kind == 1 ? uint8_t{0}
                             : static_cast<uint8_t>(bad[i] + 1);
        actual += " " + Outcome(bad);
      }
      // One line per byte offset with its three digests, so a difference in the file points to the
      // offset and the kind of change.
      actual += "\n";
    }
    const std::string path = fixtures::ServerStatusFixturePath("changed/" + name + ".txt");
    if (update) {
      std::ofstream(path, std::ios::binary) << actual;
      continue;
    }
    EXPECT_EQ(actual, fixtures::ReadText(path)) << name << " against " << path;
  }
}

// Covers old and new servers and a router, since the total is computed from the six operation
// counters and not read from the reply.
TEST_F(RealReplies, OpcountersTotal) {
  const std::pair<const char*, double> cases[] = {
      {"percona-exporter-server_status-2.6.7.json", 1323696},
      {"otel-amdin26-2.6.12.json", 96},
      {"percona-exporter-diagnostic_data-3.6.20.json", 338},
      {"otel-admin40-4.0.25.json", 22},
      {"datadog-serverStatus-4.1.13-shape-only.json", 8199},
      {"percona-exporter-get_diagnostic_data-4.2.8.json", 75620},
      {"mmapv1-2.6.json", 12882},
      {"mongos-4.4.json", 81240},
  };
  for (const auto& [fixture, total] : cases) {
    EXPECT_EQ(At(PointsOf(fixture), "mongo.status.opcounters.total"), total) << fixture;
  }
}

TEST_F(RealReplies, LockFamiliesByLayout) {
  // Before 3.0: 8 totals and 8 per database; from 3.0: 16 per resource.
  const std::pair<const char*, size_t> cases[] = {
      {"percona-exporter-server_status-2.6.7.json", 8 + 3 * 8},  // admin, local, a-db
      {"otel-amdin26-2.6.12.json", 8 + 2 * 8},                   // admin, local
      {"mmapv1-2.6.json", 8 + 3 * 8},                            // admin, local, shop-orders
      {"percona-exporter-diagnostic_data-3.6.20.json", 5 * 16},
      {"otel-admin40-4.0.25.json", 4 * 16},
      {"datadog-serverStatus-4.1.13-shape-only.json", 6 * 16},
      {"percona-exporter-get_diagnostic_data-4.2.8.json", 7 * 16},
      {"percona-exporter-locks.json", 7 * 16},
      {"mongos-4.4.json", 0},
  };
  // The expected counts are written as products: three databases before 3.0 give 8 + 24 = 32
  // names, and five resources give 80. A router's reply without locks gives none, not a set of
  // zeros.
  for (const auto& [fixture, count] : cases) {
    EXPECT_EQ(Count(PointsOf(fixture), "mongo.status.locks."), count) << fixture;
  }
  // The old layout has the totals and the databases under different names. The database "a-db"
  // appears as a_db in the metric name, so the checks use the changed form.
  const Points p267 = PointsOf("percona-exporter-server_status-2.6.7.json");
  EXPECT_EQ(At(p267, "mongo.status.locks.totals.time_locked_us.global_w"), 7097013);
  EXPECT_EQ(At(p267, "mongo.status.locks.database.a_db.time_locked_us.db_r"), 986732);
  EXPECT_EQ(At(p267, "mongo.status.locks.database.local.time_acquiring_us.db_w"), 2);
  const Points p428 = PointsOf("percona-exporter-get_diagnostic_data-4.2.8.json");
  // A long resource name is lower-cased as a whole, with no underscores put between its words, and
  // has the full 16 names.
  EXPECT_EQ(Count(p428, "mongo.status.locks.replicationstatetransition."), 16u);
  const Points frag = PointsOf("percona-exporter-locks.json");
  // In the newer layout "database" is a resource like any other, so its metrics follow the word
  // directly, where the older layout has a database's name.
  EXPECT_EQ(At(frag, "mongo.status.locks.collection.acquire_count.exclusive"), 1099);
  EXPECT_EQ(At(frag, "mongo.status.locks.database.time_acquiring_us.exclusive"), 21319);
  EXPECT_EQ(At(frag, "mongo.status.locks.database.acquire_count.shared"), 0);
}

TEST_F(RealReplies, WiredTigerCacheAndCheckpointTimes) {
  // The times are in milliseconds as the reply gives them, and the points are in microseconds: 237
  // in the last row must be sent as 237000.
  struct Case {
    const char* fixture;
    double cache_bytes;
    double max_bytes;
    double max_ms, min_ms, recent_ms, total_ms;
  } cases[] = {
      {"percona-exporter-diagnostic_data-3.6.20.json", 101592, 3109027840, 22, 22, 22, 22},
      {"otel-admin40-4.0.25.json", 32825, 2447376384, 6, 6, 6, 6},
      {"datadog-serverStatus-4.1.13-shape-only.json", 12, 12, 12, 12, 12, 12},
      {"percona-exporter-get_diagnostic_data-4.2.8.json", 4148341, 16241393664, 237, 12, 23, 4288},
  };
  const std::string t = "mongo.status.wired_tiger.transaction.";
  for (const Case& c : cases) {
    const Points p = PointsOf(c.fixture);
    EXPECT_EQ(At(p, "mongo.status.wired_tiger.cache.bytes_in_cache"), c.cache_bytes) << c.fixture;
    // A size is a level and the checkpoint total below is a counter; a mix-up of types would not
    // show in the values.
    EXPECT_EQ(p.at("mongo.status.wired_tiger.cache.bytes_in_cache").Type, 'g');
    EXPECT_EQ(At(p, "mongo.status.wired_tiger.cache.max_bytes_configured"), c.max_bytes);
    EXPECT_EQ(At(p, t + "checkpoint_max_time_us"), c.max_ms * 1000) << c.fixture;
    EXPECT_EQ(At(p, t + "checkpoint_min_time_us"), c.min_ms * 1000) << c.fixture;
    EXPECT_EQ(At(p, t + "checkpoint_most_recent_time_us"), c.recent_ms * 1000) << c.fixture;
    EXPECT_EQ(At(p, t + "checkpoint_total_time_us"), c.total_ms * 1000) << c.fixture;
    EXPECT_EQ(p.at(t + "checkpoint_total_time_us").Type, 'd');
  }
  // The 2.6 servers and the router have no WiredTiger document, so the whole family is absent and
  // not sent as zeros.
  for (const char* fixture : {"percona-exporter-server_status-2.6.7.json",
                              "otel-amdin26-2.6.12.json", "mmapv1-2.6.json", "mongos-4.4.json"}) {
    EXPECT_EQ(Count(PointsOf(fixture), "mongo.status.wired_tiger."), 0u) << fixture;
  }
}

TEST_F(RealReplies, OldServerSections) {
  const Points p267 = PointsOf("percona-exporter-server_status-2.6.7.json");
  // A 64-bit count that the dump wrote as a text, typed again by the loader.
  EXPECT_EQ(At(p267, "mongo.status.global_lock.total_time_us"), 127859430000);
  // 01:29:27.458 less 21:25:57.012 the day before.
  EXPECT_EQ(At(p267, "mongo.status.background_flushing.since_last_finished_ms"), 14610446);
  // These three come from separate documents, the journal timings and two parts of the metrics
  // document, and each is compared with the number in the reply.
  EXPECT_EQ(At(p267, "mongo.status.dur.time_ms.dt"), 3187);
  EXPECT_EQ(At(p267, "mongo.status.metrics.cursor.timed_out"), 3);
  EXPECT_EQ(At(p267, "mongo.status.metrics.storage.freelist.search.scanned"), 260603);

  // The hand-written 2.6 reply has record statistics with both a total and a database: 41 is read
  // from the total's own field and is not a sum, and 39 is the part of "shop-orders", whose dash
  // becomes an underscore.
  const Points mm = PointsOf("mmapv1-2.6.json");
  EXPECT_EQ(At(mm, "mongo.status.background_flushing.since_last_finished_ms"), 1500);
  EXPECT_EQ(At(mm, "mongo.status.record_stats.totals.accesses_not_in_memory"), 41);
  EXPECT_EQ(At(mm, "mongo.status.record_stats.database.shop_orders.accesses_not_in_memory"), 39);
  EXPECT_EQ(At(mm, "mongo.status.locks.database.shop_orders.time_locked_us.db_r"), 986732);
  // Comparing a fraction exactly is fine here: the literal and the parsed text are the same
  // decimal and give the same double.
  EXPECT_EQ(At(mm, "mongo.status.dur.journaled_mb"), 0.098304);
  // metrics.cursor is read, not the older top-level "cursors".
  EXPECT_EQ(At(mm, "mongo.status.metrics.cursor.timed_out"), 5);
  EXPECT_EQ(At(mm, "mongo.status.metrics.cursor.open.total"), 2);

  // The newer document counts as soon as it is there, even when it says 0; a choice made on the
  // value would wrongly send the 3.
  const Points p4113 = PointsOf("datadog-serverStatus-4.1.13-shape-only.json");
  EXPECT_EQ(At(p4113, "mongo.status.metrics.cursor.open.total"), 0);  // "cursors" says 3
}

TEST_F(RealReplies, TheTwoKeysTheServerSpellsItsOwnWay) {
  // Both values differ from 0, the value sent for a key that is not found, so a reader looking for
  // the misspelled keys could not pass.
  const Points p = PointsOf("mongos-4.4.json");
  EXPECT_EQ(At(p, "mongo.status.network.tcp_fastopen.kernel_setting"), 1);
  EXPECT_EQ(At(p, "mongo.status.hedging_metrics.num_advantageously_hedged_operations"), 212);
  // One of the two router cursor counts that MinimalReply expects to be absent; here the reply has
  // it.
  EXPECT_EQ(At(p, "mongo.status.metrics.cursor.open.multitarget"), 1);
}

}  // namespace
}  // namespace qx::serverstatus
