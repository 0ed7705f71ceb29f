/*
 * Exercises the JSON line parser through ParseLogLine, mostly on single lines built by Line and
 * once on a whole real log. The watermark and the connection table are shared by all tests in the
 * process, so the fixture resets the watermark and connection "7", and loops that go through cases
 * reset the watermark again for each one. An empty watermark lets a decoded line count as new,
 * which makes is_new a sign that decoding worked; NewnessByInstant is the one test that sets a
 * real mark.
 */
#include "agents/qx-docpulse/statements/slowlog_json/slowlog_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "agents/qx-docpulse/statements/connection/connection.h"
#include "core/gzip/gzip.h"
#include "support/paths.h"

namespace qx::slowlog_json {
namespace {

using slowlog_common::SetWatermark;

// The defaults give a slow command line. `extra` goes between "msg" and "attr" and must bring its
// own trailing comma. Nothing is escaped, so each argument goes into the JSON exactly as given.
std::string Line(std::string_view ctx, std::string_view attr, std::string_view s = "I",
                 std::string_view c = "COMMAND",
                 std::string_view t = "2020-05-01T15:16:17.180+00:00",
                 std::string_view extra = "") {
  return "{\"t\":{\"$date\":\"" + std::string(t) + "\"},\"s\":\"" + std::string(s) + "\",\"c\":\"" +
         std::string(c) + "\",\"id\":51803,\"ctx\":\"" + std::string(ctx) +
         "\",\"msg\":\"Slow query\"," + std::string(extra) + "\"attr\":" + std::string(attr) + "}";
}

// A duration of 0 still gives an event, as the JSON parser sets no lower bound on it.
const std::string kFindAttr =
    R"({"type":"command","ns":"test.c","appName":"shell","command":{"find":"c","filter":{"a":1},"$db":"test"},"planSummary":"COLLSCAN","docsExamined":10,"nreturned":1,"durationMillis":0})";

// Hand-made after the layout of the real 4.4 and 6.0 logs in tests/fixtures/real/log-json: a
// slow find whose long "$in" list the server cut short, with the "truncated" description and
// the original size in bytes of the cut attribute as a document.
const std::string kTruncatedLine =
    R"({"t":{"$date":"2023-04-01T18:45:41.386+00:00"},"s":"I",  "c":"COMMAND",  "id":51803,   "ctx":"conn7","msg":"Slow query","attr":{"type":"command","ns":"test.customers","appName":"MongoDB Shell","command":{"find":"customers","filter":{"_id":{"$in":[1,2,3,4,5,6,7,8]}},"lsid":{"id":{"$uuid":"6f2a4b8e-9c3d-4e1f-8a7b-2c5d9e0f1a3b"}},"$db":"test"},"planSummary":"IXSCAN { _id: 1 }","keysExamined":16,"docsExamined":8,"cursorExhausted":true,"numYields":0,"nreturned":8,"reslen":1130,"protocol":"op_msg","durationMillis":212},"truncated":{"command":{"truncated":{"filter":{"truncated":{"_id":{"truncated":{"$in":{"truncated":{"8":{"type":"int","size":4}},"omitted":24992}}}}}}}},"size":{"command":275015}})";

class SlowlogJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetWatermark({});
    // The tests record origins and users under this id, and what one of them leaves would show up
    // in the next one's events.
    connection::RemoveConnectionData("7");
  }
  // Keeps the mark of NewnessByInstant from reaching tests outside this fixture.
  void TearDown() override { SetWatermark({}); }
};

TEST_F(SlowlogJsonTest, AccessLinesRecordUsers) {
  // Only the first text has a single "@" with something before it. The empty names stand for
  // nothing recorded.
  const std::pair<std::string, std::string> cases[] = {
      {"alice@admin", "alice"}, {"alice", ""}, {"a@b@c", ""}, {"@admin", ""}};
  for (const auto& [user, want] : cases) {
    SCOPED_TRACE(user);
    SetWatermark({});
    // Without this, "alice" from the first case would still be there when a later case records
    // nothing.
    connection::RemoveConnectionData("7");
    auto r =
        ParseLogLine(Line("conn7", R"({"user":")" + user + R"(","db":"admin"})", "D1", "ACCESS"));
    EXPECT_FALSE(r.event);
    EXPECT_TRUE(r.is_new);
    EXPECT_EQ(r.ts, "2020-05-01T15:16:17.18Z");
    EXPECT_EQ(connection::GetConnData("7").user, want);
  }
}

