// The decoding of serverStatus replies and the metrics made from them, case by case.
#include "agents/qx-docpulse/serverstatus/serverstatus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "agents/qx-docpulse/serverstatus/test_util.h"

namespace qx::serverstatus {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testutil::Bson;
using testutil::Decode;
using testutil::NamesWith;
using testutil::PointsOf;

// Every number is different, so a swapped mode or group shows up as a wrong value. Capital keys
// appear only under "." and small ones only under "admin". The same text is also decoded with a
// 3.0 version, to show that the version and not the shape picks the layout.
constexpr const char* kLocks26 = R"({
  ".": {"timeLockedMicros": {"R": {"$numberLong": "11"}, "W": {"$numberLong": "12"}},
        "timeAcquiringMicros": {"R": {"$numberLong": "13"}, "W": {"$numberLong": "14"}}},
  "admin": {"timeLockedMicros": {"r": {"$numberLong": "21"}, "w": {"$numberLong": "22"}},
            "timeAcquiringMicros": {"r": {"$numberLong": "23"}, "w": {"$numberLong": "24"}}}})";

// Puts `version` inside quotes but `locks` in as raw JSON, so the second argument must be a
// complete JSON value. The uptime of 10 gives DecodingReplacesEverything something that has to be
// reset.
std::string WithLocks(const std::string& version, const std::string& locks) {
  return R"({"version": ")" + version + R"(", "uptime": 10.0, "ok": 1.0, "locks": )" + locks + "}";
}

TEST(UnmarshalBSON, OldLockLayoutBefore30) {
  ServerStatus s;
  ASSERT_TRUE(Decode(Bson(WithLocks("2.6.12", kLocks26)), &s).ok());
  EXPECT_EQ(s.LocksVersion, LockMode::kLocks24);
  ASSERT_TRUE(s.Locks24.has_value());
  EXPECT_FALSE(s.Locks30.has_value());
  EXPECT_EQ(s.Locks24->Totals.TimeLockedMicros.GlobalR, 11);
  EXPECT_EQ(s.Locks24->Totals.TimeLockedMicros.GlobalW, 12);
  EXPECT_EQ(s.Locks24->Totals.TimeAcquiringMicros.GlobalW, 14);
  // The "." member goes to Totals and is not repeated here, which leaves "admin" as the one
  // database.
  ASSERT_THAT(s.Locks24->Database, SizeIs(1));
  EXPECT_EQ(s.Locks24->Database[0].first, "admin");
  EXPECT_EQ(s.Locks24->Database[0].second.TimeLockedMicros.DbR, 21);
  EXPECT_EQ(s.Locks24->Database[0].second.TimeAcquiringMicros.DbW, 24);
}

// 3.0.0 is the lowest version of the new layout, so this and the 2.6.12 case stand on either side
// of the switch.
TEST(UnmarshalBSON, NewLockLayoutFrom30) {
  ServerStatus s;
  ASSERT_TRUE(Decode(Bson(WithLocks("3.0.0", kLocks26)), &s).ok());
  EXPECT_EQ(s.LocksVersion, LockMode::kLocks30);
  ASSERT_TRUE(s.Locks30.has_value());
  EXPECT_FALSE(s.Locks24.has_value());
  // In this layout "." has no special meaning and is kept as a resource like the others, in reply
  // order.
  ASSERT_THAT(s.Locks30->M, SizeIs(2));
  EXPECT_EQ(s.Locks30->M[0].first, ".");
  EXPECT_EQ(s.Locks30->M[1].first, "admin");
  // The old modes' keys read as the new modes.
  EXPECT_EQ(s.Locks30->M[1].second.AcquireCount.Shared, 0);
}

// The "-rc1" suffix does not disturb the choice of layout. The counts mix 32-bit, 64-bit and
// double values, and each letter has its own number, so mixing up "r" with "R" or "w" with "W"
// would fail.
TEST(UnmarshalBSON, NewLockLayoutModes) {
  ServerStatus s;
  ASSERT_TRUE(Decode(Bson(WithLocks("4.0.3-rc1", R"({"Global": {
      "acquireCount": {"r": 1, "w": 2, "R": 3, "W": 4}, "acquireWaitCount": {"r": 5},
      "deadlockCount": {"W": {"$numberLong": "6"}}, "timeAcquiringMicros": {"w": 7.0}}})")),
                     &s)
                  .ok());
  // Stops the test here if the layout is unset, since the next line dereferences the optional.
  ASSERT_TRUE(s.Locks30.has_value());
  const Locks30Data& g = s.Locks30->M.at(0).second;
  EXPECT_EQ(g.AcquireCount.IntentShared, 1);
  EXPECT_EQ(g.AcquireCount.IntentExclusive, 2);
  EXPECT_EQ(g.AcquireCount.Shared, 3);
  EXPECT_EQ(g.AcquireCount.Exclusive, 4);
  EXPECT_EQ(g.AcquireWaitCount.IntentShared, 5);
  EXPECT_EQ(g.DeadlockCount.Exclusive, 6);
  EXPECT_EQ(g.TimeAcquiringMicros.IntentExclusive, 7);
}

