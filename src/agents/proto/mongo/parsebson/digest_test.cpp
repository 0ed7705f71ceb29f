// The digester's edge cases, plus the depth bound.
#include <gtest/gtest.h>

#include <string>

#include "agents/proto/mongo/digestlevel/digestlevel.h"
#include "agents/proto/mongo/parsebson/parsebson.h"
#include "agents/proto/mongo/parsebson/test_util.h"
#include "core/digest/limits.h"

namespace qx::parsebson {
namespace {

using bsondoc::Array;
using bsondoc::Binary;
using bsondoc::Document;
using bsondoc::Value;
using testutil::Defaults;

// The levels, the length limit and the tag delimiters are set through free functions, not on an
// object, so a test's settings would outlive it. Defaults therefore runs on both sides of each
// test, and expectations that set no level rely on it.
class BsonDigestTest : public testing::Test {
 protected:
  void SetUp() override { Defaults(); }
  void TearDown() override { Defaults(); }

  // The digest text of a command (or filter) on a fresh buffer.
  static std::string Cmd(Document d) {
    // ParseBSON may sort the document or replace its first element, so the helpers work on a
    // by-value copy and the caller's document stays as it was.
    std::string buf;
    ParseBSON(d, buf, false);
    return buf;
  }
  static std::string Filter(Document d) {
    std::string buf;
    ParseBSON(d, buf, true);
    return buf;
  }
};

TEST_F(BsonDigestTest, Filters) {
  // The nested document is written out because b is not the troublesome field, and for other
  // fields only strip level 3 suppresses the value.
  EXPECT_EQ(Filter({{"a", 1}, {"b", Document{{"$gt", 5}}}}), "find(a:?, b:{$gt:?})");
  EXPECT_EQ(Filter({}), "find()");
  Document f{{"a", 1}};
  std::string buf;
  ParseResult r = ParseBSON(f, buf, true);
  EXPECT_EQ(r.method, "find");
  EXPECT_EQ(r.collection, "");
  EXPECT_FALSE(r.truncated);
}

TEST_F(BsonDigestTest, FindCommand) {
  // The collection is digested for the text, giving users, but returned as it was sent, giving
  // Users. $db and lsid are ignored keys, so they leave neither a name nor a separator behind.
  Document d{{"find", "Users"},
             {"filter", Document{{"age", Document{{"$gt", 30}}}, {"name", "x"}}},
             {"limit", 10},
             {"$db", "test"},
             {"lsid", Document{{"id", 1}}}};
  std::string buf;
  ParseResult r = ParseBSON(d, buf, false);
  EXPECT_EQ(buf, "users.find(filter:{age:{$gt:?}, name:?}, limit:?)");
  EXPECT_EQ(r.method, "find");
  EXPECT_EQ(r.collection, "Users");
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.wrapped, "");
  EXPECT_EQ(r.args, "");
}

// The first document has its keys out of order and a nested document under a, so that nested
// sorting and expansion each change the text visibly.
Document InsertCmd() {
  return Document{
      {"insert", "orders"},
      {"documents", Array{Document{{"b", 1}, {"a", Document{{"x", 1}}}}, Document{{"a", 2}}}},
      {"ordered", true},
      {"$db", "shop"}};
}

TEST_F(BsonDigestTest, InsertAtEachLevel) {
  // The levels act here through the troublesome field, documents. At 0,0 its keys keep their order
  // and a is expanded; at 1,1 they are sorted and a becomes ?; at 2,2 the whole value is one ?,
  // while ordered is still listed.
  digestlevel::SetLevels(0, 0);
  EXPECT_EQ(Cmd(InsertCmd()), "orders.insert(documents:{b:?, a:{x:?}}, {a:?}, ordered:?)");
  digestlevel::SetLevels(1, 1);
  EXPECT_EQ(Cmd(InsertCmd()), "orders.insert(documents:{a:?, b:?}, {a:?}, ordered:?)");
  digestlevel::SetLevels(2, 2);
  EXPECT_EQ(Cmd(InsertCmd()), "orders.insert(documents:?, ordered:?)");
}

Document UpdateCmd() {
  return Document{{"update", "orders"},
                  {"updates", Array{Document{{"q", Document{{"_id", 1}}},
                                             {"u", Document{{"$set", Document{{"n", 2}}}}}}}}};
}

// Strip level 1 still opens the documents directly inside the updates array, which is why q and u
// remain visible, but nothing nested below them.
TEST_F(BsonDigestTest, UpdateAtEachLevel) {
  digestlevel::SetLevels(0, 0);
  EXPECT_EQ(Cmd(UpdateCmd()), "orders.update(updates:{q:{_id:?}, u:{$set:{n:?}}})");
  digestlevel::SetLevels(1, 1);
  EXPECT_EQ(Cmd(UpdateCmd()), "orders.update(updates:{q:?, u:?})");
  digestlevel::SetLevels(2, 2);
  EXPECT_EQ(Cmd(UpdateCmd()), "orders.update(updates:?)");
}

// The keys pipeline and cursor are deliberately not in byte order, so a top-level sort shows up in
// the digest.
Document AggregateCmd() {
  return Document{
      {"aggregate", "orders"},
      {"pipeline",
       Array{Document{{"$match", Document{{"s", "A"}}}},
             Document{{"$group", Document{{"_id", "$c"}, {"t", Document{{"$sum", 1}}}}}}}},
      {"cursor", Document{}}};
}

TEST_F(BsonDigestTest, Aggregate) {
  EXPECT_EQ(Cmd(AggregateCmd()),
            "orders.aggregate(pipeline:{$match:{s:?}}, {$group:{_id:?, t:{$sum:?}}}, cursor:{})");
  // This command is not find-like, so its arguments are sorted only from sort level 3 on. Sorting
  // moves elements of documents, never items of arrays, so $match stays ahead of $group. The empty
  // cursor document gives {}, unlike an empty array, which gives ?.
  digestlevel::SetLevels(3, 2);
  EXPECT_EQ(Cmd(AggregateCmd()),
            "orders.aggregate(cursor:{}, pipeline:{$match:{s:?}}, {$group:{_id:?, t:{$sum:?}}})");
}

TEST_F(BsonDigestTest, Arrays) {
  EXPECT_EQ(Filter({{"a", Array{1, 2}}, {"b", Array{}}}), "find(a:?, b:?)");
  EXPECT_EQ(Filter({{"x", Array{Document{{"a", 1}}, 5, Document{{"b", 2}}}}}), "find(x:{a:?}, ?)")
      << "the third element is not visited";
  // An array inside an array is not a document, so it counts as the first other element: it is
  // written as ? and ends the outer array before the document with b is reached.
  EXPECT_EQ(Filter({{"x", Array{Array{1}, Document{{"b", 2}}}}}), "find(x:?)");
  EXPECT_EQ(Filter({{"bin", Binary{0, "abc"}}}), "find(bin:?)");
  EXPECT_EQ(
      Filter({{"d", Document{{"bin", Binary{4, "abc"}}, {"arr", Array{Document{{"z", 1}}}}}}}),
      "find(d:{arr:{z:?}, bin:?})");
}

TEST_F(BsonDigestTest, HexOperatorIsLeftOut) {
  // The letters of add are all hex digits, so $add digests to $?, which is an ignored key. The
  // element is skipped after the opening brace was written, leaving t:{}.
  Document d{{"aggregate", "c"},
             {"pipeline",
              Array{Document{{"$project", Document{{"t", Document{{"$add", Array{"$a", 1}}}}}}}}}};
  EXPECT_EQ(Cmd(d), "c.aggregate(pipeline:{$project:{t:{}}})");
}

TEST_F(BsonDigestTest, UnknownCommandSortedDedupedLoggedOnce) {
  // Capturing has to start before the first ParseBSON call, since only that one logs. The set of
  // reported names lasts as long as the process, so the count of 1 also needs a name that was not
  // reported earlier in it.
  testing::internal::CaptureStderr();
  for (uint8_t sort = 0; sort <= 3; ++sort) {
    for (uint8_t strip = 0; strip <= 2; ++strip) {
      digestlevel::SetLevels(sort, strip);
      // Unknown commands are sorted and deduplicated at every level: the two a keys become
      // neighbours and the second is dropped. The document is rebuilt in each round because
      // ParseBSON sorts it in place.
      Document d{{"fooBar", "x"}, {"z", 1}, {"a", Array{1, 2}}, {"a", 3}};
      std::string buf;
      ParseResult r = ParseBSON(d, buf, false);
      EXPECT_EQ(buf, "foobar(a:?, z:?)") << int(sort) << "," << int(strip);
      EXPECT_EQ(r.method, "foobar");
    }
  }
  std::string err = testing::internal::GetCapturedStderr();
  size_t count = 0;
  for (size_t p = err.find("Unknown method foobar"); p != std::string::npos;
       p = err.find("Unknown method foobar", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << err;
}

TEST_F(BsonDigestTest, UnknownMethodNameIsDigested) {
  // The name of an unknown command goes through DigestString, which turns mycmd2 into mycmd?; the
  // name of a known command is used as it is after trimming and lower-casing.
  Document d{{"myCmd2", 1}, {"b", 1}};
  std::string buf;
  ParseResult r = ParseBSON(d, buf, false);
  EXPECT_EQ(buf, "mycmd?(b:?)");
  EXPECT_EQ(r.method, "mycmd?");
}

TEST_F(BsonDigestTest, QueryWrapper) {
  // Only the first element of the inner document survives unwrapping, so the inner query is lost
  // and has no place in the digest. The outer $readPreference stays in the document but is an
  // ignored key once lower-cased, hence the empty parentheses.
  Document d{{"$query", Document{{"count", "c"}, {"query", Document{{"x", 1}}}}},
             {"$readPreference", Document{{"mode", "secondary"}}}};
  std::string buf;
  ParseResult r = ParseBSON(d, buf, false);
  EXPECT_EQ(buf, "c.count()");
  EXPECT_EQ(r.wrapped, "count");
  EXPECT_EQ(r.method, "count");
  EXPECT_EQ(r.collection, "c");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].name, "count") << "the wrapper is replaced in the caller's document";
  EXPECT_EQ(d[0].value, Value("c"));
}

TEST_F(BsonDigestTest, NestedQueryWrappersKeepTheInnermost) {
  // Unwrapping repeats while the first name is query or $query, and each pass overwrites the
  // wrapped name, so the last one, trimmed, remains. The outer element x is kept as an argument.
  Document d{{"query", Document{{"$query", Document{{" find ", "c"}}}}}, {"x", 1}};
  std::string buf;
  ParseResult r = ParseBSON(d, buf, false);
  EXPECT_EQ(buf, "c.find(x:?)");
  EXPECT_EQ(r.wrapped, "find");
}

TEST_F(BsonDigestTest, QueryWithoutDocumentIsAnUnknownName) {
  // Unwrapping stops at a value that is no document or is an empty one, and $query is then handled
  // like a command name of its own.
  Document d{{"$query", 5}, {"a", 1}};
  EXPECT_EQ(Cmd(d), "$query(a:?)");
  Document e{{"$query", Document{}}};
  EXPECT_EQ(Cmd(e), "$query()");
}

TEST_F(BsonDigestTest, PingMsgEmpty) {
  EXPECT_EQ(Cmd({{"ping", 1}}), "ping()");
  // Both $msg and an empty document return before anything is written, so text already in the
  // buffer survives. This differs from a missing collection or bad arguments, which empty the
  // buffer.
  std::string buf = "kept";
  Document msg{{"$msg", 1}};
  ParseResult r = ParseBSON(msg, buf, false);
  EXPECT_EQ(buf, "kept");
  EXPECT_EQ(r.method, "");
  Document empty;
  r = ParseBSON(empty, buf, false);
  EXPECT_EQ(buf, "kept");
  EXPECT_FALSE(r.truncated);
}

TEST_F(BsonDigestTest, NoCollectionEmptiesTheBuffer) {
  // A command that needs a collection but yields none gives no digest at all: the whole buffer is
  // cleared, including what the caller had put there, and the result is a default one.
  std::string buf = "prefix.";
  Document d{{"count", ""}, {"query", Document{}}};
  ParseResult r = ParseBSON(d, buf, false);
  EXPECT_EQ(buf, "");
  EXPECT_EQ(r.method, "");
  EXPECT_FALSE(r.truncated);
  Document d2{{"find", 5}};
  buf = "x";
  ParseBSON(d2, buf, false);
  EXPECT_EQ(buf, "") << "a first value that is no text gives no collection";
  Document d3{{"find", "   "}};
  buf = "x";
  ParseBSON(d3, buf, false);
  EXPECT_EQ(buf, "");
}

TEST_F(BsonDigestTest, CommentTags) {
  // A string under comment is split into tags, and names and values are digested like any other
  // name, so Bob1 is returned as bob? and not in its raw form.
  Document d{{"find", "c"}, {"comment", "app=web user=Bob1"}};
  std::string buf;
  ParseResult r = ParseBSON(d, buf, false);
  EXPECT_EQ(buf, "c.find(comment:?)");
  EXPECT_EQ(r.tags, (std::vector<digest::Tag>{{"app", "web"}, {"user", "bob?"}}));

  Document d2{{"find", "c"}, {"$comment", Document{{"app", "web"}}}};
  buf.clear();
  r = ParseBSON(d2, buf, false);
  EXPECT_EQ(buf, "c.find($comment:?)");
  EXPECT_EQ(r.tags, (std::vector<digest::Tag>{{"app", "web"}}));

  // Under $comment tags come only from the string fields of a document. A plain string there takes
  // the branch for non-list values, which reads tags only when the key is comment.
  Document d3{{"find", "c"}, {"$comment", "app=web"}};
  buf.clear();
  r = ParseBSON(d3, buf, false);
  EXPECT_EQ(buf, "c.find($comment:?)");
  EXPECT_TRUE(r.tags.empty());
}

TEST_F(BsonDigestTest, AddTagsPieces) {
  std::vector<digest::Tag> tags;
  // The text is first split at the separator and each piece then at the name-value delimiter; the
  // two spaces after lone produce the empty piece.
  addTags(tags, "a=b=c lone  x=1 =y z= Q=R");
  EXPECT_EQ(tags, (std::vector<digest::Tag>{{"x", "?"}, {"q", "r"}}))
      << "skipped: a=b=c, a lone word, the empty piece, an empty name, an empty value";
}

TEST_F(BsonDigestTest, AddTagsKeepsDigestedValues) {
  std::vector<digest::Tag> tags;
  // Only an empty digest drops a tag. The value 1 digests to ?, which is not empty, so the tag x
  // stays.
  addTags(tags, "x=1 app=Web");
  EXPECT_EQ(tags, (std::vector<digest::Tag>{{"x", "?"}, {"app", "web"}}));
}

TEST_F(BsonDigestTest, AddTagsNeedsTwoDelimiterBytes) {
  // An empty return string means the setting was accepted. The first byte separates name from
  // value and the second separates one tag from the next.
  ASSERT_EQ(digest::SetTagDelimiters(":,"), "");
  std::vector<digest::Tag> tags;
  addTags(tags, "app:web,user:bob");
  EXPECT_EQ(tags, (std::vector<digest::Tag>{{"app", "web"}, {"user", "bob"}}));
  ASSERT_EQ(digest::SetTagDelimiters("\xc3\xa9"), "");  // one character, two bytes: padded
  tags.clear();
  addTags(tags, "a=b");
  EXPECT_TRUE(tags.empty()) << "the setting is not exactly two bytes";
}

TEST_F(BsonDigestTest, LengthLimit) {
  // The full digest takes 20 bytes. At 19 everything up to the inner brace fits and no write is
  // cut, yet there is no room for the closing parenthesis, and that alone marks the result as
  // truncated.
  digest::SetMaxDigestLength(19);
  Document d{{"find", "c"}, {"filter", Document{{"a", 1}}}};
  std::string buf;
  ParseResult r = ParseBSON(d, buf, false);
  EXPECT_EQ(buf, "c.find(filter:{a:?}");
  EXPECT_EQ(buf.size(), 19u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.method, "find") << "a cut digest keeps its results";

  digest::SetMaxDigestLength(20);
  Document d2{{"find", "c"}, {"filter", Document{{"a", 1}}}};
  buf.clear();
  r = ParseBSON(d2, buf, false);
  EXPECT_EQ(buf, "c.find(filter:{a:?})");
  EXPECT_FALSE(r.truncated);

  // The prefix c.find( uses 7 of the 10 bytes, so the key filter is cut to its first 3 letters and
  // later writes add nothing.
  digest::SetMaxDigestLength(10);
  Document d3{{"find", "c"}, {"filter", Document{{"a", 1}}}};
  buf.clear();
  r = ParseBSON(d3, buf, false);
  EXPECT_EQ(buf, "c.find(fil");
  EXPECT_TRUE(r.truncated);
}

TEST_F(BsonDigestTest, PrefilledBufferCountsTowardTheLimit) {
  // The prefix of 7 bytes and find( with 5 fill the limit exactly; the first byte of the key is
  // already too much.
  digest::SetMaxDigestLength(12);
  std::string buf = "orders.";
  Document f{{"a", 1}};
  ParseResult r = ParseBSON(f, buf, true);
  EXPECT_EQ(buf, "orders.find(");
  EXPECT_TRUE(r.truncated);
  digest::SetMaxDigestLength(2048);
  buf = "orders.";
  Document f2{{"status", 1}};
  r = ParseBSON(f2, buf, true);
  EXPECT_EQ(buf, "orders.find(status:?)");
  EXPECT_FALSE(r.truncated);
  // Here the buffer is over the limit before the call. Nothing is appended, and the closing step
  // shortens the caller's own text to 3 bytes.
  digest::SetMaxDigestLength(3);
  buf = "orders.";
  Document f3{{"status", 1}};
  r = ParseBSON(f3, buf, true);
  EXPECT_EQ(buf, "ord");
  EXPECT_TRUE(r.truncated);
}

TEST_F(BsonDigestTest, SortIsInPlace) {
  Document f{{"b", 1}, {"a", 1}};
  std::string buf;
  ParseBSON(f, buf, true);
  EXPECT_EQ(buf, "find(a:?, b:?)");
  // The caller sees the sorted order afterwards, because elements are moved within its document
  // and not in a copy.
  EXPECT_EQ(f[0].name, "a");
  EXPECT_EQ(f[1].name, "b");
  digestlevel::SetLevels(1, 2);
  Document g{{"b", 1}, {"a", 1}};
  buf.clear();
  ParseBSON(g, buf, true);
  EXPECT_EQ(buf, "find(b:?, a:?)") << "filters are sorted from level 2 on";
  EXPECT_EQ(g[0].name, "b");
}

TEST_F(BsonDigestTest, SortIsByRawNameInByteOrder) {
  // The raw order is $and, B, _x, a, a followed by the two bytes, then b. Duplicates are found on
  // digested keys, so B and b clash although their raw names differ, and the first in raw order
  // wins.
  Document f{{"b", 1}, {"_x", 1}, {"B", 1}, {"$and", 1}, {"a\xc3\xa9", 1}, {"a", 1}};
  EXPECT_EQ(Filter(f), "find($and:?, b:?, _x:?, a:?, a?:?)")
      << "B sorts before _ and a; the second b key is dropped";
}

TEST_F(BsonDigestTest, IgnoredKeysAtEveryLevel) {
  // Keys are compared after digesting, so $clusterTime matches in its lower-cased form. $1 and
  // $abc both digest to $?, since 1 and abc are hex runs, and are dropped with the rest.
  Document f{{"lsid", 1},  {"$clusterTime", 1},
             {"$db", "x"}, {"$readPreference", 1},
             {"$1", 1},    {"n", Document{{"lsid", 1}, {"$db", 1}, {"$abc", 1}, {"k", 1}}}};
  EXPECT_EQ(Filter(f), "find(n:{k:?})");
}

TEST_F(BsonDigestTest, NamesAreTrimmedAndLowered) {
  // The last literal is split before ey because e is a hex digit and would otherwise be read as
  // part of the escape. The first bytes 0x20, 0xC2 and 0xE2 give the expected order.
  Document f{{"  Status ", 1},
             {"\xc2\xa0x\xe3\x80\x80", 1},
             {"\xe2\x84\xaa"
              "ey",
              1}};
  EXPECT_EQ(Filter(f), "find(status:?, x:?, key:?)")
      << "sorted by raw bytes; unicode spaces trimmed; the Kelvin sign lowers to k at the top";
  // Lower-casing beyond ASCII is done for top-level keys only. In a nested key the Kelvin sign
  // reaches DigestString unchanged and ends the name as ?.
  Document n{{"d", Document{{"\xe2\x84\xaa"
                             "ey",
                             1},
                            {" A ", 1}}}};
  EXPECT_EQ(Filter(n), "find(d:{a:?, ?:?})") << "nested keys are not lower-cased first";
}

TEST_F(BsonDigestTest, LeadingUnderscoreOfCommandsIsDropped) {
  EXPECT_EQ(Cmd({{"_isSelf", 1}}), "isself()");
  // Exactly one underscore is removed, so a second one remains part of the command name. Trimming
  // comes first, so surrounding spaces do not hide it.
  EXPECT_EQ(Cmd({{"__x", 1}}), "_x()");
  EXPECT_EQ(Cmd({{"_configsvrBalancerStatus", 1}}), "configsvrbalancerstatus()");
  EXPECT_EQ(Cmd({{" PING ", 1}}), "ping()");
}

TEST_F(BsonDigestTest, EmptyKeyIsTheTroublesomeFieldWhereNoneApplies) {
  // Filters have no troublesome field: an element with an empty name is treated as one.
  EXPECT_EQ(Filter({{"", Document{{"a", Document{{"b", 1}}}}}}), "find(:?)");
  // An empty key equals the unset troublesome field and so follows the nested levels. At 0,1 the
  // order is kept and a is not expanded; at 1,0 the keys are sorted and a is expanded.
  digestlevel::SetLevels(0, 1);
  EXPECT_EQ(Filter({{"", Document{{"b", 1}, {"a", Document{{"z", 1}}}}}}), "find(:{b:?, a:?})");
  digestlevel::SetLevels(1, 0);
  EXPECT_EQ(Filter({{"", Document{{"b", 1}, {"a", Document{{"z", 1}}}}}}), "find(:{a:{z:?}, b:?})");
}

TEST_F(BsonDigestTest, StripLevelThreeReplacesEveryValue) {
  // From strip level 3 on, fields other than the troublesome one lose their values too, even the
  // empty cursor document that otherwise gives {}. Sort level 2 leaves the order of this command
  // alone.
  digestlevel::SetLevels(2, 3);
  EXPECT_EQ(Cmd(AggregateCmd()), "orders.aggregate(pipeline:?, cursor:?)");
}

TEST_F(BsonDigestTest, GetMoreCollectionComesFromItsElement) {
  // The first value is a number and cannot name the collection, so an extractor takes it from the
  // collection element and removes that element, which would otherwise show up among the
  // arguments.
  Document d{{"getMore", Value::Int64(9)}, {"collection", "c"}, {"batchSize", 10}};
  std::string buf;
  ParseResult r = ParseBSON(d, buf, false);
  EXPECT_EQ(buf, "c.getmore(batchsize:?)");
  EXPECT_EQ(r.collection, "c");
  ASSERT_EQ(d.size(), 2u) << "the collection element is gone";
  // With a collection that is no string the extractor finds nothing: the document keeps both
  // elements and no digest is produced.
  Document bad{{"getMore", Value::Int64(9)}, {"collection", 5}};
  buf.clear();
  r = ParseBSON(bad, buf, false);
  EXPECT_EQ(buf, "");
  EXPECT_EQ(bad.size(), 2u);
}

TEST_F(BsonDigestTest, ArgsExtractorResults) {
  // The cursor numbers are returned in args, joined by a comma, while the digest shows the array
  // only as ?.
  Document kc{{"killCursors", "c"}, {"cursors", Array{Value::Int64(5), Value::Int64(7)}}};
  std::string buf;
  ParseResult r = ParseBSON(kc, buf, false);
  EXPECT_EQ(buf, "c.killcursors(cursors:?)");
  EXPECT_EQ(r.args, "5,7");

  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    // The cursor here is a plain int, which the extractor rejects where it accepted Int64. The
    // warning is remembered by error text for the life of the process, so it appears only if the
    // same text was not reported earlier.
    Document bad{{"killCursors", "c"}, {"cursors", Array{5}}};
    buf = "x";
    r = ParseBSON(bad, buf, false);
    EXPECT_EQ(buf, "");
    EXPECT_EQ(r.args, "");
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("invalid args for command [killcursors] err=cursor type int"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("invalid args", err.find("invalid args") + 1), std::string::npos)
      << "once per distinct error text";

  // This command has no collection prefix, and its args are the trimmed user value.
  Document auth{{"authenticate", 1}, {"user", " alice "}, {"mechanism", "MONGODB-X509"}};
  buf.clear();
  r = ParseBSON(auth, buf, false);
  EXPECT_EQ(buf, "authenticate(user:?, mechanism:?)") << "not find-like: not sorted at level 2";
  EXPECT_EQ(r.args, "alice");
}

TEST_F(BsonDigestTest, FindAndModifySortsAndStripsUpdate) {
  Document d{{"findAndModify", "c"},
             {"query", Document{{"b", 1}, {"a", 1}}},
             {"update", Document{{"$set", Document{{"x", 1}}}}},
             {"new", true}};
  // At the default levels the arguments are sorted, and the same flag carries down into query,
  // giving a before b. Only update, the troublesome field, loses its value.
  EXPECT_EQ(Cmd(d), "c.findandmodify(new:?, query:{a:?, b:?}, update:?)");
  digestlevel::SetLevels(0, 0);
  Document e{{"findAndModify", "c"},
             {"query", Document{{"b", 1}, {"a", 1}}},
             {"update", Document{{"$set", Document{{"y", 1}, {"x", 1}}}}}};
  EXPECT_EQ(Cmd(e), "c.findandmodify(query:{b:?, a:?}, update:{$set:{y:?, x:?}})");
}

TEST_F(BsonDigestTest, DeeplyNestedDocumentsStayBounded) {
  // A document built in code, deeper than decoding allows: bounded recursion, names only
  // below the bound.
  digest::SetMaxDigestLength(65000);
  Document d{{"x", 1}};
  // Each round wraps the document in one more level under a; moving it avoids copying the growing
  // chain every time.
  for (int i = 0; i < bsondoc::kMaxDepth + 50; ++i) {
    Document outer;
    outer.Append("a", std::move(d));
    d = std::move(outer);
  }
  std::string buf;
  Document top{{"find", "c"}, {"filter", std::move(d)}};
  ParseResult r = ParseBSON(top, buf, false);
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(buf.substr(0, 20), "c.find(filter:{a:{a:");
  EXPECT_EQ(buf.back(), ')');
  // Each of the kMaxDepth levels written adds four bytes, {a: and the closing brace. With the 14
  // bytes before them, the innermost ? and the final parenthesis, the digest has 4 * kMaxDepth +
  // 16 bytes, below this bound.
  EXPECT_LT(buf.size(), 6u * (bsondoc::kMaxDepth + 10));
}

}  // namespace
}  // namespace qx::parsebson