TEST_F(SlowlogJsonTest, SlowFind) {
  // Origin and user have to be recorded before the line is parsed, because the event takes them
  // from the table at that moment. The "#7" ties this text to the context "conn7".
  connection::AddConnectionOrigin(
      " connection accepted from 10.0.0.1:5000 #7 (1 connection now open)");
  connection::AddConnectionUserCooked("7", "alice");
  std::string line = Line("conn7", kFindAttr);
  auto r = ParseLogLine(line);
  ASSERT_TRUE(r.event);
  const auto& e = *r.event;
  EXPECT_EQ(e.Qverb, "find");
  EXPECT_EQ(e.Qaction, "query");
  EXPECT_EQ(e.Qdatabase, "test");
  EXPECT_EQ(e.Qduration, 0);
  EXPECT_EQ(e.QrowsExamined, 10u);
  EXPECT_EQ(e.QrowsSent, 1u);
  EXPECT_EQ(e.QappName, "shell");
  // The command holds no credential, so the sample text is the received line byte for byte.
  EXPECT_EQ(e.Qtext, line);
  // The filter value is replaced by "?", and "$db" does not appear.
  EXPECT_EQ(e.Qdigest, "c.find(filter:{a:?})");
  EXPECT_EQ(e.QconnID, "7");
  EXPECT_EQ(e.Qorigin, "10.0.0.1:5000");
  EXPECT_EQ(e.Quser, "alice");
  EXPECT_FALSE(e.QisCursorOp);
  EXPECT_EQ(r.ts, "2020-05-01T15:16:17.18Z");
}

TEST_F(SlowlogJsonTest, CredentialsInTheCommandAreMaskedInTheText) {
  const struct {
    std::string command;
    std::string shown;  // the command as the sample text shows it
  } cases[] = {
      {R"({"createUser":"app","pwd":"Pwd-3307","roles":[],"$db":"admin"})",
       R"({"createUser":"app","pwd":"xxx","roles":[],"$db":"admin"})"},
      {R"({"updateUser":"app","PWD":"Pwd-3307","digestPassword":true,"$db":"admin"})",
       R"({"updateUser":"app","PWD":"xxx","digestPassword":"xxx","$db":"admin"})"},
      {R"({"saslContinue":1,"conversationId":1,"payload":"Pwd-3307","$db":"admin"})",
       R"({"saslContinue":1,"conversationId":1,"payload":"xxx","$db":"admin"})"},
      // Only the command's own arguments are credentials, as in the profiler's texts.
      {R"({"find":"users","filter":{"password":"Pwd-3307"},"$db":"admin"})",
       R"({"find":"users","filter":{"password":"Pwd-3307"},"$db":"admin"})"},
  };
  // In the second case "PWD" matches in spite of its letter case, and the boolean of
  // digestPassword becomes the text "xxx". In the last case "password" sits inside the filter, so
  // nothing is masked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    SetWatermark({});
    const std::string attr = R"({"type":"command","ns":"admin.$cmd","command":)" + c.command +
                             R"(,"numYields":0,"reslen":38,"durationMillis":130})";
    auto r = ParseLogLine(Line("conn7", attr));
    ASSERT_TRUE(r.event);
    // A masked text is a compact dump of the decoded line. It equals the output of Line because
    // that writes no spaces between members and the dump keeps their order.
    EXPECT_EQ(r.event->Qtext,
              Line("conn7", R"({"type":"command","ns":"admin.$cmd","command":)" + c.shown +
                                R"(,"numYields":0,"reslen":38,"durationMillis":130})"));
  }
}

