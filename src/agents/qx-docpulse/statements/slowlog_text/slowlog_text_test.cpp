/*
 * Checks how one text-form server log line becomes a query event, a connection-table change or
 * neither, and how its time is judged against the watermark. Each fixture test starts from a
 * cleared watermark and a known connection 12, feeds lines to ParseLogLine and reads the returned
 * event, timestamp text and newness flag. The watermark, the counters and the connection table
 * outlive a test, so tests reset them or compare differences. The plain tests call the splitting
 * helpers directly, and the last two fixture tests replay whole recorded logs.
 */
#include "agents/qx-docpulse/statements/slowlog_text/slowlog_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "agents/qx-docpulse/statements/connection/connection.h"
#include "support/paths.h"

namespace qx::slowlog_text {
namespace {

using slowlog_common::GetCounters;
using slowlog_common::SetWatermark;

const std::string kUpdate =
    "2019-10-01T12:00:00.123+0000 I WRITE    [conn12] update test.c command: { q: { a: 1 }, u: { "
    "$set: { b: 2 } } } planSummary: COLLSCAN keysExamined:0 docsExamined:1 nMatched:1 "
    "nModified:1 numYields:0 locks:{} 3ms";

// Builds a find line at 12:00:01.5 so that a test can vary the duration, the severity or the
// filter alone. The text before the tail ends in a space, so an empty tail leaves a line with no
// last token. WatermarkComparesInstants relies on the timestamp filling exactly the first 26
// characters.
std::string Find(std::string_view tail, std::string_view severity = "I",
                 std::string_view filter = "{ a: 1 }") {
  return "2019-10-01T12:00:01.5+0000 " + std::string(severity) +
         " COMMAND  [conn12] command test.c command: find { find: \"c\", filter: " +
         std::string(filter) +
         " } planSummary: COLLSCAN keysExamined:0 docsExamined:10 cursorExhausted:1 numYields:0 "
         "nreturned:1 reslen:100 locks:{} protocol:op_msg " +
         std::string(tail);
}

// Gives connection 12 an origin and the user alice, which the parser looks up for lines marked
// [conn12] and copies into their events.
class SlowlogTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWatermark({});
    // The entry is dropped before it is built again, so nothing an earlier test stored for this id
    // can remain.
    connection::RemoveConnectionData("12");
    connection::AddConnectionOrigin(
        " connection accepted from 127.0.0.1:53960 #12 (1 connection now open)");
    connection::AddConnectionUserCooked("12", "alice");
  }
  // WatermarkComparesInstants leaves a watermark set, and it would make lines of a later test look
  // old.
  void TearDown() override { SetWatermark({}); }
};

TEST_F(SlowlogTextTest, SlowUpdate) {
  auto r = ParseLogLine(kUpdate);
  ASSERT_TRUE(r.event);
  EXPECT_TRUE(r.is_new);
  EXPECT_EQ(r.ts, "2019-10-01T12:00:00.123+0000");
  const auto& e = *r.event;
  EXPECT_EQ(e.Qaction, "query");
  EXPECT_EQ(e.Qverb, "update");
  // An update's digest holds only the verb and the collection, while a find's digest also carries
  // the shape of its filter.
  EXPECT_EQ(e.Qdigest, "update c");
  EXPECT_EQ(e.Qdatabase, "test");
  EXPECT_EQ(e.QconnID, "12");
  EXPECT_EQ(e.Qorigin, "127.0.0.1:53960");
  EXPECT_EQ(e.Quser, "alice");
  EXPECT_EQ(e.QrowsAffected, 1u);
  EXPECT_EQ(e.QrowsExamined, 1u);
  // Durations are in nanoseconds, so 3ms is 3 x 1,000,000.
  EXPECT_EQ(e.Qduration, 3'000'000);
  EXPECT_EQ(e.Qtext, "{ q: { a: 1 }, u: { $set: { b: 2 } } }");
  EXPECT_FALSE(e.QisCursorOp);
  EXPECT_EQ(e.Qtimestamp.time_since_epoch().count() > 0, true);
  // 12:00:00 UTC on that day is 1,569,931,200 seconds after the epoch, and .123 adds 123
  // milliseconds, so the fraction must survive parsing.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(e.Qtimestamp.time_since_epoch())
                .count(),
            1569931200123);
}

