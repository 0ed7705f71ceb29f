// The aggregation rules of the current-operations collector, without a server.
#include "agents/mongo/processlist/processlist.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "agents/dbconnectors/mongo-connector/reply_fields.h"
#include "core/runtime/saturating.h"
#include "support/paths.h"

namespace qx::processlist {
namespace {

TEST(LockAlias, Modes) {
  const std::map<std::string, std::string> cases = {{"R", "shared"},
                                                    {"W", "exclusive"},
                                                    {"r", "intent_shared"},
                                                    {"w", "intent_exclusive"},
                                                    {"X", ""},
                                                    {"rw", ""},
                                                    {"", ""},
                                                    {"RR", ""}};
  for (const auto& [mode, want] : cases) EXPECT_EQ(lockAlias(mode), want) << mode;
}

TEST(Aggregation, AddProcessRules) {
  InProgressData op;
  op.Active = true;
  op.SecsRunning = 2;  // microsecs 0: seconds count
  op.WaitingForLock = true;
  op.PlanSummary = "COLLSCAN";
  op.LockStats.Global.TimeAcquiringMicros = {1, 2, 3, 4};
  op.LockStats.OpLog.TimeAcquiringMicros.BigW = 10;
  op.LockStats.ReplicationStateTransition.TimeAcquiringMicros.SmallR = 100;
  op.LockStats.Global.AcquireCount.BigR = 1000;  // not a time
  EXPECT_EQ(op.LockStats.LockTimeSum(), 120);

  aggregationsData agg;
  agg.addProcess("users", false, "", op);  // an empty value adds nothing
  agg.addProcess("callers", false, "Host-A", op);
  agg.addProcess("callers", true, "host a", op);  // the same reduced value, unknown
  op.MicroSecsRunning = 5;
  op.Active = false;
  op.WaitingForLock = false;
  op.PlanSummary = "IXSCAN";
  agg.addProcess("callers", false, "host_a", op);  // inactive: counted only

  const auto& f = agg.families();
  EXPECT_EQ(f.count("users"), 0u);
  const familyData& d = f.at("callers").at("host_a");
  EXPECT_EQ(d.count, 3);
  EXPECT_EQ(d.active, 1);
  EXPECT_EQ(d.unknown, 1);
  EXPECT_EQ(d.timeUs, 2000000);
  EXPECT_EQ(d.lockTimeUs, 120);
  EXPECT_EQ(d.blocked, 2);
  EXPECT_EQ(d.collscan, 2);
}

TEST(Aggregation, MetricsAndTotals) {
  aggregationsData agg;  // "callers" exists but has no values: no points
  InProgressData op;
  op.Active = true;
  op.MicroSecsRunning = 7;
  agg.addProcess("op", false, "query", op);
  agg.addProcess("op", false, "insert", op);
  telemetry::PointMap points;
  addCurrentOpMetrics(points, agg, "mongo.processlist.");
  std::map<std::string, double> got;
  for (const auto& [k, v] : points) got[k] = v.Value;
  const std::map<std::string, double> want = {
      {"mongo.processlist.op.query.count", 1},
      {"mongo.processlist.op.query.time_us", 7},
      {"mongo.processlist.op.query.lock_time_us", 0},
      {"mongo.processlist.op.query.blocked", 0},
      {"mongo.processlist.op.query.no_index.tput", 0},
      {"mongo.processlist.op.insert.count", 1},
      {"mongo.processlist.op.insert.time_us", 7},
      {"mongo.processlist.op.insert.lock_time_us", 0},
      {"mongo.processlist.op.insert.blocked", 0},
      {"mongo.processlist.op.insert.no_index.tput", 0},
      {"mongo.totals.processlist.op.count", 2},
      {"mongo.totals.processlist.op.time_us", 14},
      {"mongo.totals.processlist.op.lock_time_us", 0},
      {"mongo.totals.processlist.op.blocked", 0},
      {"mongo.totals.processlist.op.no_index.tput", 0},
  };
  EXPECT_EQ(got, want);
}

// ---- the points, against the way they were first built ----

// The aggregation and its points as first written: a map made per family and value, and
// each name concatenated whole.
namespace before {
using Families = std::map<std::string, std::map<std::string, familyData>>;
void addProcess(Families& m, const std::string& family, bool unknown, std::string_view value,
                const InProgressData& op) {
  if (value.empty()) return;
  familyData& f = m[family][telemetry::ScrubMetricNameComponent(value)];
  ++f.count;
  if (unknown) {
    ++f.unknown;
  } else if (op.Active) {
    ++f.active;
    f.timeUs = runtime::SaturatingAdd(f.timeUs, op.RunningUs());
    f.lockTimeUs = runtime::SaturatingAdd(f.lockTimeUs, op.LockStats.LockTimeSum());
  }
  if (op.WaitingForLock) ++f.blocked;
  if (op.PlanSummary == "COLLSCAN") ++f.collscan;
}
void addCurrentOpMetrics(telemetry::PointMap& points, const Families& families,
                         std::string_view prefix) {
  auto put = [&points](std::string name, int64_t v) {
    telemetry::Specimen s{name, static_cast<double>(v), 'g'};
    points.insert_or_assign(std::move(name), std::move(s));
  };
  auto put_all = [&put](const std::string& base, const familyData& d, bool callers) {
    put(base + ".count", d.count);
    put(base + ".time_us", d.timeUs);
    put(base + ".lock_time_us", d.lockTimeUs);
    put(base + ".blocked", d.blocked);
    put(base + ".no_index.tput", d.collscan);
    if (callers) {
      put(base + ".active", d.active);
      put(base + ".unknown", d.unknown);
    }
  };
  for (const auto& [family, values] : families) {
    if (values.empty()) continue;
    const bool callers = family == "callers";
    familyData sum;
    for (const auto& [value, d] : values) {
      put_all(std::string(prefix) + family + "." + value, d, callers);
      sum.count += d.count;
      sum.timeUs = runtime::SaturatingAdd(sum.timeUs, d.timeUs);
      sum.lockTimeUs = runtime::SaturatingAdd(sum.lockTimeUs, d.lockTimeUs);
      sum.blocked += d.blocked;
      sum.collscan += d.collscan;
      sum.active += d.active;
      sum.unknown += d.unknown;
    }
    put_all("mongo.totals.processlist." + family, sum, callers);
  }
}
}  // namespace before

// The points go to the aggregator in the order of their map, so the same names and values
// must go in in the same order: a busy tick of many values (the map grows several times),
// values that reduce to one, to nothing, or that vanish, and families given as views.
TEST(Aggregation, PointsAsFirstBuiltInTheirOrder) {
  struct Add {
    std::string family;
    bool unknown;
    std::string value;
  };
  std::vector<Add> adds = {{"callers", false, "Host-A"},
                           {"callers", true, "host a"},
                           {"callers", false, "..."},
                           {"users", false, ""},
                           {"users", false, "Bob"},
                           {"op", false, "query"},
                           {"lock.global", false, "intent_shared"}};
  for (int i = 0; i < 300; ++i) {
    adds.push_back({"query", false, fmt::format("{:016x}", 0x9e3779b97f4a7c15ull * (i % 250))});
    adds.push_back({"callers", i % 7 == 0, fmt::format("10.0.{}.{}", i % 3, i % 11)});
  }
  aggregationsData agg;
  before::Families ref{{"callers", {}}};
  for (size_t i = 0; i < adds.size(); ++i) {
    InProgressData op;
    op.Active = i % 3 != 0;
    op.MicroSecsRunning = static_cast<int64_t>(i) * 1000;
    op.WaitingForLock = i % 5 == 0;
    op.PlanSummary = i % 4 == 0 ? "COLLSCAN" : "IXSCAN";
    op.LockStats.Global.TimeAcquiringMicros.SmallR = static_cast<int64_t>(i);
    agg.addProcess(adds[i].family, adds[i].unknown, adds[i].value, op);
    before::addProcess(ref, adds[i].family, adds[i].unknown, adds[i].value, op);
  }
  telemetry::PointMap got, want;
  addCurrentOpMetrics(got, agg, "mongo.processlist.");
  before::addCurrentOpMetrics(want, ref, "mongo.processlist.");
  ASSERT_GT(want.size(), 1000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()))
      << "the same points, in the same order";
}

// A server may report any int64: times past the range stop at its ends (no overflow, which
// the sanitizer build traps).
TEST(Aggregation, TimesBeyondTheRangeSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t secs, lock_r, lock_w;
    int64_t time_us, lock_time_us;  // of one operation, counted twice
  };
  const Case cases[] = {
      {kMax / 1000, kMax, kMax, kMax, kMax},
      {kMin / 1000, kMin, kMin, kMin, kMin},
      {-kMax / 1000, kMax, kMin, kMin, -2},
      {3, kMax / 2, 1, 6000000, kMax},
  };
  for (const Case& c : cases) {
    InProgressData op;
    op.Active = true;
    op.SecsRunning = c.secs;
    op.LockStats.Global.TimeAcquiringMicros.SmallR = c.lock_r;
    op.LockStats.Database.TimeAcquiringMicros.BigW = c.lock_w;
    aggregationsData agg;
    agg.addProcess("op", false, "query", op);
    agg.addProcess("op", false, "query", op);
    telemetry::PointMap points;
    addCurrentOpMetrics(points, agg, "mongo.processlist.");
    EXPECT_EQ(points.at("mongo.totals.processlist.op.time_us").Value,
              static_cast<double>(c.time_us))
        << c.secs;
    EXPECT_EQ(points.at("mongo.totals.processlist.op.lock_time_us").Value,
              static_cast<double>(c.lock_time_us))
        << c.lock_r << " " << c.lock_w;
  }
}