TEST_F(SlowlogJsonTest, LinesWithoutEvents) {
  // is_new divides the cases: true for lines that decode but give no event, such as a wrong
  // component or a non-zero size; false for lines that do not decode, such as a negative count or
  // a text where a number belongs.
  const struct {
    std::string name, line;
    bool is_new;
  } cases[] = {
      {"context conn", Line("conn", kFindAttr), true},
      {"context initandlisten", Line("initandlisten", kFindAttr), true},
      {"size",
       Line("conn7", kFindAttr, "I", "COMMAND", "2020-05-01T15:16:17.180+00:00", "\"size\":5,"),
       true},
      {"truncated attributes", kTruncatedLine, true},
      {"size document of several members",
       Line("conn7", kFindAttr, "I", "COMMAND", "2020-05-01T15:16:17.180+00:00",
            R"("size":{"command":0,"originatingCommand":9},)"),
       true},
      {"size document with a text",
       Line("conn7", kFindAttr, "I", "COMMAND", "2020-05-01T15:16:17.180+00:00",
            R"("size":{"command":"275015"},)"),
       false},
      {"size document with a negative count",
       Line("conn7", kFindAttr, "I", "COMMAND", "2020-05-01T15:16:17.180+00:00",
            R"("size":{"command":-1},)"),
       false},
      {"warning", Line("conn7", kFindAttr, "W"), true},
      {"other component", Line("conn7", kFindAttr, "I", "NETWORK"), true},
      {"no command", Line("conn7", R"({"ns":"test.c","durationMillis":3})"), true},
      {"empty verb", Line("conn7", R"({"ns":"test.c","command":{"":1}})"), true},
      {"negative count",
       Line("conn7", R"({"ns":"test.c","command":{"find":"c"},"docsExamined":-1})"), false},
      {"text duration",
       Line("conn7", R"({"ns":"test.c","command":{"find":"c"},"durationMillis":"3"})"), false},
      {"two-entry t",
       R"({"t":{"$date":"2020-05-01T15:16:17Z","x":"2020-05-01T15:16:17Z"},"s":"I"})", false},
      {"bad time", Line("conn7", kFindAttr, "I", "COMMAND", "2020-05-01 15:16:17"), false},
      {"truncated line", Line("conn7", kFindAttr).substr(0, 80), false},
      {"not json", "{ nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetWatermark({});
    auto r = ParseLogLine(c.line);
    EXPECT_FALSE(r.event);
    EXPECT_EQ(r.is_new, c.is_new);
    // The timestamp text is set together with is_new, so it is empty exactly when the line is not
    // new.
    EXPECT_EQ(r.ts.empty(), !c.is_new);
  }
}

TEST_F(SlowlogJsonTest, TimestampTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"2020-05-01T15:16:17.180+00:00", "2020-05-01T15:16:17.18Z"},
      {"2020-05-01T15:16:17.000+02:00", "2020-05-01T15:16:17+02:00"},
      {"2020-05-01T15:16:17.123456789-04:30", "2020-05-01T15:16:17.123456789-04:30"},
      {"2020-05-01T15:16:17Z", "2020-05-01T15:16:17Z"},
  };
  for (const auto& [in, want] : cases) {
    SetWatermark({});
    // A line that can give no event, which shows that the timestamp is filled in before the
    // severity, context and component are looked at.
    auto r = ParseLogLine(Line("initandlisten", "{}", "I", "CONTROL", in));
    EXPECT_EQ(r.ts, want) << in;
  }
  // A one-entry "t" under another key is the zero time.
  auto z = ParseLogLine(R"({"t":{"x":"2020-05-01T15:16:17Z"},"s":"I"})");
  EXPECT_EQ(z.ts, "0001-01-01T00:00:00Z");
}

TEST_F(SlowlogJsonTest, NewnessByInstant) {
  auto a = ParseLogLine(Line("conn7", kFindAttr, "I", "COMMAND", "2020-05-01T15:16:17.179+00:00"));
  SetWatermark({a.ts, a.instant, true});
  // ".18" sorts before ".179" as text, yet is later.
  EXPECT_TRUE(ParseLogLine(Line("conn7", kFindAttr, "I", "COMMAND", "2020-05-01T15:16:17.18+00:00"))
                  .is_new);
  // The mark's own instant is not new again.
  EXPECT_FALSE(
      ParseLogLine(Line("conn7", kFindAttr, "I", "COMMAND", "2020-05-01T15:16:17.179+00:00"))
          .is_new);
  // 17:16:17.1+02:00 is 15:16:17.1 in UTC, 79 ms before the mark, although its text sorts after
  // it.
  EXPECT_FALSE(
      ParseLogLine(Line("conn7", kFindAttr, "I", "COMMAND", "2020-05-01T17:16:17.1+02:00")).is_new);
}