TEST_F(SlowlogTextTest, SlowFind) {
  auto r = ParseLogLine(Find("12ms"));
  ASSERT_TRUE(r.event);
  const auto& e = *r.event;
  EXPECT_EQ(e.Qverb, "find");
  EXPECT_EQ(e.Qdigest.rfind("c.", 0), 0u) << e.Qdigest;
  // The filter's key stays and its value becomes ?, so finds that differ only in the value share a
  // digest.
  EXPECT_EQ(e.Qdigest, "c.find(filter:{a:?})");
  EXPECT_EQ(e.QrowsExamined, 10u);
  EXPECT_EQ(e.QrowsSent, 1u);
  EXPECT_EQ(e.Qduration, 12'000'000);
  // The command name before the document and the metadata after its closing brace are both left
  // out of the text.
  EXPECT_EQ(e.Qtext, "{ find: \"c\", filter: { a: 1 } }");
  EXPECT_EQ(e.Quser, "alice");
}

// The last token of the line is the duration. A cut-off 12m still reads as 12 milliseconds, and
// 1.5s gives 1,500,000,000 ns. A zero, missing or unreadable duration becomes 1000 ns and the
// event is kept; tokenDurations counts all three cases, truncatedDurations only the missing and
// unreadable ones.
TEST_F(SlowlogTextTest, Durations) {
  const struct {
    std::string tail;
    int64_t duration;
    uint64_t truncated, token;
  } cases[] = {
      {"12ms", 12'000'000, 0, 0}, {"12m", 12'000'000, 0, 0},
      {"0ms", 1000, 0, 1},        {"", 1000, 1, 1},  // the line ends in a space
      {"fast", 1000, 1, 1},       {"1.5s", 1'500'000'000, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    SetWatermark({});
    auto& n = GetCounters();
    // The counters keep running from case to case, so only the increase caused by this line is
    // compared.
    uint64_t t0 = n.truncatedDurations, k0 = n.tokenDurations;
    auto r = ParseLogLine(Find(c.tail));
    ASSERT_TRUE(r.event);
    EXPECT_EQ(r.event->Qduration, c.duration);
    EXPECT_EQ(n.truncatedDurations - t0, c.truncated);
    EXPECT_EQ(n.tokenDurations - k0, c.token);
  }
}

// These lines yield no event but differ in what else they report. The insert, the query and the
// two unusable commands return their timestamp, so they can still advance the watermark. Lines
// dropped earlier, such as another component or a month 13, are new but return no timestamp. A
// warning, a short line and the old layout are not even new.
TEST_F(SlowlogTextTest, LinesWithoutEvents) {
  const struct {
    std::string name, line;
    std::string ts;  // "" for none
    bool is_new;
  } cases[] = {
      {"warning severity", Find("12ms", "W"), "", false},
      {"initandlisten",
       "2019-10-01T12:00:00.000+0000 I CONTROL  [initandlisten] db version v4.0.13", "", true},
      {"other component", "2019-10-01T12:00:00.000+0000 I STORAGE  [conn12] command test.c", "",
       true},
      {"no brackets", "2019-10-01T12:00:00.000+0000 I COMMAND conn12 command test.c", "", true},
      {"insert", "2019-10-01T12:00:00.000+0000 I WRITE    [conn12] insert test.c ninserted:1 3ms",
       "2019-10-01T12:00:00.000+0000", true},
      {"query", "2019-10-01T12:00:00.000+0000 I COMMAND  [conn12] query test.c query: { a: 1 } 3ms",
       "2019-10-01T12:00:00.000+0000", true},
      {"no command", "2019-10-01T12:00:00.000+0000 I COMMAND  [conn12] command test.c x y",
       "2019-10-01T12:00:00.000+0000", true},
      {"bad document",
       "2019-10-01T12:00:00.000+0000 I COMMAND  [conn12] command test.c command: find { find: "
       "... } planSummary: X 3ms",
       "2019-10-01T12:00:00.000+0000", true},
      {"bad time", "2019-13-01T12:00:00.000+0000 I COMMAND  [conn12] command test.c command: x", "",
       true},
      {"short line", "2019-10-01T12:00:00.000+0000 I COMMAND", "", false},
      {"old layout", "Mon Aug  5 20:26:32 [conn9] getmore local.oplog.rs query: { } 144ms", "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no watermark set, a false is_new can only come from the line itself, not from its time.
    SetWatermark({});
    auto r = ParseLogLine(c.line);
    EXPECT_FALSE(r.event);
    EXPECT_EQ(r.ts, c.ts);
    EXPECT_EQ(r.is_new, c.is_new);
  }
}

// The line breaks off inside the pipeline, so no terminator ends the document. An event is still
// made: the digest falls back to collection, verb and a truncated mark, and the text runs to the
// end of the line. The closing 9ms is therefore part of the text and is also read as the duration.
TEST_F(SlowlogTextTest, TruncatedCommand) {
  auto& n = GetCounters();
  uint64_t d0 = n.truncatedDigests;
  auto r = ParseLogLine(
      "2019-10-01T12:00:00.000+0000 I COMMAND  [conn12] command test.orders_2023 command: "
      "aggregate { aggregate: \"orders_2023\", pipeline: [ { $match: { a: \"xxxx...\" 9ms");
  ASSERT_TRUE(r.event);
  // The digits of orders_2023 become ?, so collections that differ only in such a number share a
  // digest.
  EXPECT_EQ(r.event->Qdigest, "orders_?.aggregate(truncated)");
  EXPECT_TRUE(r.event->QdigestTrunc);
  EXPECT_EQ(r.event->Qtext,
            "{ aggregate: \"orders_2023\", pipeline: [ { $match: { a: \"xxxx...\" 9ms");
  EXPECT_EQ(n.truncatedDigests - d0, 1u);
  EXPECT_EQ(r.event->Qduration, 9'000'000);
}

// Credential arguments are found by name whatever their case, so PWD is masked like pwd. The mask
// is the string xxx whatever the value's type was: the boolean digestPassword turns into a string
// too.
TEST_F(SlowlogTextTest, CredentialsInTheCommandAreMaskedInTheText) {
  const struct {
    std::string command;  // after "command: "
    std::string text;
  } cases[] = {
      {R"(createUser { createUser: "app", pwd: "Pwd-3307", roles: [] } numYields:0 reslen:38)",
       R"({ createUser: "app", pwd: "xxx", roles: [] })"},
      // Read with its single quotes; the rest is written as logged.
      {R"(updateUser { updateUser: 'app', PWD: 'Pwd-3307', digestPassword: true, )"
       R"(writeConcern: { w: "majority" } } numYields:0 reslen:38)",
       R"({ updateUser: 'app', PWD: "xxx", digestPassword: "xxx", writeConcern: { w: "majority" } })"},
      // Only the command's own arguments are credentials, as in the profiler's texts.
      {R"(find { find: "users", filter: { password: "Pwd-3307" } } planSummary: COLLSCAN)",
       R"({ find: "users", filter: { password: "Pwd-3307" } })"},
      // A document that cannot be read and names a credential is not shown at all.
      {R"(createUser { createUser: "app", 'pwd' : "Pwd-"3307", roles: [ { role: "r")",
       "createuser(truncated)"},
      {R"(createUser { createUser: "app", roles: [ { role: "r")",
       R"({ createUser: "app", roles: [ { role: "r" 130ms)"},
  };
  // The loop appends 130ms to each command. It shows up in the last expected text because that
  // document has no terminator and so runs to the end of the line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    SetWatermark({});
    auto r = ParseLogLine(
        "2019-10-01T12:00:00.000+0000 I COMMAND  [conn12] command admin.$cmd "
        "command: " +
        c.command + " 130ms");
    ASSERT_TRUE(r.event);
    EXPECT_EQ(r.event->Qtext, c.text);
  }
}

// A getmore line does not hold the filter of the query it continues, so its digest reads unknown
// args under the verb find, and the action is fetch. The admin command is logged against $cmd,
// which is no real collection and must stay out of the digest.
TEST_F(SlowlogTextTest, GetmoreAndAdminCommands) {
  auto g = ParseLogLine(
      "2019-10-01T12:00:00.000+0000 I COMMAND  [conn12] getmore test.c command: { getMore: "
      "NumberLong(123), collection: \"c\" } planSummary: COLLSCAN cursorid:123 keysExamined:0 "
      "docsExamined:4 nreturned:4 reslen:10 2ms");
  ASSERT_TRUE(g.event);
  EXPECT_EQ(g.event->Qaction, "fetch");
  EXPECT_EQ(g.event->Qverb, "find");
  EXPECT_EQ(g.event->Qdigest, "test.c.find(unknown args)");
  EXPECT_EQ(g.event->QrowsExamined, 4u);
  EXPECT_EQ(g.event->QrowsSent, 4u);
  EXPECT_FALSE(g.event->IsCursorOp());

  SetWatermark({});
  auto a = ParseLogLine(
      "2019-10-01T12:00:00.000+0000 I COMMAND  [conn12] command admin.$cmd command: "
      "serverStatus { serverStatus: 1, $db: \"admin\" } numYields:0 reslen:100 locks:{} 150ms");
  ASSERT_TRUE(a.event);
  EXPECT_EQ(a.event->Qdatabase, "admin");
  EXPECT_EQ(a.event->Qdigest.find("$cmd"), std::string::npos) << a.event->Qdigest;
  // The verb is lower-cased: serverStatus gives serverstatus.
  EXPECT_EQ(a.event->Qverb, "serverstatus");
}

// Follows connection 77 through its life, and the order matters: the accept line gives the origin,
// the authentication line the user, and the end line removes the entry. Each returns its timestamp
// without an event, so it can advance the watermark.
TEST_F(SlowlogTextTest, ConnectionLines) {
  connection::RemoveConnectionData("77");
  auto r = ParseLogLine(
      "2019-10-01T12:00:00.000+0000 I NETWORK  [listener] connection accepted from "
      "10.0.0.5:40000 #77 (1 connection now open)");
  EXPECT_EQ(r.ts, "2019-10-01T12:00:00.000+0000");
  EXPECT_FALSE(r.event);
  r = ParseLogLine(
      "2019-10-01T12:00:00.001+0000 I ACCESS   [conn77] Successfully authenticated as principal "
      "app on admin from client 10.0.0.5:40000");
  EXPECT_EQ(r.ts, "2019-10-01T12:00:00.001+0000");
  auto d = connection::GetConnData("77");
  EXPECT_EQ(d.origin, "10.0.0.5:40000");
  EXPECT_EQ(d.user, "app");
  r = ParseLogLine(
      "2019-10-01T12:00:00.002+0000 I NETWORK  [conn77] end connection 10.0.0.5:40000 (0 "
      "connections now open)");
  EXPECT_EQ(r.ts, "2019-10-01T12:00:00.002+0000");
  EXPECT_TRUE(r.is_new);
  // Looking up a removed connection gives an empty origin, not an error.
  EXPECT_EQ(connection::GetConnData("77").origin, "");
}

TEST_F(SlowlogTextTest, WatermarkComparesInstants) {
  auto first = ParseLogLine(Find("12ms"));  // 12:00:01.5
  ASSERT_TRUE(first.event);
  SetWatermark({first.ts, first.instant, true});
  // The comparison is strict: a line at the very instant of the watermark is not new.
  EXPECT_FALSE(ParseLogLine(Find("12ms")).is_new);
  // Later in time although "12:00:01.49+..." sorts after "12:00:01.5+..." as text only in reverse.
  std::string later = Find("12ms");
  // The 26 characters are the whole timestamp written by Find; .51 is 10 ms after the watermark's
  // .5.
  later.replace(0, 26, "2019-10-01T12:00:01.51+0000");
  EXPECT_TRUE(ParseLogLine(later).is_new);
  std::string earlier = Find("12ms");
  earlier.replace(0, 26, "2019-10-01T14:00:01.4+0200");  // 12:00:01.4 UTC
  EXPECT_FALSE(ParseLogLine(earlier).is_new);
}

TEST_F(SlowlogTextTest, ApostrophesAndShellForms) {
  // The apostrophe lies inside a double-quoted string and must not open a single-quoted one.
  auto r = ParseLogLine(Find("5ms", "I", "{ name: \"O'Brien\" }"));
  ASSERT_TRUE(r.event);
  EXPECT_EQ(r.event->Qdigest, "c.find(filter:{name:?})");
  SetWatermark({});
  // Unquoted hex BinData and shell UUIDs reach the reader through the fix-ups.
  r = ParseLogLine(Find("5ms", "I",
                        "{ id: UUID(\"3bcc5c82-15fa-45d2-b83f-56f8ec227366\"), h: BinData(0, "
                        "A19A83F8473D4391), s: 'x' }"));
  ASSERT_TRUE(r.event);
  // The digest sorts the keys: the filter lists id, h, s and the digest h, id, s.
  EXPECT_EQ(r.event->Qdigest, "c.find(filter:{h:?, id:?, s:?})");
}

TEST(FieldsTest, FieldsN) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(fieldsN("a  b   c d", 2), (V{"a", "b   c d"}));
  EXPECT_EQ(fieldsN("a b", 3), (V{"a", "b"}));
  EXPECT_EQ(fieldsN("  a b ", 2), (V{"a", "b"}));
  EXPECT_EQ(fieldsN("a b  ", 2), (V{"a", "b  "}));
  EXPECT_EQ(fieldsN("", 2), V{});
  // Only with n <= 0 does a tab separate fields; with a positive n, as in the next check, it stays
  // inside its piece.
  EXPECT_EQ(fieldsN(" a\tb  c ", 0), (V{"a", "b", "c"}));
  EXPECT_EQ(fieldsN("a\tb c", 2), (V{"a\tb", "c"}));
}

TEST(FieldsTest, MetadataAndSplit) {
  const std::string_view meta = "planSummary: IXSCAN docsExamined:7 nreturned:7 12ms";
  EXPECT_EQ(*getUintFromMetadataField(meta, "nreturned"), 7u);
  EXPECT_EQ(*getUintFromMetadataField(meta, "docsExamined"), 7u);
  // A field needs a space on both sides. At the end of the metadata the value might be cut short,
  // so docsExamined:7 there is an error, not 7. At the very start, the name has no space before it
  // and is not found.
  auto last = getUintFromMetadataField("planSummary: IXSCAN docsExamined:7", "docsExamined");
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().message(), "unexpected EOF");
  EXPECT_FALSE(getUintFromMetadataField("docsExamined:7 x", "docsExamined").ok());
  EXPECT_FALSE(getUintFromMetadataField(" docsExamined: x", "docsExamined").ok());
  EXPECT_EQ(getUintFromMetadataField(" docsExamined:-1 x", "docsExamined").error().message(),
            "strconv.ParseUint: parsing \"-1\": invalid syntax");
  // Twenty nines exceed the uint64 maximum of about 1.8e19, so the value is refused instead of
  // wrapping.
  EXPECT_FALSE(getUintFromMetadataField(" n:99999999999999999999 x", "n").ok());

  // The first terminator, at numYields, wins over the later brace before keysExamined. The
  // document keeps its closing brace, and the metadata loses its trailing space.
  auto [doc, md] = splitOp("{ a: { b: 1 } } numYields:0 planSummary: X } keysExamined:1 ");
  EXPECT_EQ(doc, "{ a: { b: 1 } }");
  EXPECT_EQ(md, "numYields:0 planSummary: X } keysExamined:1");
  auto none = splitOp("} planSummary: X");  // at position 0: does not count
  EXPECT_TRUE(none.first.empty());
  EXPECT_TRUE(none.second.empty());
}