TEST(Decode, LenientFields) {
  // Wrong types read as absent; an element of inprog that is no document is an empty operation.
  auto doc = bsondoc::FromJSON(R"({"ok": 1, "inprog": [
      {"active": "yes", "connectionId": {"$numberLong": "5"}, "secs_running": 1.0,
       "op": 3, "client": "a:1", "effectiveUsers": [{"user": "u"}, 7],
       "locks": {"Global": "r", "OpLog": "w"}, "lockStats": {"oplog": {"timeAcquiringMicros":
       {"W": 4}}}}, 5]})");
  ASSERT_TRUE(doc.ok());
  auto raw = bsondoc::Encode(*doc);
  ASSERT_TRUE(raw.ok());
  auto pl = DecodeProcessList(mongoconnector::Reply(*raw));
  ASSERT_TRUE(pl.ok());
  ASSERT_EQ(pl->InProg.size(), 2u);
  const auto& op = pl->InProg[0];
  EXPECT_FALSE(op.Active);
  EXPECT_EQ(op.ConnectionID, 5);
  EXPECT_EQ(op.RunningUs(), 1000000);
  EXPECT_EQ(op.Op, "");
  EXPECT_EQ(op.Client, "a:1");
  ASSERT_EQ(op.EffectiveUsers.size(), 2u);
  EXPECT_EQ(op.EffectiveUsers[0].User, "u");
  EXPECT_EQ(op.Locks.Global, "r");
  EXPECT_EQ(op.Locks.OpLog, "w");
  EXPECT_EQ(op.LockStats.LockTimeSum(), 4);
  EXPECT_EQ(pl->InProg[1].Client, "");

  EXPECT_FALSE(DecodeProcessList(mongoconnector::Reply("\x05")).ok());
}

