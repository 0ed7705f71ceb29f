/*
 * Pins down how credentials are parsed, chosen and reported. The cases start from the two building
 * blocks, the match score of a host:port pair and the splitting of a binding key, then go on to
 * whole JSON texts and to files on disk. Parsing and loading both hand back a container and an
 * optional error, and the failure cases that look at the container expect an empty one. The rest
 * checks that error messages and the key summary leave the secret values out.
 */
#include "agents/metricagent/creds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fifo.h"
#include "support/temp_dir.h"

namespace qx::metricagent {
namespace {

// The score counts the fields that matched through a star, on either side, so lower is better: 0
// is an exact match and 2 means both fields were wild. One differing field spoils the pair
// whatever the other does: *:1 against h:2 gives -1, not 1.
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

// The split is at the last colon, so [::1]:27017 keeps its bracketed host whole. Spaces around
// both parts are trimmed, but a host made of nothing but spaces is an error of its own, unlike an
// empty host.
TEST(Creds, GetHostPortFromBinding) {
  struct Case {
    std::string key;
    // An empty err marks a row that must parse; host and port are compared just for those rows.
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
  auto [flat, e1] = ParseCreds(R"(  {"user": "u", "pass": "p"}  )");
  ASSERT_FALSE(e1);
  EXPECT_EQ(flat->Len(), 1u);
  // The empty pair finds the flat entry too, in line with the score of 2 that *:* gets against it.
  EXPECT_EQ(flat->GetCredsForHostPort({"", ""})->at("user"), "u");
  EXPECT_EQ(flat->GetCredsForHostPort({"db9", "1"})->at("pass"), "p");

  // An empty object and a blank text both mean no credentials, which is not an error.
  auto [none, e2] = ParseCreds("{}");
  EXPECT_FALSE(e2);
  EXPECT_EQ(none->Len(), 0u);
  auto [blank, e3] = ParseCreds(" \n ");
  EXPECT_FALSE(e3);
  EXPECT_EQ(blank->Len(), 0u);

  // Keyed: the best score wins, an exact entry over wildcards.
  auto [keyed, e4] = ParseCreds(R"({"127.0.0.1:*": {"user": "a"}, "*:27017": {"user": "b"},
                                    "127.0.0.1:27017": {"user": "exact"}, "*:*": {"user": "any"}})");
  ASSERT_FALSE(e4);
  EXPECT_EQ(keyed->Len(), 4u);
  // Here the four entries score 1, 1, 0 and 2 in the order written, and the lowest wins.
  EXPECT_EQ(keyed->GetCredsForHostPort({"127.0.0.1", "27017"})->at("user"), "exact");
  EXPECT_EQ(keyed->GetCredsForHostPort({"127.0.0.1", "1"})->at("user"), "a");
  EXPECT_EQ(keyed->GetCredsForHostPort({"db", "27017"})->at("user"), "b");
  EXPECT_EQ(keyed->GetCredsForHostPort({"db", "1"})->at("user"), "any");
  // The empty pair is matched by *:* alone: an entry with one fixed field, such as *:27017, scores
  // -1 because that field differs from the empty text.
  EXPECT_EQ(keyed->GetCredsForHostPort({"", ""})->at("user"), "any");
  // Two entries that score 1 each: one of them (always the same one).
  auto [tie, e5] = ParseCreds(R"({"127.0.0.1:*": {"user": "a"}, "*:27017": {"user": "b"}})");
  ASSERT_FALSE(e5);
  const std::string first = tie->GetCredsForHostPort({"127.0.0.1", "27017"})->at("user");
  EXPECT_TRUE(first == "a" || first == "b");
  EXPECT_EQ(tie->GetCredsForHostPort({"127.0.0.1", "27017"})->at("user"), first);
  // With no *:* entry nothing matches the empty pair, and the lookup gives a false result instead
  // of some entry.
  EXPECT_FALSE(tie->GetCredsForHostPort({"", ""}));
  EXPECT_EQ(tie->String().find("pass"), std::string::npos);
}

// Messages may name a host:port key, but must not carry a value. Syntax errors therefore give a
// byte position counted from 1: in the third row the bare word starts at byte 10, and in the
// second the unclosed string runs to byte 25, the end of the text.
TEST(Creds, ErrorsNeverQuoteTheContent) {
  struct Case {
    std::string content, err;
  } cases[] = {
      {"[1]", "invalid json (does not start with '{')"},
      {R"({"pass": "hunter2-secret)", "invalid json (syntax error at byte 25)"},
      {R"({"pass": hunter2-secret})", "invalid json (syntax error at byte 10)"},
      {R"({"a,b:1": {"pass": "hunter2-secret"}})", "invalid host:port \"a,b:1\" (unexpected ',')"},
      {R"({"h": {"pass": "hunter2-secret"}})", "invalid host:port \"h\" (expected ':')"},
      {R"({"h:1": {"pass": 5}})",
       "invalid json (expected text values, or objects of text values under host:port keys)"},
  };
  for (const auto& c : cases) {
    auto [container, err] = ParseCreds(c.content);
    ASSERT_TRUE(err) << c.content;
    EXPECT_EQ(err->message(), c.err);
    EXPECT_EQ(err->message().find("hunter2"), std::string::npos);
    // Even on an error the container can be used: it is there, and empty.
    EXPECT_EQ(container->Len(), 0u);
  }
}

TEST(Creds, FileReading) {
  testsupport::TempDir dir;
  // An empty path means that no file was configured, so it gives an empty container without an
  // error.
  auto [c0, e0] = newCredsContainer("");
  EXPECT_FALSE(e0);
  EXPECT_EQ(c0->Len(), 0u);
  auto [c1, e1] = newCredsContainer(dir.path() + "/missing.json");
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->message(), "open " + dir.path() + "/missing.json: no such file or directory");
  // A directory gets past the open and fails at the read, hence the other verb in the message.
  auto [c2, e2] = newCredsContainer(dir.path());
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->message(), "read " + dir.path() + ": is a directory");
  const std::string file = dir.path() + "/creds.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded below.
  std::ofstream(file) << R"({"*:27017": {"user": "u", "pass": "p"}})";
  auto [c3, e3] = newCredsContainer(file);
  ASSERT_FALSE(e3);
  EXPECT_EQ(c3->Len(), 1u);
  // A FIFO is refused at once, whether or not anything would ever write to it.
  testsupport::Fifo fifo(dir.Path("fifo.json"));
  auto [c4, e4] = testsupport::CallPastFifo(
      fifo, [&] { return newCredsContainer(fifo.path()); }, "reading the credentials file");
  ASSERT_TRUE(e4);
  EXPECT_EQ(e4->message(), "read " + fifo.path() + ": not a regular file");
  EXPECT_EQ(c4->Len(), 0u);
}

TEST(Creds, KeySummary) {
  // The summary lists key names in sorted order and marks a key whose value is empty with a star,
  // as port* below; the values themselves do not appear.
  EXPECT_EQ(KeySummary({}), "()");
  EXPECT_EQ(KeySummary({{"user", "u"}, {"pass", "secret"}, {"port", ""}, {"host", "h"}}),
            "(host,pass,port*,user)");
}

}  // namespace
}  // namespace qx::metricagent