// Covers a missing document, an empty one under a new and an old version, and a number in its
// place. LocksVersion stays at its default kLocks24 even for 4.2.8, so a reader must test the
// optionals and not rely on the version field alone.
TEST(UnmarshalBSON, NoOrEmptyLocksLeaveBothLayoutsUnset) {
  for (const char* json :
       {R"({"version": "4.2.8", "ok": 1.0})", R"({"version": "4.2.8", "ok": 1.0, "locks": {}})",
        R"({"version": "2.6.7", "ok": 1.0, "locks": {}})",
        R"({"version": "4.2.8", "ok": 1.0, "locks": 12})"}) {
    ServerStatus s;
    ASSERT_TRUE(Decode(Bson(json), &s).ok()) << json;
    EXPECT_EQ(s.LocksVersion, LockMode::kLocks24) << json;
    EXPECT_FALSE(s.Locks24.has_value()) << json;
    EXPECT_FALSE(s.Locks30.has_value()) << json;
  }
}

TEST(UnmarshalBSON, Errors) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"version": "4.2.8", "uptime": 5.0})", "error running serverStatus"},
      {R"({"version": "4.2.8", "ok": 0.0})", "error running serverStatus"},
      {R"({"ok": 0.0, "errmsg": "not authorized on admin to execute command { serverStatus: 1 }",
           "code": 13})",
       "error running serverStatus: unauthorized"},
      {R"({"ok": 0.0, "errmsg": "command failed", "codeName": "Unauthorized"})",
       "error running serverStatus: unauthorized"},
      // Only a whole 1 is success.
      {R"({"version": "4.2.8", "ok": 1.5})", "error running serverStatus"},
      {R"({"version": "4.2.8", "ok": 0.99})", "error running serverStatus"},
      {R"({"version": "4.2.8", "ok": "1"})", "error running serverStatus"},
      {R"({"version": "4.2", "ok": 1.0})", "bad version: 4.2"},
      {R"({"version": "4.x.1", "ok": 1.0})", "bad version: 4.x.1"},
      {R"({"version": "4.10000.1", "ok": 1.0})", "bad version: 4.10000.1"},
      {R"({"version": "4.2.8.1-rc0", "ok": 1.0})", "bad version: 4.2.8.1-rc0"},
      {R"({"ok": 1.0})", "bad version: "},
      // The version text is strict, even when "ok" says failure.
      {R"({"version": 4.2, "ok": 1.0})",
       "error decoding key version: cannot decode double into a string type"},
      {R"({"version": {"$numberInt": "4"}, "ok": 0.0})",
       "error decoding key version: cannot decode 32-bit integer into a string type"},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so nothing decoded earlier can influence the result.
    ServerStatus s;
    auto st = Decode(Bson(c.json), &s);
    // error() is read on the next line, so the status must be known to be a failure first.
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_EQ(st.error().message(), c.error) << c.json;
  }
}

// Compares whole error objects, as a caller would, instead of message texts. "Unauthorized"
// qualifies for the second error because it contains "authoriz".
TEST(UnmarshalBSON, FixedErrorsCompareEqual) {
  ServerStatus s;
  EXPECT_EQ(Decode(Bson(R"({"ok": 0})"), &s).error(), ErrServerStatus());
  EXPECT_EQ(Decode(Bson(R"({"ok": 0, "errmsg": "Unauthorized"})"), &s).error(),
            ErrServerStatusUnauthorized());
}

// The counterpart of the "ok" values in Errors: number types and true all read as 1, while the
// text "1" and the fractions 1.5 and 0.99 do not count as success.
TEST(UnmarshalBSON, SuccessForEveryNumericOne) {
  for (const char* ok : {"1", "1.0", R"({"$numberLong": "1"})", "true"}) {
    ServerStatus s;
    auto st = Decode(Bson(std::string(R"({"version": "3.6.20", "ok": )") + ok + "}"), &s);
    // The message is fetched only on failure, because a successful status has no error to read.
    EXPECT_TRUE(st.ok()) << ok << ": " << (st.ok() ? "" : st.error().message());
    EXPECT_EQ(s.Ok, 1) << ok;
  }
}