// Numbers past the int64 range read as its smallest value, whichever side they lie on.
TEST(Decode, NumbersOutOfRange) {
  auto doc = bsondoc::FromJSON(R"({"inprog": [{"connectionId": 1e300, "numYields": -1e300,
      "secs_running": {"$numberDouble": "NaN"}, "microsecs_running": 9.2e18}]})");
  ASSERT_TRUE(doc.ok());
  auto pl = DecodeProcessList(mongoconnector::Reply(bsondoc::Encode(*doc).value()));
  ASSERT_TRUE(pl.ok());
  ASSERT_EQ(pl->InProg.size(), 1u);
  const int64_t min = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(pl->InProg[0].ConnectionID, min);
  EXPECT_EQ(pl->InProg[0].NumYields, min);
  EXPECT_EQ(pl->InProg[0].SecsRunning, min);
  EXPECT_EQ(pl->InProg[0].MicroSecsRunning, int64_t{9200000000000000000});
}

// ---- the reading of a reply, against the document model it replaced ----

// The fields of a currentOp reply read from its decoded document, as the collector read them
// before it read the BSON in place: the last element of a name, absent for another type.
namespace reference {
using namespace mongoconnector;
using bsondoc::Document;
int64_t Int(const Document& d, std::string_view k) {
  auto v = NumberOf(d.Get(k));
  return v ? static_cast<int64_t>(*v) : 0;
}
bool Bool(const Document& d, std::string_view k) { return BoolOf(d.Get(k)).value_or(false); }
std::string Text(const Document& d, std::string_view k) {
  const std::string* s = TextOf(d.Get(k));
  return s ? *s : std::string();
}
Document Doc(const Document& d, std::string_view k) {
  const Document* s = DocOf(d.Get(k));
  return s ? *s : Document();
}
LockCountData Counts(const Document* d) {
  if (!d) return {};
  return {Int(*d, "r"), Int(*d, "R"), Int(*d, "w"), Int(*d, "W")};
}
LockStatsMetrics Stats(const Document& parent, std::string_view k) {
  const Document* d = DocOf(parent.Get(k));
  if (!d) return {};
  return {Counts(DocOf(d->Get("acquireCount"))), Counts(DocOf(d->Get("acquireWaitCount"))),
          Counts(DocOf(d->Get("deadlockCount"))), Counts(DocOf(d->Get("timeAcquiringMicros")))};
}
InProgressData Op(const Document& d) {
  InProgressData op;
  op.Active = Bool(d, "active");
  op.ConnectionID = Int(d, "connectionId");
  op.SecsRunning = Int(d, "secs_running");
  op.MicroSecsRunning = Int(d, "microsecs_running");
  op.Op = Text(d, "op");
  op.Ns = Text(d, "ns");
  op.Query = Doc(d, "query");
  op.Command = Doc(d, "command");
  op.PlanSummary = Text(d, "planSummary");
  if (const Document* l = DocOf(d.Get("locks"))) {
    op.Locks = {Text(*l, "Global"),     Text(*l, "MMAPV1Journal"), Text(*l, "Database"),
                Text(*l, "Collection"), Text(*l, "Metadata"),      Text(*l, "OpLog")};
  }
  op.WaitingForLock = Bool(d, "waitingForLock");
  op.Client = Text(d, "client");
  if (const bsondoc::Array* users = ArrayOf(d.Get("effectiveUsers"))) {
    for (const bsondoc::Value& u : *users) {
      const Document* ud = u.get_if<Document>();
      op.EffectiveUsers.push_back(ud ? PlUsers{Text(*ud, "user"), Text(*ud, "db")} : PlUsers{});
    }
  }
  if (const Document* p = DocOf(d.Get("progress")))
    op.Progress = {Int(*p, "done"), Int(*p, "total")};
  op.KillPending = Bool(d, "killPending");
  op.NumYields = Int(d, "numYields");
  op.FsyncLock = Bool(d, "fsyncLock");
  if (const Document* s = DocOf(d.Get("lockStats"))) {
    op.LockStats = {Stats(*s, "Global"),
                    Stats(*s, "MMAPV1Journal"),
                    Stats(*s, "Database"),
                    Stats(*s, "Collection"),
                    Stats(*s, "Metadata"),
                    Stats(*s, "oplog"),
                    Stats(*s, "Mutex"),
                    Stats(*s, "ParallelBatchWriterMode"),
                    Stats(*s, "ReplicationStateTransition")};
  }
  return op;
}
ProcessList List(const Document& reply) {
  ProcessList pl;
  pl.Ok = Int(reply, "ok");
  if (const bsondoc::Array* inprog = ArrayOf(reply.Get("inprog"))) {
    for (const bsondoc::Value& v : *inprog) {
      const Document* d = v.get_if<Document>();
      pl.InProg.push_back(d ? Op(*d) : InProgressData{});
    }
  }
  return pl;
}
}  // namespace reference

