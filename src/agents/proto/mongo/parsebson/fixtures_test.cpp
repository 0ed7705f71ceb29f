// The digester and the sample text over real commands: the system.profile documents, the
// $currentOp documents and the 6.0.11 slow-query log of tests/fixtures/real (PROVENANCE.md).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agents/proto/mongo/mongodigest/mongodigest.h"
#include "agents/proto/mongo/parsebson/parsebson.h"
#include "agents/proto/mongo/parsebson/test_util.h"
#include "fixtures/slowlog.h"
#include "support/paths.h"

namespace qx::parsebson {
namespace {

using bsondoc::Document;
using testutil::Defaults;
using testutil::J;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The documents of a fixture holding a JSON array (libbson reads it as {"0": .., "1": ..}).
std::vector<Document> ArrayFixture(const std::string& rel) {
  std::string text = ReadFile(qx::testsupport::FixturesDir() + "/" + rel);
  EXPECT_FALSE(text.empty()) << rel;
  Document all = J(text);
  std::vector<Document> out;
  for (auto& e : all) out.push_back(std::move(e.value.get<Document>()));
  return out;
}

struct LogCommand {
  std::string ns;
  std::string type;
  Document command;
};

// The kind of a slow-query line without parsing it: its "type" and its command's first name.
std::string KindOf(const std::string& line) {
  auto after = [&](const std::string& key) {
    size_t p = line.find(key);
    if (p == std::string::npos) return std::string();
    p += key.size();
    return line.substr(p, line.find('"', p) - p);
  };
  return after("\"type\":\"") + ":" + after("\"command\":{\"");
}

// Every 8th "Slow query" line of the hatchet log, and the first line of each kind, with its
// command (the whole log takes too long under the sanitizers).
std::vector<LogCommand> SlowQueries() {
  std::vector<LogCommand> out;
  std::set<std::string> kinds;
  size_t n = 0;
  const bool opened = fixtures::ForEachSlowQueryLine([&](const std::string& line) {
    bool new_kind = kinds.insert(KindOf(line)).second;
    if (n++ % 8 != 0 && !new_kind) return;
    auto doc = bsondoc::FromJSON(line);
    EXPECT_TRUE(doc.ok()) << line;
    if (!doc.ok()) return;
    const auto* attr = doc->Get("attr");
    if (attr == nullptr || !attr->is<Document>()) return;
    const Document& a = attr->get<Document>();
    const auto* cmd = a.Get("command");
    const auto* ns = a.Get("ns");
    const auto* type = a.Get("type");
    if (cmd == nullptr || !cmd->is<Document>() || ns == nullptr || type == nullptr) return;
    out.push_back(
        LogCommand{ns->get<std::string>(), type->get<std::string>(), cmd->get<Document>()});
  });
  EXPECT_TRUE(opened) << fixtures::SlowLogPath();
  return out;
}

// The shape of a command: its names and the kinds of its values (document, array, binary data,
// other), with the collection name of a command; scalar values themselves are left out.
void AppendShape(std::string& out, const bsondoc::Value& v) {
  if (const auto* d = v.get_if<Document>()) {
    out += '{';
    for (const auto& e : *d) {
      out += e.name;
      out += ':';
      AppendShape(out, e.value);
      out += ',';
    }
    out += '}';
  } else if (const auto* a = v.get_if<bsondoc::Array>()) {
    out += '[';
    for (const auto& item : *a) {
      AppendShape(out, item);
      out += ',';
    }
    out += ']';
  } else if (v.is<bsondoc::Binary>()) {
    out += 'B';
  } else {
    out += 'S';
  }
}

std::string Shape(const Document& cmd) {
  std::string out;
  if (!cmd.empty()) {
    if (const auto* coll = cmd[0].value.get_if<std::string>()) out += *coll + "|";
  }
  AppendShape(out, bsondoc::Value(cmd));
  return out;
}

class FixturesTest : public testing::Test {
 protected:
  void SetUp() override { Defaults(); }
};

TEST_F(FixturesTest, ProfilerFindEntries) {
  auto rows = ArrayFixture("profile/datadog-system.profile.json");
  ASSERT_EQ(rows.size(), 4u);
  int finds = 0;
  for (Document& row : rows) {
    if (row.Get("op")->get<std::string>() != "query") continue;
    ++finds;
    Document cmd = row.Get("command")->get<Document>();
    // The command form.
    std::string buf;
    ParseResult r = ParseBSON(cmd, buf, false);
    EXPECT_EQ(buf, "customers.find(comment:?, filter:{age:{$gt:?}}, limit:?, sort:{name:?})");
    EXPECT_EQ(r.method, "find");
    EXPECT_EQ(r.collection, "customers");
    EXPECT_TRUE(r.tags.empty()) << "the comment has no name=value pairs";
    // The profiler's filter form: DS(collection) + "." + the filter digest.
    Document filter = cmd.Get("filter")->get<Document>();
    std::string fbuf;
    ParseBSON(filter, fbuf, true);
    EXPECT_EQ(mongodigest::DigestString("customers") + "." + fbuf, "customers.find(age:{$gt:?})");
    BsonStringer s{std::move(filter), {}, "customers", {}, true};
    EXPECT_EQ(s.String(), R"(customers.find({"age":[{"$gt":63}]}))");
    BsonStringer c{std::move(cmd), {}, "customers", {}, false};
    EXPECT_EQ(c.String(),
              R"(customers.find({"$db":"integration"},{"comment":"query customers by age"},)"
              R"({"filter":[{"age":[{"$gt":63}]}]},{"limit":34},{"sort":[{"name":1}]}))");
  }
  EXPECT_EQ(finds, 2);
}

TEST_F(FixturesTest, CurrentOpCommands) {
  auto ops = ArrayFixture("currentop/datadog-currentOp-aggregate-standalone.json");
  ASSERT_EQ(ops.size(), 4u);
  std::vector<std::string> got;
  for (Document& op : ops) {
    Document cmd = op.Get("command")->get<Document>();
    std::string buf;
    ParseBSON(cmd, buf, false);
    got.push_back(buf);
  }
  // libbson's JSON reader takes the fixture's {"$regex": "log"} for a regular expression value
  // (legacy extended JSON), so the message condition is one scalar here.
  EXPECT_EQ(got[0], "products.find(comment:?, filter:{$and:{data:{$gt:?}}, {message:?}})");
  EXPECT_EQ(got[1], "hello(hellook:?, maxawaittimems:?, topologyversion:{counter:?, processid:?})");
  EXPECT_EQ(got[2], "") << "an empty command gives no digest";
  EXPECT_EQ(
      got[3],
      "oplog.rs.getmore(batchsize:?, maxtimems:?, term:?, lastknowncommittedoptime:{ts:?, t:?}, "
      "$repldata:?, $oplogquerydata:?)");
}

TEST_F(FixturesTest, SlowQueryLogCommands) {
  auto cmds = SlowQueries();
  ASSERT_GT(cmds.size(), 3400u);
  std::map<std::string, std::string> first_digest;  // by type and command name
  std::map<std::string, std::set<std::string>> by_shape;
  std::set<std::string> all;
  for (LogCommand& c : cmds) {
    std::string name = c.command.empty() ? "" : c.command[0].name;
    Document copy = c.command;
    std::string shape = Shape(c.command);
    std::string buf;
    ParseResult r = ParseBSON(c.command, buf, false);
    ASSERT_FALSE(buf.empty()) << bsondoc::DebugString(copy);
    ASSERT_FALSE(r.truncated);
    all.insert(buf);
    first_digest.emplace(c.type + ":" + name, buf);
    by_shape[shape].insert(buf);
    // Digesting again gives the same text (the document is now sorted).
    std::string again;
    ParseBSON(c.command, again, false);
    ASSERT_EQ(again, buf);
    // The sample text renders.
    BsonStringer s{std::move(c.command), {}, "", {}, false};
    ASSERT_FALSE(s.String().empty());
  }
  // Equal shapes, one digest: values never reach the text.
  for (const auto& [shape, digests] : by_shape) {
    EXPECT_EQ(digests.size(), 1u) << shape << ": " << *digests.begin() << " / "
                                  << *digests.rbegin();
  }
  EXPECT_LT(by_shape.size(), cmds.size() / 10) << "real traffic has few shapes";
  EXPECT_EQ(first_digest.size(), 18u) << "every kind of the log is seen";
  EXPECT_LT(all.size(), by_shape.size() + 1);

  const std::map<std::string, std::string> want = {
      {"command:hello", "hello(maxawaittimems:?, topologyversion:{counter:?, processid:?})"},
      {"command:insert", "lookups.insert(ordered:?)"},
      {"command:aggregate",
       "favorites.aggregate(cursor:{}, pipeline:{$collstats:{count:{}}}, "
       "{$group:{_id:?, n:{$sum:?}}})"},
      {"command:update", "dealers.update(ordered:?)"},
      {"command:find",
       "vehicles.find(filter:{color:?}, projection:{_id:?, brand:?, color:?}, sort:{brand:?})"},
      {"command:buildInfo", "buildinfo()"},
      {"command:hostInfo", "hostinfo()"},
      {"command:serverStatus", "serverstatus()"},
      {"command:dbStats", "dbstats()"},
      {"command:listIndexes", "employees.listindexes()"},
      {"command:collStats", "dealers.collstats()"},
      {"command:getParameter", "getparameter(featurecompatibilityversion:?)"},
      {"command:ping", "ping()"},
      {"command:getLog", "getlog()"},
      {"command:delete", "__examples.delete(ordered:?)"},
      {"command:distinct", "vehicles.distinct(key:?, query:{})"},
      {"update:q", "q(multi:?, u:{$set:{name:?}}, upsert:?)"},
      {"remove:q", "q(limit:?)"},
  };
  for (const auto& [key, digest] : want) {
    ASSERT_TRUE(first_digest.count(key)) << key;
    EXPECT_EQ(first_digest[key], digest) << key;
  }
}

TEST_F(FixturesTest, ProfilerDocumentsRoundTripThroughRawBson) {
  for (const char* rel : {"profile/datadog-system.profile.json",
                          "currentop/datadog-currentOp-aggregate-standalone.json"}) {
    for (Document& d : ArrayFixture(rel)) {
      auto raw = bsondoc::Encode(d);
      ASSERT_TRUE(raw.ok());
      auto back = bsondoc::Decode(*raw);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, d);
      auto raw2 = bsondoc::Encode(*back);
      EXPECT_EQ(*raw2, *raw);
    }
  }
}

}  // namespace
}  // namespace qx::parsebson