// One reply with every kind of named field, the integers in both 32- and 64-bit form. The unlisted
// "totalCreated" must not disturb its neighbours, and an empty "wiredTiger" document is enough to
// set the flag.
TEST(UnmarshalBSON, NamedFields) {
  ServerStatus s;
  ASSERT_TRUE(Decode(Bson(R"({"host": "db1:27017", "version": "4.4.10-rc1", "process": "mongod",
      "pid": {"$numberLong": "4127"}, "uptime": 64054.9,
      "localTime": {"$date": {"$numberLong": "1700000000500"}},
      "connections": {"current": 3, "available": {"$numberLong": "838857"}, "totalCreated": 9},
      "writeBacksQueued": true, "wiredTiger": {}, "ok": 1.0})"),
                     &s)
                  .ok());
  EXPECT_EQ(s.Host, "db1:27017");
  EXPECT_EQ(s.Version, "4.4.10-rc1");
  EXPECT_EQ(s.Process, "mongod");
  EXPECT_EQ(s.Pid, 4127);
  // 64054.9 is cut to whole seconds, not rounded up to 64055.
  EXPECT_EQ(s.Uptime, 64054);
  // Comparing an optional with a plain value is false when it is unset, so this also checks that
  // the date was found.
  EXPECT_EQ(s.LocalTime, 1700000000500);
  ASSERT_TRUE(s.Connections.has_value());
  EXPECT_EQ(s.Connections->Current, 3);
  EXPECT_EQ(s.Connections->Available, 838857);
  EXPECT_TRUE(s.WriteBacksQueued);
  EXPECT_TRUE(s.WiredTiger);
  EXPECT_EQ(s.Ok, 1);
}

// None of the wrong types makes the call fail; they read as if the field were missing. A date
// written as text is not a BSON date, so LocalTime stays unset, and a "wiredTiger" that is a
// number does not count as the document.
TEST(UnmarshalBSON, MissingOrMistypedFieldsReadAsZero) {
  ServerStatus s;
  ASSERT_TRUE(Decode(Bson(R"({"version": "4.4.10", "ok": 1.0, "host": 7, "uptime": "long",
      "localTime": "2023-01-01T00:00:00Z", "connections": 12, "wiredTiger": 1})"),
                     &s)
                  .ok());
  EXPECT_EQ(s.Host, "");
  EXPECT_EQ(s.Uptime, 0);
  EXPECT_FALSE(s.LocalTime.has_value());
  // No connections document: the poll raises no connection-limit event for such a reply.
  EXPECT_FALSE(s.Connections.has_value());
  EXPECT_FALSE(s.WiredTiger);
}

// Decodes twice into the same record. The first reply leaves Locks24 set and Uptime at 10; the
// second has neither field, so anything that survives was not cleared.
TEST(UnmarshalBSON, DecodingReplacesEverything) {
  ServerStatus s;
  ASSERT_TRUE(Decode(Bson(WithLocks("2.6.12", kLocks26)), &s).ok());
  ASSERT_TRUE(Decode(Bson(R"({"version": "4.2.8", "ok": 1.0})"), &s).ok());
  EXPECT_FALSE(s.Locks24.has_value());
  EXPECT_EQ(s.Uptime, 0);
}

