// The command table (the rules of each kind of row, as the digester applies them) and the
// extractors.
#include <gtest/gtest.h>

#include <string>

#include "agents/proto/mongo/parsebson/gotext.h"
#include "agents/proto/mongo/parsebson/parsebson.h"
#include "agents/proto/mongo/parsebson/test_util.h"

namespace qx::parsebson {
namespace {

using bsondoc::Array;
using bsondoc::Binary;
using bsondoc::Document;
using bsondoc::Value;

// A command of each kind of row the table holds, and of a name it does not hold, digested at the
// default levels (sort and strip 2): each row's rules show in the digest, the collection or the
// args. A row given another kind's rules changes at least one of them.
struct RowCase {
  const char* kind;
  Document cmd;
  std::string digest;
  std::string collection;
  std::string args;
};

TEST(MethodTableTest, EachKindOfRowDigestsByItsRules) {
  using namespace std::string_literals;
  testutil::Defaults();
  const RowCase cases[] = {
      {"no rule: arguments in their order",
       {{"dbStats", 1}, {"scale", 1024}, {"freeStorage", 1}},
       "dbstats(scale:?, freestorage:?)",
       "",
       ""},
      {"a collection",
       {{"count", "Orders"},
        {"query", Document{{"status", "new"}, {"age", Document{{"$gt", 30}}}}},
        {"limit", 5}},
       "orders.count(query:{status:?, age:{$gt:?}}, limit:?)",
       "Orders",
       ""},
      {"find-like: every argument sorted",
       {{"find", "Users"},
        {"limit", 10},
        {"filter", Document{{"name", "x"}, {"age", Document{{"$gt", 30}}}}}},
       "users.find(filter:{age:{$gt:?}, name:?}, limit:?)",
       "Users",
       ""},
      {"find-like, documents in update",
       {{"findAndModify", "c"},
        {"update", Document{{"$set", Document{{"b", 1}}}}},
        {"query", Document{{"z", 1}, {"a", 1}}}},
       "c.findandmodify(query:{a:?, z:?}, update:?)",
       "c",
       ""},
      {"documents in deletes",
       {{"delete", "c"},
        {"deletes", Array{Document{{"q", Document{{"a", 1}}}, {"limit", 1}}}},
        {"ordered", true}},
       "c.delete(deletes:?, ordered:?)",
       "c",
       ""},
      {"documents in documents",
       {{"insert", "orders"}, {"ordered", true}, {"documents", Array{Document{{"a", 1}}}}},
       "orders.insert(documents:?, ordered:?)",
       "orders",
       ""},
      {"documents in updates",
       {{"update", "c"},
        {"updates", Array{Document{{"q", Document{{"a", 1}}}, {"u", Document{{"b", 2}}}}}},
        {"ordered", true}},
       "c.update(ordered:?, updates:?)",
       "c",
       ""},
      {"the cursors as args",
       {{"killCursors", "c"}, {"cursors", Array{Value::Int64(5), Value::Int64(7)}}},
       "c.killcursors(cursors:?)",
       "c",
       "5,7"},
      {"the collection from its element",
       {{"getMore", Value::Int64(9)}, {"collection", "Orders"}, {"batchSize", 10}},
       "orders.getmore(batchsize:?)",
       "Orders",
       ""},
      {"the user as args",
       {{"authenticate", 1}, {"user", " alice "}, {"mechanism", "MONGODB-X509"}},
       "authenticate(user:?, mechanism:?)",
       "",
       "alice"},
      {"the SASL user as args",
       {{"saslStart", 1}, {"mechanism", "PLAIN"}, {"payload", Binary{0, "bob\0bob\0secret"s}}},
       "saslstart(mechanism:?, payload:?)",
       "",
       "bob"},
      {"not in the table: every argument sorted",
       {{"frobnicate", 1}, {"b", 1}, {"a", 1}},
       "frobnicate(a:?, b:?)",
       "",
       ""},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.kind);
    Document cmd = c.cmd;
    std::string buf;
    ParseResult r = ParseBSON(cmd, buf, false);
    EXPECT_EQ(buf, c.digest);
    EXPECT_EQ(r.collection, c.collection);
    EXPECT_EQ(r.args, c.args);
  }
}

// The digester looks commands up by their lower-cased name: a name with an upper-case letter
// would never be found.
TEST(MethodTableTest, NamesAreLowerCase) {
  for (const auto& [name, desc] : methodTable()) {
    EXPECT_EQ(std::string(name), internal::Lower(name)) << name;
  }
}

TEST(MethodTableTest, UnknownNamesHaveNoDescriptor) {
  EXPECT_EQ(LookupMethod("foobar"), nullptr);
  EXPECT_EQ(LookupMethod("Find"), nullptr) << "lookups are by lower-case name";
  EXPECT_EQ(LookupMethod("_isself"), nullptr);
  EXPECT_EQ(LookupMethod(""), nullptr);
}

// The args on success, the problem's text on failure.
std::string Text(const ArgsResult& r) { return r.ok() ? *r : r.error().message(); }

TEST(ExtractorTest, KillCursors) {
  auto r = ArgsExtractor_killCursors(
      Document{{"killCursors", "c"}, {"cursors", Array{Value::Int64(5), Value::Int64(7)}}});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(Text(r), "5,7");
  r = ArgsExtractor_killCursors(
      Document{{"killCursors", "c"},
               {"cursors", Array{Value::Int64(5), Value::Int64(-1), Value::Int64(7)}}});
  EXPECT_EQ(Text(r), "5,7");
  r = ArgsExtractor_killCursors(Document{{"killCursors", "c"}, {"cursors", Array{5}}});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(Text(r), "cursor type int");
  r = ArgsExtractor_killCursors(Document{{"killCursors", "c"}, {"cursors", Value::Int64(5)}});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(Text(r), "cursors type long");
  r = ArgsExtractor_killCursors(Document{{"killCursors", "c"}});
  EXPECT_EQ(Text(r), "no cursors");
  r = ArgsExtractor_killCursors(Document{{"killCursors", "c"}, {"cursors", Array{}}});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(Text(r), "");
  r = ArgsExtractor_killCursors(
      Document{{"killCursors", "c"}, {"cursors", 1}, {"cursors", Array{Value::Int64(3)}}});
  EXPECT_TRUE(r.ok()) << "the last occurrence counts";
  EXPECT_EQ(Text(r), "3");
  r = ArgsExtractor_killCursors(
      Document{{"killCursors", "c"}, {"cursors", Array{Value::Int64(1), "x", 2}}});
  EXPECT_EQ(Text(r), "cursor type string") << "the first offending element";
}

TEST(ExtractorTest, Authenticate) {
  auto r = ArgsExtractor_authenticate(Document{{"authenticate", 1}, {"user", " alice "}});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(Text(r), "alice");
  r = ArgsExtractor_authenticate(Document{{"authenticate", 1}, {"user", 7}});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(Text(r), "user type int");
  r = ArgsExtractor_authenticate(Document{{"authenticate", 1}, {"User", "x"}});
  EXPECT_EQ(Text(r), "no user") << "names compare exactly";
}

Document Sasl(const char* mech, Value payload) {
  return Document{{"saslStart", 1}, {"mechanism", mech}, {"payload", std::move(payload)}};
}

TEST(ExtractorTest, SaslStartScram) {
  auto r =
      ArgsExtractor_saslstart(Sasl("SCRAM-SHA-256", Binary{0, "n,,n=bob,r=rOprNGfwEbeRWgbNEkqO"}));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(Text(r), "bob");
  r = ArgsExtractor_saslstart(Sasl("SCRAM-SHA-256", Binary{0, "xxx"}));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(Text(r), "censored");
  r = ArgsExtractor_saslstart(Sasl("SCRAM-SHA-256", Binary{0, "y,,n=bob,r=rOprNGfwEbeRWgbNEkqO"}));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(Text(r), "SCRAM-SHA-256 with 4 parts");
  r = ArgsExtractor_saslstart(Sasl("SCRAM-SHA-1", "n,,n= carol ,r=abc"));
  EXPECT_TRUE(r.ok()) << "a text payload is taken as its bytes";
  EXPECT_EQ(Text(r), "carol");
  r = ArgsExtractor_saslstart(Sasl("SCRAM-SHA-1", Binary{2, "n,,n=dave,r=x"}));
  EXPECT_TRUE(r.ok()) << "old binary subtype 2";
  EXPECT_EQ(Text(r), "dave");
  r = ArgsExtractor_saslstart(Sasl("SCRAM-SHA-1", Binary{0, "n,a=x,n=dave,r=x"}));
  EXPECT_EQ(Text(r), "SCRAM-SHA-1 with 4 parts");
  r = ArgsExtractor_saslstart(Sasl("SCRAM-SHA-1", Binary{0, "n,,n=dave"}));
  EXPECT_EQ(Text(r), "SCRAM-SHA-1 with 3 parts");
}

TEST(ExtractorTest, SaslStartPlain) {
  using namespace std::string_literals;
  auto r = ArgsExtractor_saslstart(Sasl("PLAIN", Binary{0, "bob\0bob\0secret"s}));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(Text(r), "bob");
  r = ArgsExtractor_saslstart(Sasl("PLAIN", Binary{0, "\0bob\0secret"s}));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(Text(r), "PLAIN with 3 parts");
  EXPECT_EQ(Text(r).find("secret"), std::string::npos);
  r = ArgsExtractor_saslstart(Sasl("PLAIN", Binary{0, " bob \0secret"s}));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(Text(r), "bob");
  r = ArgsExtractor_saslstart(Sasl("PLAIN", Binary{0, "alice\0bob\0secret"s}));
  EXPECT_EQ(Text(r), "PLAIN with 3 parts");
  r = ArgsExtractor_saslstart(Sasl("PLAIN", Binary{0, "justone"}));
  EXPECT_EQ(Text(r), "PLAIN with 1 parts");
}

TEST(ExtractorTest, SaslStartRefusals) {
  auto r = ArgsExtractor_saslstart(Sasl("scram-sha-1", Binary{0, "n,,n=bob,r=x"}));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(Text(r), "unsupported mechanism scram-sha-1");
  r = ArgsExtractor_saslstart(Document{{"saslStart", 1}, {"payload", Binary{0, "x"}}});
  EXPECT_EQ(Text(r), "no mechanism");
  r = ArgsExtractor_saslstart(Document{{"saslStart", 1}, {"mechanism", 5}});
  EXPECT_EQ(Text(r), "unsupported mechanism type int");
  r = ArgsExtractor_saslstart(Document{{"saslStart", 1}, {"mechanism", "PLAIN"}});
  EXPECT_EQ(Text(r), "PLAIN with no payload");
  r = ArgsExtractor_saslstart(Sasl("PLAIN", Binary{4, "uuid-bytes-16..."}));
  EXPECT_EQ(Text(r), "PLAIN with payload type binData");
  r = ArgsExtractor_saslstart(Sasl("PLAIN", 42));
  EXPECT_EQ(Text(r), "PLAIN with payload type int");
}

TEST(ExtractorTest, GetMoreCollection) {
  Document d{{"getMore", Value::Int64(9)}, {"collection", " c "}, {"batchSize", 10}};
  EXPECT_EQ(CollExtractor_getMore(d), "c");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].name, "batchSize");
  Document bad{{"getMore", Value::Int64(9)}, {"collection", 5}};
  EXPECT_EQ(CollExtractor_getMore(bad), "");
  EXPECT_EQ(bad.size(), 2u);
  Document none{{"getMore", Value::Int64(9)}};
  EXPECT_EQ(CollExtractor_getMore(none), "");
  Document two{{"getMore", Value::Int64(9)}, {"collection", "a"}, {"collection", "b"}};
  EXPECT_EQ(CollExtractor_getMore(two), "a") << "the first one named collection";
  EXPECT_EQ(two.size(), 2u);
}

}  // namespace
}  // namespace qx::parsebson