// The real 4.0.13 log, read as one batch (the watermark moves once per poll): each of its 68
// slow commands becomes an event, among them three COLLSCAN finds of 100,000 documents.
TEST_F(SlowlogTextTest, RealLog) {
  std::ifstream in(qx::testsupport::FixturesDir() +
                   "/log-text/mtools-mongod_4.0.13_queryratio.log");
  ASSERT_TRUE(in);
  std::string line;
  int events = 0, scans = 0, lines = 0;
  uint64_t sent = 0;
  while (std::getline(in, line)) {
    ++lines;
    auto r = ParseLogLine(line);
    // Nothing moves the watermark in this loop, and events count whether or not they are new.
    if (!r.event) continue;
    ++events;
    if (r.event->QrowsExamined == 100000) {
      ++scans;
      EXPECT_EQ(r.event->Qdigest, "test.find(filter:{name:?})");
      sent += r.event->QrowsSent;
      EXPECT_EQ(r.event->Qdatabase, "mtools");
      // At least 1 ms, so the 1000 ns given to a missing duration would fail here.
      EXPECT_GE(r.event->Qduration, 1'000'000);
    }
  }
  EXPECT_EQ(scans, 3);
  EXPECT_EQ(sent, 2u);  // nreturned:1, 1 and 0
  EXPECT_EQ(events, 68);
  EXPECT_GT(lines, events);
}

// The real 4.2 log: connection 2 is accepted, authenticates by certificate, and ends.
TEST_F(SlowlogTextTest, RealX509Log) {
  std::ifstream in(qx::testsupport::FixturesDir() + "/log-text/mtools-mongod_4.2.18_x509.log");
  ASSERT_TRUE(in);
  std::string line;
  // Shows that the end line was met; without this flag, a log lacking that line would skip the
  // checks in the loop unnoticed.
  bool ended = false;
  while (std::getline(in, line)) {
    // The entry must be read before this line is parsed, because parsing it removes connection 2.
    if (line.find("[conn2] end connection") != std::string::npos) {
      auto d = connection::GetConnData("2");
      EXPECT_EQ(d.origin, "127.0.0.1:58436");
      EXPECT_EQ(d.user, "CN=server1,OU=MyServers,O=MongoDB,L=Phoenix,ST=AZ,C=US");
      ended = true;
    }
    (void)ParseLogLine(line);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(connection::GetConnData("2").origin, "");
}

}  // namespace
}  // namespace qx::slowlog_text