TEST(UnmarshalBSON, MalformedBSONIsAnErrorNotACrash) {
  const std::vector<uint8_t> good = Bson(R"({"version": "4.2.8", "uptime": 3.0,
      "asserts": {"regular": 1, "user": 2}, "connections": {"current": 1},
      "locks": {"Global": {"acquireCount": {"r": 1}}}, "ok": 1.0})");
  ServerStatus s;
  ASSERT_TRUE(Decode(good, &s).ok());

  // The smallest BSON document has five bytes, a four-byte length and a closing zero, so both of
  // these inputs are too short to be one.
  EXPECT_FALSE(s.UnmarshalBSON(nullptr, 0).ok());
  EXPECT_FALSE(s.UnmarshalBSON(good.data(), 4).ok());
  // Every cut of the document, and every byte flipped in turn, fails or decodes; it never reads
  // outside the buffer (the sanitizer builds check that).
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
    // The length in the header still states the full size, so each shorter buffer contradicts it
    // and must fail. The same record is used throughout, which also shows that a failed decode
    // leaves it usable for the next one.
    EXPECT_FALSE(s.UnmarshalBSON(cut.data(), cut.size()).ok()) << n;
  }
  // Starts after the four bytes of the document's length and stops before its closing zero, so the
  // changes fall on types, keys, values and inner lengths.
  for (size_t i = 4; i + 1 < good.size(); ++i) {
    std::vector<uint8_t> bad = good;
    bad[i] ^= 0xff;
    // The outcome is not asserted: a changed digit of a number still gives valid BSON, while a
    // changed type or length may not.
    auto st = s.UnmarshalBSON(bad.data(), bad.size());
    // A reply that still decodes may hold odd values, such as NaN or huge numbers, and flattening
    // has to cope with them. The points themselves do not matter here.
    if (st.ok()) (void)MakeStatusPoints(s);
  }

  // A sub-document whose length runs past its parent.
  std::vector<uint8_t> bad = good;
  // sizeof(key) is 8, the seven letters and the closing zero. The search therefore matches the
  // whole BSON key, and `at` plus 8 is the first byte of its value.
  const char key[] = "asserts";
  auto at = std::search(bad.begin(), bad.end(), key, key + sizeof(key));
  ASSERT_NE(at, bad.end());
  // BSON lengths are little-endian, so setting the two lowest bytes to 0xff makes the length at
  // least 65535, far more than this small reply holds.
  at[sizeof(key)] = 0xff;  // the document's length, now past the end of the reply
  at[sizeof(key) + 1] = 0xff;
  auto st = s.UnmarshalBSON(bad.data(), bad.size());
  ASSERT_FALSE(st.ok());
  // The offset of the broken value, after its key.
  EXPECT_EQ(st.error().message(), "error decoding serverStatus reply: invalid BSON at offset " +
                                      std::to_string(at - bad.begin() + sizeof(key)));
}

// --- The metrics of a reply.

TEST(StatusMetrics, OpcountersTotalAndInflightOps) {
  // The counters add up to 1+2+3+4+5+6 = 21 although they arrive as three number types. The
  // operations in flight are the queue and both kinds of active client, 2+3+4 = 9, sent as a gauge
  // and not as a counter.
  auto p = PointsOf(R"({"version": "4.2.8", "ok": 1.0,
      "opcounters": {"insert": 1, "query": {"$numberLong": "2"}, "update": 3.0, "delete": 4,
                     "getmore": 5, "command": 6},
      "globalLock": {"currentQueue": {"total": 2}, "activeClients": {"readers": 3, "writers": 4}}})");
  EXPECT_EQ(p.at("mongo.status.opcounters.total"),
            (telemetry::Specimen{"mongo.status.opcounters.total", 21, 'd'}));
  EXPECT_EQ(p.at("mongo.status.inflight_ops.total"),
            (telemetry::Specimen{"mongo.status.inflight_ops.total", 9, 'g'}));
}

TEST(StatusMetrics, SinceLastFlush) {
  // Ends in a comma, so another member must follow and the caller must close the outer brace.
  const std::string head = R"({"version": "2.6.12", "ok": 1.0, )";
  const std::string local = R"("localTime": {"$date": {"$numberLong": "1700000001500"}})";
  const char* name = "mongo.status.background_flushing.since_last_finished_ms";
  // Builds a reply with a local time of 1700000001500 and the given JSON as the last flush, so the
  // cases below differ in that one value.
  auto flushed = [&](const std::string& last) {
    return PointsOf(head + local + R"(, "backgroundFlushing": {"flushes": 3, "last_finished": )" +
                    last + "}}");
  };
  auto p = flushed(R"({"$date": {"$numberLong": "1700000000000"}})");
  ASSERT_TRUE(p.count(name));
  // The local time minus the last flush, 1700000001500 - 1700000000000.
  EXPECT_EQ(p.at(name).Value, 1500);
  EXPECT_EQ(p.at(name).Type, 'g');
  EXPECT_EQ(p.at("mongo.status.background_flushing.flushes").Value, 3);
  // Before the first flush the server reports the epoch; the zero time likewise means never.
  EXPECT_FALSE(flushed(R"({"$date": {"$numberLong": "0"}})").count(name));
  EXPECT_FALSE(flushed(R"({"$date": {"$numberLong": "-62135596800000"}})").count(name));
  // A time given as text is not a date, so LastFinished stays unset and no age is sent. The next
  // line does the same with the whole document missing.
  EXPECT_FALSE(flushed(R"("2023-11-14T22:13:20Z")").count(name));
  EXPECT_FALSE(PointsOf(head + local + "}").count(name));
  // Without the reply's own time there is nothing to measure from.
  EXPECT_FALSE(PointsOf(head + R"("backgroundFlushing": {"last_finished":
      {"$date": {"$numberLong": "1700000000000"}}}})")
                   .count(name));
}

