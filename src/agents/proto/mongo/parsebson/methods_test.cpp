// The command table (186 names and their rules) and the extractors.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agents/proto/mongo/parsebson/parsebson.h"

namespace qx::parsebson {
namespace {

using bsondoc::Array;
using bsondoc::Binary;
using bsondoc::Document;
using bsondoc::Value;

TEST(MethodTableTest, Has186NamesWithTheirRules) {
  const auto& t = methodTable();
  EXPECT_EQ(t.size(), 186u);

  const std::set<std::string> collection_only = {"aggregate",
                                                 "count",
                                                 "distinct",
                                                 "mapreduce",
                                                 "geonear",
                                                 "geosearch",
                                                 "parallelcollectionscan",
                                                 "plancachelistfilters",
                                                 "plancachesetfilter",
                                                 "plancacheclearfilters",
                                                 "plancachelistqueryshapes",
                                                 "plancachelistplans",
                                                 "plancacheclear",
                                                 "cleanuporphaned",
                                                 "mergechunks",
                                                 "shardcollection",
                                                 "split",
                                                 "movechunk",
                                                 "renamecollection",
                                                 "drop",
                                                 "create",
                                                 "clonecollection",
                                                 "clonecollectionascapped",
                                                 "converttocapped",
                                                 "createindexes",
                                                 "listindexes",
                                                 "dropindexes",
                                                 "deleteindexes",
                                                 "compact",
                                                 "collmod",
                                                 "reindex",
                                                 "touch",
                                                 "collstats",
                                                 "datasize",
                                                 "indexstats"};
  ASSERT_EQ(collection_only.size(), 35u);
  const std::set<std::string> special = {"find",    "findandmodify", "delete",
                                         "insert",  "update",        "killcursors",
                                         "getmore", "authenticate",  "saslstart"};

  int only_collection = 0;
  int all_empty = 0;
  for (const auto& [name, d] : t) {
    std::string n(name);
    for (char c : n) EXPECT_FALSE(c >= 'A' && c <= 'Z') << "lower-case keys: " << n;
    if (special.count(n)) continue;
    bool others_empty = !d.ItsAfind && d.TroublesomeField.empty() && d.ArgsExtractor == nullptr &&
                        d.CollExtractor == nullptr;
    EXPECT_TRUE(others_empty) << n;
    if (collection_only.count(n)) {
      EXPECT_TRUE(d.HasCollection) << n;
      ++only_collection;
    } else {
      EXPECT_FALSE(d.HasCollection) << n;
      ++all_empty;
    }
  }
  EXPECT_EQ(only_collection, 35);
  EXPECT_EQ(all_empty, 142);

  auto row = [&](const char* n) { return *LookupMethod(n); };
  EXPECT_TRUE(row("find").HasCollection && row("find").ItsAfind);
  EXPECT_EQ(row("find").TroublesomeField, "");
  EXPECT_TRUE(row("findandmodify").HasCollection && row("findandmodify").ItsAfind);
  EXPECT_EQ(row("findandmodify").TroublesomeField, "update");
  EXPECT_TRUE(row("delete").HasCollection && !row("delete").ItsAfind);
  EXPECT_EQ(row("delete").TroublesomeField, "deletes");
  EXPECT_EQ(row("insert").TroublesomeField, "documents");
  EXPECT_TRUE(row("insert").HasCollection);
  EXPECT_EQ(row("update").TroublesomeField, "updates");
  EXPECT_TRUE(row("update").HasCollection);
  EXPECT_TRUE(row("killcursors").HasCollection);
  EXPECT_EQ(row("killcursors").ArgsExtractor, &ArgsExtractor_killCursors);
  EXPECT_TRUE(row("getmore").HasCollection);
  EXPECT_EQ(row("getmore").CollExtractor, &CollExtractor_getMore);
  EXPECT_EQ(row("getmore").ArgsExtractor, nullptr);
  EXPECT_FALSE(row("authenticate").HasCollection);
  EXPECT_EQ(row("authenticate").ArgsExtractor, &ArgsExtractor_authenticate);
  EXPECT_EQ(row("saslstart").ArgsExtractor, &ArgsExtractor_saslstart);
  EXPECT_FALSE(row("saslstart").HasCollection);
  EXPECT_FALSE(row("replsetgetstatus").HasCollection);
  EXPECT_NE(LookupMethod("mapreduce.shardedfinish"), nullptr);
  EXPECT_NE(LookupMethod("endsessions"), nullptr);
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