// Every field of an operation, for comparing two readings.
std::string Describe(const InProgressData& op) {
  auto counts = [](const LockCountData& c) {
    return fmt::format("{}/{}/{}/{}", c.SmallR, c.BigR, c.SmallW, c.BigW);
  };
  auto stats = [&](const LockStatsMetrics& m) {
    return counts(m.AcquireCount) + " " + counts(m.AcquireWaitCount) + " " +
           counts(m.DeadlockCount) + " " + counts(m.TimeAcquiringMicros) + ";";
  };
  const PlLockStatsData& s = op.LockStats;
  std::string out = fmt::format(
      "{} {} {} {} op={} ns={} q={} c={} plan={} locks={},{},{},{},{},{} wait={} client={} "
      "progress={}/{} kill={} yields={} fsync={} users=",
      op.Active, op.ConnectionID, op.SecsRunning, op.MicroSecsRunning, op.Op, op.Ns,
      bsondoc::DebugString(op.Query), bsondoc::DebugString(op.Command), op.PlanSummary,
      op.Locks.Global, op.Locks.MMAPV1Journal, op.Locks.Database, op.Locks.Collection,
      op.Locks.Metadata, op.Locks.OpLog, op.WaitingForLock, op.Client, op.Progress.Done,
      op.Progress.Total, op.KillPending, op.NumYields, op.FsyncLock);
  for (const PlUsers& u : op.EffectiveUsers) out += u.User + "@" + u.Db + ",";
  for (const LockStatsMetrics* m :
       {&s.Global, &s.MMAPV1Journal, &s.Database, &s.Collection, &s.Metadata, &s.OpLog, &s.Mutex,
        &s.ParallelBatchWriterMode, &s.ReplicationStateTransition}) {
    out += stats(*m);
  }
  return out;
}