// Each value comes through as a double whatever its BSON type: true is 1, false is 0, and the
// fraction of 2.5 is kept. The 64-bit limit of 10^12 would not fit in 32 bits.
TEST(StatusMetrics, ValuesOfEveryNumericKind) {
  auto p = PointsOf(R"({"version": "4.4.10", "ok": 1.0,
      "flowControl": {"enabled": true, "targetRateLimit": {"$numberLong": "1000000000000"}},
      "network": {"tcpFastOpen": {"serverSupported": false, "kernelSetting": 3},
                  "bytesIn": 2.5, "bytesOut": "12", "numRequests": {"n": 1}},
      "transactions": {"totalAborted": 7, "retriedStatementsCount": 8}})");
  EXPECT_EQ(p.at("mongo.status.flow_control.enabled").Value, 1);
  EXPECT_EQ(p.at("mongo.status.flow_control.target_rate_limit").Value, 1e12);
  EXPECT_EQ(p.at("mongo.status.network.tcp_fastopen.server_supported").Value, 0);
  EXPECT_EQ(p.at("mongo.status.network.tcp_fastopen.kernel_setting").Value, 3);
  EXPECT_EQ(p.at("mongo.status.network.bytes_in").Value, 2.5);
  // Texts and documents are not numbers: sent as 0, like a missing value.
  EXPECT_EQ(p.at("mongo.status.network.bytes_out").Value, 0);
  EXPECT_EQ(p.at("mongo.status.network.num_requests").Value, 0);
  EXPECT_THAT(NamesWith(p, "mongo.status.transactions.total_aborted"), SizeIs(1));
  EXPECT_EQ(p.at("mongo.status.transactions.total_aborted").Value, 7);
  EXPECT_EQ(p.at("mongo.status.transactions.retried_statememts_count").Value, 8);
}

// A dot inside a key must not be taken as a step into a sub-document, so each dotted key here is a
// decoy whose metric has to stay 0. The raw string needs the "j" delimiter because its JSON
// contains a closing parenthesis followed by a quote, which would end a plain one.
TEST(StatusMetrics, KeysAreLiteralTextsNotDottedPaths) {
  auto p = PointsOf(R"j({"version": "4.4.10", "ok": 1.0,
      "network": {"tcpFastOpen.kernelSetting": 5, "tcpFastOpen": {"accepted": 6}},
      "globalLock.totalTime": 9,
      "wiredTiger": {"transaction": {"transaction checkpoint max time (msecs)": 4,
                                     "transaction.checkpoints": 8}}})j");
  EXPECT_EQ(p.at("mongo.status.network.tcp_fastopen.kernel_setting").Value, 0);
  EXPECT_EQ(p.at("mongo.status.network.tcp_fastopen.accepted").Value, 6);
  EXPECT_EQ(p.at("mongo.status.global_lock.total_time_us").Value, 0);
  // The key's own spaces and parentheses are matched as they stand, and the 4 ms are sent as 4000
  // us.
  EXPECT_EQ(p.at("mongo.status.wired_tiger.transaction.checkpoint_max_time_us").Value, 4000);
  EXPECT_EQ(p.at("mongo.status.wired_tiger.transaction.checkpoints").Value, 0);
}

// Each document holds the real key and a near-identical one with another number. Reading the
// lookalike would give 2 in place of 1, or 4 in place of 3.
TEST(StatusMetrics, TheServersOwnKeyNames) {
  auto p = PointsOf(R"({"version": "4.4.10", "ok": 1.0,
      "network": {"tcpFastOpen": {"kernelSetting": 1, "kernalSetting": 2}},
      "hedgingMetrics": {"numAdvantageouslyHedgedOperations": 3,
                         "numAdvantageousHedgedOperations": 4}})");
  EXPECT_EQ(p.at("mongo.status.network.tcp_fastopen.kernel_setting").Value, 1);
  EXPECT_EQ(p.at("mongo.status.hedging_metrics.num_advantageously_hedged_operations").Value, 3);
}

// The last value wins for each metric, not for each document. The second "asserts" adds "regular"
// but does not clear the "user" value of 2 read from the first.
TEST(StatusMetrics, RepeatedKeysLastWins) {
  auto p = PointsOf(R"({"version": "4.4.10", "ok": 1.0,
      "asserts": {"user": 1, "user": 2}, "asserts": {"regular": 3}})");
  EXPECT_EQ(p.at("mongo.status.asserts.user").Value, 2);
  EXPECT_EQ(p.at("mongo.status.asserts.regular").Value, 3);
}