TEST_F(SlowlogJsonTest, AdminCommandsAndApostrophes) {
  auto r =
      ParseLogLine(Line("conn7", R"({"ns":"admin.$cmd","command":{"hello":1,"$db":"admin"}})"));
  ASSERT_TRUE(r.event);
  EXPECT_EQ(r.event->Qdatabase, "admin");
  // The namespace "admin.$cmd" puts no collection in front of the digest, and neither the value 1
  // nor "$db" shows.
  EXPECT_EQ(r.event->Qdigest, "hello()");
  // A filter on O'Brien decodes as received.
  SetWatermark({});
  r = ParseLogLine(
      Line("conn7", R"({"ns":"test.c","command":{"find":"c","filter":{"name":"O'Brien"}}})"));
  ASSERT_TRUE(r.event);
  EXPECT_EQ(r.event->Qdigest, "c.find(filter:{name:?})");
  // Had the quotes been replaced first, the apostrophe would have ended the text after the O and
  // the line would not have decoded.
  EXPECT_NE(r.event->Qtext.find("O'Brien"), std::string::npos);
}

TEST_F(SlowlogJsonTest, FixupsOnLinesThatDoNotDecode) {
  // Single-quoted texts and shell forms: decoded only after the quote replacement and the
  // fix-ups (BinData(...) to BinData(0) is still no JSON; UUID(...) to 0 is).
  std::string line =
      Line("conn7", R"({"ns":"test.c","command":{"find":"c","filter":{'u':UUID('0123'),'k':1}}})");
  auto r = ParseLogLine(line);
  ASSERT_TRUE(r.event);
  // The digest lists the filter's keys in sorted order, although "u" comes first in the line.
  EXPECT_EQ(r.event->Qdigest, "c.find(filter:{k:?, u:?})");
  // The sample text keeps the single quotes and the UUID form: with nothing to mask, it is the
  // received line and not the repaired one.
  EXPECT_EQ(r.event->Qtext, line);
  SetWatermark({});
  EXPECT_FALSE(
      ParseLogLine(
          Line("conn7", R"({"ns":"test.c","command":{"find":"c","b":BinData(4, 'AA==')}})"))
          .is_new);
}

TEST_F(SlowlogJsonTest, DepthBound) {
  // 5000 levels make about 30000 characters, far below kMaxLineBytes, so the depth and not the
  // length prevents the event. The line still decodes and is therefore new.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 5000; ++i) deep += "}";
  auto r = ParseLogLine(
      Line("conn7", R"({"ns":"test.c","command":{"find":"c","filter":)" + deep + "}}"));
  EXPECT_FALSE(r.event);
  EXPECT_TRUE(r.is_new);
}

// The real 6.0 log: every slow command on a client connection gives an event.
TEST_F(SlowlogJsonTest, RealLog) {
  std::ifstream in(qx::testsupport::FixturesDir() + "/log-json/hatchet-sample-mongod-6.0.11.log.gz",
                   std::ios::binary);
  ASSERT_TRUE(in);
  std::string gz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto plain = gzip::Decompress(gz, 64 << 20);
  ASSERT_TRUE(plain.ok());
  std::istringstream lines(*plain);
  std::string line;
  int total = 0, slow = 0, events = 0, undecoded = 0;
  while (std::getline(lines, line)) {
    ++total;
    // Slow commands are counted by a plain text search, independent of the parser, so that the two
    // counts check each other. "conn is searched without a closing quote, to match any connection
    // number.
    bool is_slow = line.find("\"Slow query\"") != std::string::npos &&
                   line.find("\"c\":\"COMMAND\"") != std::string::npos &&
                   line.find("\"ctx\":\"conn") != std::string::npos;
    auto r = ParseLogLine(line);
    // The watermark stays empty for the whole log, so a line that is not new is one that did not
    // decode.
    if (!r.is_new) ++undecoded;
    if (is_slow) ++slow;
    if (r.event) {
      ++events;
      EXPECT_FALSE(r.event->Qdigest.empty());
      EXPECT_FALSE(r.event->Qverb.empty());
    }
  }
  // The exact count shows that the log was read to its end.
  EXPECT_EQ(total, 27995);
  EXPECT_EQ(undecoded, 0);
  // Without this, a log with no slow commands would pass the next check as 0 == 0.
  EXPECT_GT(slow, 0);
  EXPECT_EQ(events, slow);
}

}  // namespace
}  // namespace qx::slowlog_json