std::vector<std::string> Described(const ProcessList& pl) {
  std::vector<std::string> out{"ok " + std::to_string(pl.Ok)};
  for (const InProgressData& op : pl.InProg) out.push_back(Describe(op));
  return out;
}

// Real operations and replies that bend the rules: names given twice (the last counts, also
// when it is of another type), numbers of every type (an int64 past a double's precision, a
// fraction, a bool that is no number), documents where texts belong and the reverse.
TEST(Decode, ReadsTheBsonAsTheDocumentModel) {
  std::ifstream in(testsupport::FixturesDir() +
                   "/currentop/datadog-currentOp-aggregate-standalone.json");
  const std::string real(std::istreambuf_iterator<char>(in), {});
  const std::string replies[] = {
      R"({"inprog": )" + real + R"(, "ok": 1})",
      R"({"ok": 1.0, "inprog": [{"active": true, "active": 0, "connectionId": 1,
          "connectionId": {"$numberLong": "9007199254740993"}, "secs_running": 2.75,
          "microsecs_running": {"$numberLong": "-5"}, "op": "query", "op": 5, "ns": "a.b",
          "query": {"x": 1}, "query": "no", "command": {"find": "b"}, "command": {"find": "c"},
          "locks": {"Global": "r", "Global": "W", "OpLog": 1}, "locks": 3, "waitingForLock": 2,
          "client": "h:1", "effectiveUsers": [{"user": "u", "db": "d", "user": "v"}, "x", {}],
          "progress": {"done": 3, "total": true}, "killPending": 1.5, "numYields": "7",
          "fsyncLock": false, "lockStats": {"Global": {"acquireCount": {"r": 1, "r": 2}},
          "oplog": {"timeAcquiringMicros": {"W": 4}}, "OpLog": {"acquireCount": {"w": 9}},
          "Mutex": 5, "ReplicationStateTransition": {"deadlockCount": [1]}}},
         7, [], {"locks": {"Collection": "w"}, "effectiveUsers": {"user": "u"}}]})",
      R"({"inprog": [{"op": "insert"}], "inprog": "none", "ok": "1"})",
      R"({"inprog": [{"op": "insert"}], "ok": {"$numberLong": "1"}, "ok": true})",
      R"({})",
  };
  for (const std::string& json : replies) {
    auto doc = bsondoc::FromJSON(json);
    ASSERT_TRUE(doc.ok()) << json.substr(0, 200);
    auto raw = bsondoc::Encode(*doc);
    ASSERT_TRUE(raw.ok());
    auto pl = DecodeProcessList(mongoconnector::Reply(*raw));
    ASSERT_TRUE(pl.ok());
    EXPECT_EQ(Described(*pl), Described(reference::List(*doc))) << json.substr(0, 200);
  }
}

