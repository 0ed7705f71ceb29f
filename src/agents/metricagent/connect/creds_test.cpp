/*
 * Checks the scoring and splitting of host:port keys, both JSON forms, the error texts and reading
 * from disk. Much of it runs over tables whose rows pair an input with the exact result or
 * message. Parse errors are compared whole and also searched for a marker password, so both a
 * changed wording and a leak fail.
 */
#include "agents/metricagent/connect/creds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fifo.h"
#include "support/temp_dir.h"

namespace qx::metricagent {
namespace {

// Wildcards appear on either side, since Match treats both alike. The result is -1 as soon as one
// half differs without a wildcard: *:1 against h:2 fails on the port although the host is free.
TEST(Creds, HostPortMatch) {
  struct Case {
    HostPort a, b;
    int want;
  } cases[] = {
      {{"h", "1"}, {"h", "1"}, 0},  {{"*", "1"}, {"h", "1"}, 1},  {{"h", "*"}, {"h", "1"}, 1},
      {{"*", "*"}, {"h", "1"}, 2},  {{"h", "1"}, {"*", "*"}, 2},  {{"h", "1"}, {"g", "1"}, -1},
      {{"h", "1"}, {"h", "2"}, -1}, {{"*", "1"}, {"h", "2"}, -1}, {{"*", "*"}, {"", ""}, 2},
      {{"h", "1"}, {"", ""}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Match(c.b), c.want) << c.a.host << ":" << c.a.port << " " << c.b.host;
  }
}

TEST(Creds, GetHostPortFromBinding) {
  // A row with a non-empty err must fail, and its host and port are not looked at. " :1" gets past
  // the colon check because a space stands before the colon; it fails only after trimming.
  struct Case {
    std::string key;
    std::string host, port, err;
  } cases[] = {
      {"127.0.0.1:27017", "127.0.0.1", "27017", ""},
      {" db1 : * ", "db1", "*", ""},
      {"[::1]:27017", "[::1]", "27017", ""},
      {"a:b,c:d", "", "", "unexpected ','"},
      {":27017", "", "", "expected ':'"},
      {"h", "", "", "expected ':'"},
      {"h:", "", "", "expected ':'"},
      {" :1", "", "", "extra spaces"},
  };
  for (const auto& c : cases) {
    auto r = GetHostPortFromBinding(c.key);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.key;
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r.ok()) << c.key;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Creds, ParseForms) {
  // Flat: one entry for any host and port.
  auto r1 = ParseCreds(R"(  {"user": "u", "pass": "p"}  )");
  ASSERT_TRUE(r1.ok());
  const auto& flat = *r1;
  EXPECT_EQ(flat->Len(), 1u);
  // The flat form is kept under *:*, so even an empty host and port find it.
  EXPECT_EQ(flat->GetCredsForHostPort({"", ""})->at("user"), "u");
  EXPECT_EQ(flat->GetCredsForHostPort({"db9", "1"})->at("pass"), "p");

  // An empty object and a blank text are both valid and give no entries, rather than an error.
  auto none = ParseCreds("{}");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->Len(), 0u);
  auto blank = ParseCreds(" \n ");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ((*blank)->Len(), 0u);

  // Keyed: the best score wins, an exact entry over wildcards.
  auto r4 = ParseCreds(R"({"127.0.0.1:*": {"user": "a"}, "*:27017": {"user": "b"},
                           "127.0.0.1:27017": {"user": "exact"}, "*:*": {"user": "any"}})");
  ASSERT_TRUE(r4.ok());
  const auto& keyed = *r4;
  EXPECT_EQ(keyed->Len(), 4u);
  EXPECT_EQ(keyed->GetCredsForHostPort({"127.0.0.1", "27017"})->at("user"), "exact");
  EXPECT_EQ(keyed->GetCredsForHostPort({"127.0.0.1", "1"})->at("user"), "a");
  EXPECT_EQ(keyed->GetCredsForHostPort({"db", "27017"})->at("user"), "b");
  EXPECT_EQ(keyed->GetCredsForHostPort({"db", "1"})->at("user"), "any");
  EXPECT_EQ(keyed->GetCredsForHostPort({"", ""})->at("user"), "any");
  // Two entries that score 1 each: one of them (always the same one).
  auto r5 = ParseCreds(R"({"127.0.0.1:*": {"user": "a"}, "*:27017": {"user": "b"}})");
  ASSERT_TRUE(r5.ok());
  const auto& tie = *r5;
  const std::string first = tie->GetCredsForHostPort({"127.0.0.1", "27017"})->at("user");
  EXPECT_TRUE(first == "a" || first == "b");
  EXPECT_EQ(tie->GetCredsForHostPort({"127.0.0.1", "27017"})->at("user"), first);
  EXPECT_FALSE(tie->GetCredsForHostPort({"", ""}));
  EXPECT_EQ(tie->String().find("pass"), std::string::npos);
}