// The counts follow from the layouts. Before 3.0 the totals and each database give 8 points: 8 +
// 2*8 = 24 and 8 + 8 = 16. From 3.0 on each resource gives 16, so three make 48. In the last case
// "Mutex" is a number and not a document, so only "--" contributes its 16.
TEST(StatusMetrics, LockFamilies) {
  struct Case {
    std::string json;
    size_t count;
    std::vector<std::pair<std::string, double>> values;
  } cases[] = {
      {WithLocks("2.6.12", R"({".": {"timeLockedMicros": {"R": 1, "W": 2}},
          "admin": {"timeAcquiringMicros": {"r": 3, "w": 4}},
          "test": {"timeLockedMicros": {"r": 5}}})"),
       24,
       {{"mongo.status.locks.totals.time_locked_us.global_r", 1},
        {"mongo.status.locks.totals.time_locked_us.global_w", 2},
        {"mongo.status.locks.totals.time_acquiring_us.db_w", 0},
        {"mongo.status.locks.database.admin.time_acquiring_us.db_r", 3},
        {"mongo.status.locks.database.admin.time_acquiring_us.db_w", 4},
        {"mongo.status.locks.database.test.time_locked_us.db_r", 5}}},
      // Without ".", the totals are still sent, as 0.
      {WithLocks("2.4.14", R"({"my-db": {}})"),
       16,
       {{"mongo.status.locks.totals.time_locked_us.global_r", 0},
        {"mongo.status.locks.database.my_db.time_locked_us.db_w", 0}}},
      {WithLocks("4.0.25", R"({"Global": {"acquireCount": {"r": 7, "W": 8}},
          "Database": {"acquireWaitCount": {"w": 9}},
          "Collection": {"deadlockCount": {"R": 10}, "timeAcquiringMicros": {"W": 11}}})"),
       48,
       {{"mongo.status.locks.global.acquire_count.intent_shared", 7},
        {"mongo.status.locks.global.acquire_count.exclusive", 8},
        {"mongo.status.locks.database.acquire_wait_count.intent_exclusive", 9},
        {"mongo.status.locks.collection.deadlock_count.shared", 10},
        {"mongo.status.locks.collection.time_acquiring_us.exclusive", 11},
        {"mongo.status.locks.collection.acquire_count.shared", 0}}},
      // A resource name that reduces to nothing still has its metrics.
      {WithLocks("4.2.8", R"({"--": {"acquireCount": {"R": 1}}, "Mutex": 3})"),
       16,
       {{"mongo.status.locks..acquire_count.shared", 1}}},
  };
  for (const Case& c : cases) {
    auto p = PointsOf(c.json);
    auto locks = NamesWith(p, "mongo.status.locks.");
    // The exact count catches extra points that the listed values would not reveal.
    EXPECT_THAT(locks, SizeIs(c.count)) << c.json;
    for (const auto& [name, value] : c.values) {
      // Checked before at(), so a missing name is reported together with its reply instead of as
      // an exception.
      ASSERT_TRUE(p.count(name)) << name << " in " << c.json;
      EXPECT_EQ(p.at(name).Value, value) << name;
      EXPECT_EQ(p.at(name).Type, 'd') << name;
    }
  }
}

// The two numbers at the top level are the totals, every sub-document is a database, and the text
// "note" is neither. "local" lacks one field, yet both of its points are sent. The expected names
// are in sorted order, as the map behind `p` keeps them.
TEST(StatusMetrics, RecordStatsDatabases) {
  auto p = PointsOf(R"({"version": "2.6.12", "ok": 1.0, "recordStats": {
      "accessesNotInMemory": 41, "pageFaultExceptionsThrown": 2,
      "my-db": {"accessesNotInMemory": 39, "pageFaultExceptionsThrown": 1},
      "local": {"accessesNotInMemory": true}, "note": "x"}})");
  EXPECT_THAT(NamesWith(p, "mongo.status.record_stats."),
              ElementsAre("mongo.status.record_stats.database.local.accesses_not_in_memory",
                          "mongo.status.record_stats.database.local.page_fault_exceptions_thrown",
                          "mongo.status.record_stats.database.my_db.accesses_not_in_memory",
                          "mongo.status.record_stats.database.my_db.page_fault_exceptions_thrown",
                          "mongo.status.record_stats.totals.accesses_not_in_memory",
                          "mongo.status.record_stats.totals.page_fault_exceptions_thrown"));
  EXPECT_EQ(p.at("mongo.status.record_stats.totals.accesses_not_in_memory").Value, 41);
  EXPECT_EQ(p.at("mongo.status.record_stats.database.my_db.accesses_not_in_memory").Value, 39);
  // The boolean true reads as 1 here too, as it does for catalogue metrics.
  EXPECT_EQ(p.at("mongo.status.record_stats.database.local.accesses_not_in_memory").Value, 1);
}