// ---- what a tick keeps ----

// An operation with `id` as its connection id and a command padded with `pad` bytes.
bsondoc::Document Op(int id, size_t pad) {
  return {{"connectionId", id}, {"command", bsondoc::Document{{"x", std::string(pad, 'p')}}}};
}

// A currentOp reply of `n` such operations, numbered from `first`.
std::string Reply(int first, int n, size_t pad = 0) {
  bsondoc::Array ops;
  for (int i = first; i < first + n; ++i) ops.emplace_back(Op(i, pad));
  return bsondoc::Encode(bsondoc::Document{{"inprog", std::move(ops)}, {"ok", 1.0}}).value();
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The first operations, in reply order, up to the bounds: by count, by bytes (an operation
// that does not fit ends the tick's share even if a smaller one after it would), and whatever
// a backlog brought, the storage held stays within the bound and is let go at the next tick.
TEST(TickOperations, KeepsTheFirstOperationsWithinItsBounds) {
  constexpr size_t kMax = TickOperations::kMaxOperations;
  constexpr size_t kBig = 8 * 1024;  // the padding of an operation of about 8 KiB
  const size_t big = bsondoc::Encode(Op(0, kBig)).value().size();
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    size_t kept;
    uint64_t listed;
  };
  const std::vector<Case> cases = {
      {"a quiet second", {Reply(0, 3), Reply(3, 0), Reply(3, 2)}, 5, 5},
      {"by count", {Reply(0, 4000), Reply(4000, 4000), Reply(8000, 4000)}, kMax, 12000},
      {"by bytes",
       {Reply(0, 600, kBig), Reply(600, 600, kBig)},
       TickOperations::kMaxBytes / big,
       1200},
      {"one too big, then small ones", {Reply(0, 1, TickOperations::kMaxBytes), Reply(1, 5)}, 0, 6},
  };
  TickOperations ops;  // one for every tick, as the collector keeps it
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ops.Clear();
    EXPECT_LE(ops.capacity(), size_t{1} << 20) << "a backlog's storage is let go";
    for (const std::string& r : k.replies) ops.Add(Bytes(r));
    EXPECT_EQ(ops.size(), k.kept);
    EXPECT_EQ(ops.listed(), k.listed);
    EXPECT_EQ(ops.cut(), k.listed - k.kept);
    EXPECT_EQ(ops.replies(), k.replies.size());
    EXPECT_LE(ops.bytes(), TickOperations::kMaxBytes);
    EXPECT_LE(ops.capacity(), TickOperations::kMaxBytes);
    int64_t next = 0;
    ops.ForEach([&next](const InProgressData& op) { EXPECT_EQ(op.ConnectionID, next++); });
    EXPECT_EQ(next, static_cast<int64_t>(k.kept));
  }
}

// Elements of "inprog" that are no documents are kept as empty operations, as they are read.
TEST(TickOperations, KeepsOperationsThatAreNoDocumentsAsEmptyOnes) {
  auto raw = bsondoc::Encode(bsondoc::Document{
      {"inprog",
       bsondoc::Array{bsondoc::Value(7), bsondoc::Value(bsondoc::Document{{"op", "query"}})}}});
  ASSERT_TRUE(raw.ok());
  TickOperations ops;
  ops.Add(Bytes(*raw));
  std::vector<std::string> got;
  ops.ForEach([&got](const InProgressData& op) { got.push_back(op.Op); });
  EXPECT_EQ(got, (std::vector<std::string>{"", "query"}));
}

}  // namespace
}  // namespace qx::processlist