TEST(Creds, ErrorsNeverQuoteTheContent) {
  struct Case {
    std::string content, err;
  } cases[] = {
      {"[1]", "invalid json (does not start with '{')"},
      {R"({"pass": "hunter2-secret)",
       "invalid json (parse error at line 1, column 25: syntax error while parsing value - "
       "invalid string: missing closing quote)"},
      {R"({"pass": hunter2-secret})",
       "invalid json (parse error at line 1, column 10: syntax error while parsing value - "
       "invalid literal)"},
      {"{\"user\": \"u\",\n \"pass\": \"hunter2-secret\n\"}",
       "invalid json (parse error at line 3, column 0: syntax error while parsing value - "
       "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n)"},
      // A number past the range of a double is no exception the caller has to know.
      {R"({"pin": 1e99999, "pass": "hunter2-secret"})", "invalid json (number overflow)"},
      // A key that is no address is named by its place: it may be a password.
      {R"({"a,b:1": {"pass": "hunter2-secret"}})", "invalid host:port at entry 1 (unexpected ',')"},
      {R"({"h:1": {"user": "u"}, "hunter2-secret": {"user": "u"}})",
       "invalid host:port at entry 2 (expected ':')"},
      {R"({"z:1": {"user": "u"}, "a:2": {"user": "v"}, " :3": {"user": "w"}})",
       "invalid host:port at entry 3 (extra spaces)"},
      {R"({"h:1": {"pass": 5}})",
       "invalid json (expected text values, or objects of text values under host:port keys)"},
  };
  // The row with the keys z:1, a:2 and " :3" relies on the file's order being kept: sorted by
  // text, " :3" would come first and be named entry 1 instead of 3.
  for (const auto& c : cases) {
    auto r = ParseCreds(c.content);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos);
  }
}

TEST(Creds, FileReading) {
  testsupport::TempDir dir;
  auto c0 = newCredsContainer("");
  ASSERT_TRUE(c0.ok());
  EXPECT_EQ((*c0)->Len(), 0u);
  // Unlike the empty name above, a file that is missing is an error, and the message carries the
  // path and the system's reason.
  auto c1 = newCredsContainer(dir.path() + "/missing.json");
  ASSERT_FALSE(c1.ok());
  EXPECT_EQ(c1.error().message(),
            "open " + dir.path() + "/missing.json: no such file or directory");
  auto c2 = newCredsContainer(dir.path());
  ASSERT_FALSE(c2.ok());
  EXPECT_EQ(c2.error().message(), "read " + dir.path() + ": is a directory");
  const std::string file = dir.path() + "/creds.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(file) << R"({"*:27017": {"user": "u", "pass": "p"}})";
  auto c3 = newCredsContainer(file);
  ASSERT_TRUE(c3.ok());
  EXPECT_EQ((*c3)->Len(), 1u);
  // A FIFO is refused at once, whether or not anything would ever write to it.
  testsupport::Fifo fifo(dir.Path("fifo.json"));
  // A plain blocking open of a FIFO for reading waits for a writer, so the call goes through the
  // helper instead of being made directly.
  auto c4 = testsupport::CallPastFifo(
      fifo, [&] { return newCredsContainer(fifo.path()); }, "reading the credentials file");
  ASSERT_FALSE(c4.ok());
  EXPECT_EQ(c4.error().message(), "read " + fifo.path() + ": not a regular file");
}

TEST(Creds, KeySummary) {
  // An empty map still gives the parentheses. In the next check the keys are given in another
  // order than they come out, because the map sorts them, and "port" gets its star for an empty
  // value.
  EXPECT_EQ(KeySummary({}), "()");
  EXPECT_EQ(KeySummary({{"user", "u"}, {"pass", "secret"}, {"port", ""}, {"host", "h"}}),
            "(host,pass,port*,user)");
}

}  // namespace
}  // namespace qx::metricagent