// Two places in a reply feed the same metric names: the older top-level "cursors" and the newer
// "metrics.cursor". The values differ by ten or so between them, so the results show which one was
// read.
TEST(StatusMetrics, CursorDocuments) {
  const char* old_cursors =
      R"("cursors": {"timedOut": 1, "totalNoTimeout": 2, "pinned": 3, "totalOpen": 4})";
  const char* new_cursors = R"("metrics": {"cursor": {"timedOut": 11, "open": {"noTimeout": 12,
      "pinned": 13, "multiTarget": 14, "singleTarget": 15, "total": 16}}})";
  auto cursor = [](const std::map<std::string, telemetry::Specimen>& p) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& n : NamesWith(p, "mongo.status.metrics.cursor.")) {
      // sizeof counts the closing zero of the literal, so one less is the prefix's length and what
      // remains is the short name.
      out.emplace_back(n.substr(sizeof("mongo.status.metrics.cursor.") - 1), p.at(n).Value);
    }
    return out;
  };
  using V = std::vector<std::pair<std::string, double>>;
  const std::string head = R"({"version": "4.0.25", "ok": 1.0)";
  // The old keys come out under the new names, "totalNoTimeout" as "open.no_timeout" for instance.
  // The multi- and single-target metrics have no old source and must be absent, not sent as 0.
  EXPECT_EQ(cursor(PointsOf(head + ", " + old_cursors + "}")),
            (V{{"open.no_timeout", 2}, {"open.pinned", 3}, {"open.total", 4}, {"timed_out", 1}}));
  EXPECT_EQ(cursor(PointsOf(head + ", " + new_cursors + "}")), (V{{"open.multitarget", 14},
                                                                  {"open.no_timeout", 12},
                                                                  {"open.pinned", 13},
                                                                  {"open.singletarget", 15},
                                                                  {"open.total", 16},
                                                                  {"timed_out", 11}}));
  // Both: only metrics.cursor is read.
  EXPECT_EQ(cursor(PointsOf(head + ", " + old_cursors + ", " + new_cursors + "}")),
            cursor(PointsOf(head + ", " + new_cursors + "}")));
  // metrics.cursor that is not a document counts as absent.
  EXPECT_EQ(cursor(PointsOf(head + R"(, "metrics": {"cursor": 5}, )" + old_cursors + "}")),
            cursor(PointsOf(head + ", " + old_cursors + "}")));
}

// An empty "storage" document is enough to send its three metrics, as zeros. Having only the
// parent "metrics" document is not.
TEST(StatusMetrics, StorageOnlyWhenReported) {
  auto with = PointsOf(R"({"version": "2.6.12", "ok": 1.0, "metrics": {"storage": {}}})");
  EXPECT_THAT(NamesWith(with, "mongo.status.metrics.storage."), SizeIs(3));
  auto without = PointsOf(R"({"version": "2.6.12", "ok": 1.0, "metrics": {"ttl": {}}})");
  EXPECT_THAT(NamesWith(without, "mongo.status.metrics.storage."), IsEmpty());
}

// Shows both ways an optional section behaves: "cache" and "connection" send just the statistics
// in the reply, while "transaction" and "thread-yield" send their full set once their document
// exists. The "j" delimiter is needed because "(msecs)" is followed by a quote.
TEST(WiredTigerMetrics, Sections) {
  auto p = PointsOf(R"j({"version": "4.2.8", "ok": 1.0, "wiredTiger": {
      "cache": {"bytes currently in the cache": 1048576, "no such statistic": 5,
                "tracked dirty bytes in the cache": {"$numberLong": "4096"}},
      "connection": {"files currently open": 17},
      "transaction": {"transaction checkpoint most recent time (msecs)": 250,
                      "transaction checkpoint total time (msecs)": 1.5},
      "concurrentTransactions": {"write": {"out": 1, "available": 127, "totalTickets": 128}},
      "thread-yield": {"page acquire busy blocked": 3}}})j");
  EXPECT_EQ(p.at("mongo.status.wired_tiger.cache.bytes_in_cache"),
            (telemetry::Specimen{"mongo.status.wired_tiger.cache.bytes_in_cache", 1048576, 'g'}));
  EXPECT_EQ(p.at("mongo.status.wired_tiger.cache.dirty_bytes_in_cache").Value, 4096);
  // Only the statistics the server sent, of those the table knows.
  EXPECT_THAT(NamesWith(p, "mongo.status.wired_tiger.cache."), SizeIs(2));
  EXPECT_THAT(NamesWith(p, "mongo.status.wired_tiger.connection."),
              ElementsAre("mongo.status.wired_tiger.connection.files_currently_open"));
  const auto& recent = p.at("mongo.status.wired_tiger.transaction.checkpoint_most_recent_time_us");
  // 250 ms scaled by 1000. The total below shows that a fraction survives the scaling: 1.5 ms
  // becomes 1500 us.
  EXPECT_EQ(recent.Value, 250000);
  EXPECT_EQ(recent.Type, 'g');
  EXPECT_EQ(p.at("mongo.status.wired_tiger.transaction.checkpoint_total_time_us").Value, 1500);
  // The reply has two of these statistics; the other 15 are sent as 0.
  EXPECT_THAT(NamesWith(p, "mongo.status.wired_tiger.transaction."), SizeIs(17));
  // The reply holds just a "write" document, and the full list of names shows that nothing else is
  // sent for this section.
  EXPECT_THAT(NamesWith(p, "mongo.status.wired_tiger.concurrent_transactions."),
              ElementsAre("mongo.status.wired_tiger.concurrent_transactions.write.available",
                          "mongo.status.wired_tiger.concurrent_transactions.write.out",
                          "mongo.status.wired_tiger.concurrent_transactions.write.total_tickets"));
  EXPECT_THAT(NamesWith(p, "mongo.status.wired_tiger.thread_yield.page_acquire_busy_blocked"),
              SizeIs(1));
  EXPECT_THAT(NamesWith(p, "mongo.status.wired_tiger.thread_yield."), SizeIs(7));
  EXPECT_THAT(NamesWith(p, "mongo.status.wired_tiger.lsm."), IsEmpty());
  EXPECT_THAT(NamesWith(p, "mongo.status.wired_tiger.log."), IsEmpty());
}

// Goes from no document at all to an empty one, an empty "cache", and a "log" that is a number.
// The empty "cache" gives nothing because that section sends only found statistics, unlike an
// empty "storage".
TEST(WiredTigerMetrics, NothingWithoutItsDocuments) {
  for (const char* json : {R"({"version": "4.2.8", "ok": 1.0})",
                           R"({"version": "4.2.8", "ok": 1.0, "wiredTiger": {}})",
                           R"({"version": "4.2.8", "ok": 1.0, "wiredTiger": {"cache": {}}})",
                           R"({"version": "4.2.8", "ok": 1.0, "wiredTiger": {"log": 3}})"}) {
    EXPECT_THAT(NamesWith(PointsOf(json), "mongo.status.wired_tiger."), IsEmpty()) << json;
  }
}

TEST(StatusPoints, UptimeAndReplacedPoints) {
  ServerStatus s;
  ASSERT_TRUE(Decode(Bson(R"({"version": "4.2.8", "uptime": 120.0, "ok": 1.0,
      "asserts": {"user": 2}})"),
                     &s)
                  .ok());
  auto points = MakeStatusPoints(s);
  EXPECT_EQ(points->at("mongo.status.uptime"),
            (telemetry::Specimen{"mongo.status.uptime", 120, 'g'}));
  // Another prefix, and a point already in the map replaced.
  telemetry::PointMap m;
  // Starts with another value and another type, so the comparison below proves that both were
  // overwritten, 99 to 2 and 'g' to 'd'.
  m["x.asserts.user"] = telemetry::Specimen{"x.asserts.user", 99, 'g'};
  AddStatusMetrics(m, s, "x.");
  EXPECT_EQ(m.at("x.asserts.user"), (telemetry::Specimen{"x.asserts.user", 2, 'd'}));
  // The caller's prefix takes the place of "mongo.status." and is not added in front of it.
  EXPECT_FALSE(m.count("mongo.status.asserts.user"));
  // A record never decoded has nothing to send.
  telemetry::PointMap none;
  // A default-constructed record has an empty value list, which makes AddStatusMetrics return
  // before it writes anything, even the sections that are otherwise always sent.
  AddStatusMetrics(none, ServerStatus(), "mongo.status.");
  EXPECT_THAT(none, IsEmpty());
}

}  // namespace
}  // namespace qx::serverstatus
