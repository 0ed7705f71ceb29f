/*
 * Checks the digester against fixed texts with known results, then measures its work on long and
 * deep ones. Table tests hand rows to ExpectDigests; tests that also need the verb, tags or
 * truncation mark take the whole result from DigestCopy or call Digest on a buffer of their own.
 * Limits, stop words and expressions are set by separate calls and hold for the digests that
 * follow, so the order of lines within a test matters. The growth tests run on a small thread
 * stack, take the work of two sizes from Measure and compare them with ExpectLinear.
 */
#include "core/digest/digest.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "core/digest/test_util.h"
#include "core/runtime/task.h"

namespace qx::digest {
namespace {

using testing::D;
using testing::DigestCopy;
using testing::DigestTest;

// One table row: `text` digested under `flags` must give exactly `digest`, blanks included.
struct Case {
  uint32_t flags;
  std::string text;
  std::string digest;
};

// Uses EXPECT, so a failing row does not hide the ones after it. The message carries the text and
// flags because a failure in any row reports the same source line.
void ExpectDigests(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.text, c.flags), c.digest)
        << "text: " << c.text << " flags: 0x" << std::hex << c.flags;
  }
}

// Many rows come in pairs that differ in one blank, one byte or one flag, to pin down where a rule
// starts. A minus after a blank or an operator is the number's sign and goes with it ("a -1" gives
// "a ?"), but directly after a name or number it is an operator and stays ("a-1" gives "a-?"). In
// "name1" only the digit goes, while "deadbeef1" is one hex run and goes whole unless
// FlagNoHexInNames is set.
TEST_F(DigestTest, Normaliser) {
  // A ";" is written only when a later statement adds to the digest, so "select 1 ;" and " ; ; "
  // leave none behind. FlagFirstStatementOnly follows the same rule: ";..." appears for a real
  // second statement, not for trailing blanks or a comment. NULL becomes "?" as a value, as in "x
  // = null", but stays a word after "is", "not" or "select" when FlagNullAsLiteral is off.
  ExpectDigests({
      {0, "SELECT * FROM users WHERE id = 42", "select * from users where id=?"},
      {0, "select 1; select 2", "select ?; select ?"},
      {0, "select 1;select 2", "select ?;select ?"},
      {0, "a -1", "a ?"},
      {0, "a-1", "a-?"},
      {0, "x=-1", "x=?"},
      {0, "x=1-2", "x=?-?"},
      {0, "a != 1", "a!=?"},
      {0, "a . b", "a.b"},
      {0, "name1", "name?"},
      {0, "deadbeef1", "?"},
      {FlagNoHexInNames, "deadbeef1", "deadbeef?"},
      {0, "abc1", "?"},
      {0, "1abc", "?"},
      {0, "id_abc123", "id_?"},
      {0, "WHERE flag = TRUE", "where flag=?"},
      {0, "where flag = false", "where flag=?"},
      {0, "where a is null", "where a is null"},
      {0, "where a is not null", "where a is not null"},
      {0, "x = null", "x=?"},
      {0, "select null", "select null"},
      {0, "isnull", "isnull"},
      {FlagNullAsLiteral, "isnull", "is?"},
      {0, "select 'abc", "select ?"},
      {FlagBacktickDialect, "/*!40101 SET NAMES utf8 */", "/*!? set names utf? */"},
      {0, "/*!40101 SET NAMES utf8 */", ""},
      {0, "--comment\nselect 1", "--comment select ?"},
      {FlagBracketDialect, "--comment\nselect 1", "select ?"},
      {0, "select 1 -- c\n  from t", "select ? from t"},
      {0, "select 1 -- no line feed", "select ?"},
      {FlagBacktickDialect, "select 1 # c\nfrom t", "select ? from t"},
      {0, "select   a ,\tb\n", "select a , b"},
      {0, "select x'0A', b'01', X'ff'", "select ?, ?, ?"},
      {FlagDollarDialect, "select E'a\\'b' , e'x'", "select ? , ?"},
      {0, "select 'it''s'", "select ?"},
      {FlagDollarDialect, "select 'it''s', 1", "select ?, ?"},
      {FlagBacktickDialect, "select \"a\", 'b' \"c\"", "select ?, ?"},
      {FlagBacktickDialect, "select N'x', _utf8 'y', _latin1\"z\"", "select ?, ?, ?"},
      {FlagBacktickDialect, "select _x", "select _x"},
      {0, "select \"a\"", "select \"a\""},
      {FlagQuotedNames, "select \"Col1\" from \"T\"", "select \"col?\" from \"t\""},
      {FlagBacktickDialect, "select `Name1` from `Tab1`", "select `name?` from `t?`"},
      {FlagBracketDialect, "select [Col_ab1]", "select [col_?]"},
      {FlagDollarDialect, "select $tag$ a $ b $tag$, $$x$$", "select ?, ?"},
      {FlagDollarDialect, "select $1", "select $?"},
      {FlagDollarDialect | FlagDropDollarBeforeNumber, "select $1", "select ?"},
      {FlagDollarDialect, "select $x from t", "select"},
      {FlagDollarDialect, "where a like 'x' escape '\\'", "where a like ? escape ?"},
      {0, "select a.b.c from s . t", "select a.b.c from s.t"},
      {0, "select 1.5, .5, 1e10, -2", "select ?, ?, ?, ?"},
      {0, "select t.5", "select t.?"},
      {0, "x >= 1 and y <> 2 and z < = 3", "x>=? and y<>? and z<=?"},
      {0, "x := 1", "x:=?"},
      {0, "f( a ) ", "f(a)"},
      {0, "select \x80\xff x", "select \x80\xff x"},
      {0, "   ", ""},
      {0, "", ""},
      {0, ";", ""},
      {0, " ; ; ", ""},
      {0, "select 1 ;", "select ?"},
      {0, "select 1;\n\nselect 2", "select ?; select ?"},
      {FlagFirstStatementOnly, "select 1; select 2", "select ?;..."},
      {FlagFirstStatementOnly, "select 1;", "select ?"},
      {FlagFirstStatementOnly, "select 1;   ", "select ?"},
      {FlagFirstStatementOnly, "select 1; /* c */", "select ?"},
      {FlagFirstStatementOnly, "select 1 ; select 2; select 3", "select ?;..."},
      // A sub-statement's ";" starts a following statement that is digested in full.
      {FlagFirstStatementOnly, "(select 1; select 2) x", "(select ?; select ?) x"},
      {0, "(select 1; select 2) x", "(select ?; select ?) x"},
      {FlagDollarDialect, "START_REPLICATION 0/16B3748", "start_replication ?"},
      {FlagDollarDialect, "START_REPLICATION SLOT s1 LOGICAL 0/0",
       "start_replication slot s? logical ?/?"},
      {FlagDollarDialect, "START_REPLICATION)", "start_replication)"},
  });
}

// Digits and hex runs in names: a run of hex letters right after "_" goes with the digit that
// ends it, upper-case letters never start one, "$" and "_" are name bytes; with the hex-free
// flag only digit runs go.
TEST_F(DigestTest, NameRuns) {
  // An "_" ends a run, so "t_ffff_a1" loses only "a1" and gives "t_ffff_?". A letter past "f"
  // breaks it: "x_fa1" gives "x_?" but "x_fag1" gives "x_fag?". Bytes after the digits stay, as
  // the "z" in "abc_?z". The rows with FlagNoHexInNames repeat most of these texts to show that
  // the letters then stay.
  ExpectDigests({
      {0, "select id_ABC123", "select id_?"},
      {0, "select a_b, x_fa, x_fa1, x_fag1", "select a_b, x_fa, x_?, x_fag?"},
      {0, "select t_ffff_a1, t_Ffff_a1", "select t_ffff_?, t_ffff_?"},
      {0, "select $a_b1, col_e$1", "select $a_?, col_e$?"},
      {0, "select AbC_dEf9z", "select abc_?z"},
      {0, "select _abc1, a__b2, x_1f", "select _?, a__?, x_?"},
      {0, "select n_fe_fi_1, n_fe_fiz", "select n_fe_fi_?, n_fe_fiz"},
      {0, "select a_b_c_d_e_f1", "select a_b_c_d_e_?"},
      {0, "select X_CAFE1, x_cafe1, x_cafez1", "select x_?, x_?, x_cafez?"},
      {FlagNoHexInNames, "select id_ABC123", "select id_abc?"},
      {FlagNoHexInNames, "select x_fa1, x_fag1", "select x_fa?, x_fag?"},
      {FlagNoHexInNames, "select t_ffff_a1, t_Ffff_a1", "select t_ffff_a?, t_ffff_a?"},
      {FlagNoHexInNames, "select AbC_dEf9z", "select abc_def?z"},
      {FlagNoHexInNames, "select _abc1, a__b2, x_1f", "select _abc?, a__b?, x_?f"},
      {FlagNoHexInNames, "select X_CAFE1, x_cafez1", "select x_cafe?, x_cafez?"},
  });
}

TEST_F(DigestTest, ResultsOfTheEntry) {
  auto d = DigestCopy("SELECT * FROM users WHERE id = 42", 0);
  EXPECT_EQ(d.result.Verb, "select");
  EXPECT_FALSE(d.result.Truncated);
  EXPECT_TRUE(d.result.Tags.empty());
  EXPECT_EQ(d.result.Comments, "");
  // The digest is a prefix of the caller's buffer.
  EXPECT_EQ(d.result.Digest.data(), d.buffer.data());

  d = DigestCopy("", 0);
  EXPECT_EQ(d.digest, "");
  EXPECT_EQ(d.result.Verb, "");
  EXPECT_FALSE(d.result.Truncated);

  d = DigestCopy("/*!40101 SET NAMES utf8 */", FlagBacktickDialect);
  EXPECT_EQ(d.result.Verb, "");

  // The mark is set because a second statement was left out. In the next case only a blank follows
  // the ";", so nothing is missing and the mark stays off.
  d = DigestCopy("select 1; select 2", FlagFirstStatementOnly);
  EXPECT_TRUE(d.result.Truncated);
  d = DigestCopy("select 1; ", FlagFirstStatementOnly);
  EXPECT_FALSE(d.result.Truncated);
  // Leading blanks do not hide the verb, and with several statements it is the first one's.
  d = DigestCopy("  update t set a=1; select 1", 0);
  EXPECT_EQ(d.result.Verb, "update");
}

TEST_F(DigestTest, CommentsAndTags) {
  const std::string text = "/* app=shop controller=cart */ SELECT 1";
  auto d = DigestCopy(text, FlagCollectComments);
  EXPECT_EQ(d.digest, "select ?");
  EXPECT_EQ(d.result.Tags, (std::vector<Tag>{{"app", "shop"}, {"controller", "cart"}}));
  // A comment's text goes in after a blank of its own and keeps its leading blank, hence the two
  // blanks before "app".
  EXPECT_EQ(d.result.Comments, "/*  app=shop controller=cart */");
  // Tags are read whether or not the comments are collected; the flag decides only about
  // `Comments`.
  d = DigestCopy(text, 0);
  EXPECT_EQ(d.result.Tags, (std::vector<Tag>{{"app", "shop"}, {"controller", "cart"}}));
  EXPECT_EQ(d.result.Comments, "");

  // Comments and tags of every statement and sub-statement, in the order met.
  d = DigestCopy("select /*a=1*/ 1 from t where x in (select /*b=2*/ y); /*c=3*/ select 2 /* open",
                 FlagCollectComments);
  // The last comment is never closed and runs to the end of the text. It yields no tag because it
  // has no "=", yet its text is collected below.
  EXPECT_EQ(d.result.Tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(d.result.Comments, "/* a=1 b=2 c=3  open */");
  EXPECT_EQ(d.digest, "select ? from t where x in (select y); select ?");

  // The statements after the first are still read for their tags.
  d = DigestCopy("select 1; select /* d=4 */ 2", FlagFirstStatementOnly);
  EXPECT_EQ(d.result.Tags, (std::vector<Tag>{{"d", "4"}}));
}

// The first delimiter byte parts a name from its value and the second ends the pair. With ":," a
// blank no longer ends a value, so "x y" is one value and its blank is written as "_".
TEST_F(DigestTest, Delimiters) {
  std::vector<std::string> colon = {":,"};
  std::string text = "/* a:1,b:x y */ select 1";
  auto r = Digest(text, 0, colon);
  EXPECT_EQ(r.Tags, (std::vector<Tag>{{"a", "1"}, {"b", "x_y"}}));
  std::vector<std::string> bad = {":,;"};  // not two bytes: the setting applies
  // The text is assigned again before every call, since the one before has overwritten it.
  text = "/* a:1 b=2 */ select 1";
  r = Digest(text, 0, bad);
  // With "=" and a blank in force again, "a:1" is a word without "=" and gives no tag.
  EXPECT_EQ(r.Tags, (std::vector<Tag>{{"b", "2"}}));
  ASSERT_TRUE(SetTagDelimiters("=;").empty());
  text = "/* a=1;b=2 */ select 1";
  r = Digest(text, 0);
  EXPECT_EQ(r.Tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
  // A single two-byte character passes the length test; its two bytes are the delimiters.
  ASSERT_TRUE(SetTagDelimiters("\xc3\xa9").empty());
  // The setting reads back with a blank added, but only its first two bytes delimit: 0xc3 stands
  // for "=" and 0xa9 for the end of a pair.
  EXPECT_EQ(TagDelimiters(), "\xc3\xa9 ");
  // The literal is split after each escape because a hex escape takes in all hex digits that
  // follow: the "1" and the "b" would otherwise become part of the byte.
  text =
      "/* a\xc3"
      "1\xa9"
      "b\xc3"
      "2 */ select 1";
  r = Digest(text, 0);
  EXPECT_EQ(r.Tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
}

TEST_F(DigestTest, LengthLimit) {
  // Ten bytes: "select abc" fits exactly and is not marked. In the first text the name would need
  // 17 bytes, so it is dropped as a whole instead of being cut in the middle, and the blank before
  // it goes too.
  SetMaxDigestLength(10);
  auto d = DigestCopy("select abcdefghij from t", 0);
  EXPECT_EQ(d.digest, "select");
  EXPECT_TRUE(d.result.Truncated);
  d = DigestCopy("select abc", 0);
  EXPECT_EQ(d.digest, "select abc");
  EXPECT_FALSE(d.result.Truncated);
  d = DigestCopy("select a, b, c, d, e, f", FlagNoMaxLength);
  EXPECT_EQ(d.digest, "select a, b, c, d, e, f");
  EXPECT_FALSE(d.result.Truncated);
  // No token starts at the read limit.
  d = DigestCopy("select ab 'x'", 0);
  EXPECT_EQ(d.digest, "select ab");
  EXPECT_TRUE(d.result.Truncated);
  SetMaxDigestLength(0);
  d = DigestCopy("select 1", 0);
  EXPECT_EQ(d.digest, "");
  EXPECT_FALSE(d.result.Truncated);
}

// A stop word ends the digest just after its first occurrence and is itself kept. The words are
// tried in the order given, each on its own.
TEST_F(DigestTest, StopWords) {
  SetStopwords({"from"});
  EXPECT_EQ(D("select a from t where x = 1"), "select a from");
  EXPECT_EQ(D("select 1; select a from t"), "select ?; select a from");
  SetStopwords({"b", "abc"});  // in order: the cut may grow again
  // "b" cuts the digest to "xab", then "abc" is still found and moves the end to "xabc". With the
  // cut bytes taken as gone, the second word would not match.
  EXPECT_EQ(D("xabcx"), "xabc");
  EXPECT_EQ(D("x; xabcx"), "x; xabc");
  SetStopwords({"?; sel"});  // an occurrence across two statements
  EXPECT_EQ(D("select 1; select 2"), "select ?; sel");
  SetStopwords({"?;"});  // each statement ends after its next one's digest was cut and trimmed
  EXPECT_EQ(D("select 1; select 2; select 3"), "select ?;");
  // The first word does not occur, which must not stop the second from being tried. The match lies
  // inside a sub-statement and still ends the whole digest, leaving the "(" open.
  SetStopwords({"zz", "select"});
  EXPECT_EQ(D("(select 1; select 2)"), "(select");
  SetStopwords({""});
  EXPECT_EQ(D("select 1"), "");
  EXPECT_EQ(D("select 1; select 2"), "");
  auto d = DigestCopy("select 1", 0);
  EXPECT_EQ(d.result.Verb, "select");  // the verb is taken before the cut
}

// A list of literals after "in", "values" or "field" shrinks to one "?", whatever its length,
// while a sub-select in the same place is digested as a statement. Rows after "values" merge too:
// (1, 'x'), (2, 'y') becomes one (?). Elsewhere a group may be dropped for repeating an earlier
// one, but a name in front keeps it: f(a),f(b),f(a) stays whole.
TEST_F(DigestTest, ListsAndSubStatements) {
  // The bracket rows show that "[1, 2]" is a list only as an array under FlagDollarDialect;
  // without it the values are replaced one by one.
  ExpectDigests({
      {0, "where a in (1, 2, 3)", "where a in (?)"},
      {0, "where a in ()", "where a in ()"},
      {0, "where a in (x, y)", "where a in (x,y)"},
      {0, "where a in (NULL, 1)", "where a in (?)"},
      {0, "where a in (col1, col2)", "where a in (col?,col?)"},
      {0, "where a in (abcd, 1)", "where a in (,)"},
      {0, "where a in ('x', \"y\", /* c */ -1)", "where a in (?)"},
      {0, "where a in(1)", "where a in(?)"},
      {0, "where a in (1, 2", "where a in (?"},
      {0, "where a in (1) and b in (2)", "where a in (?) and b in (?)"},
      {0, "where min(1)", "where min(?)"},
      {0, "where id in (select id from t where x = 1)", "where id in (select id from t where x=?)"},
      {0, "where exists (select 1 from t where b = 2)", "where exists (select ? from t where b=?)"},
      {0, "select * from (SELECT a FROM (select b from c)) x",
       "select * from (select a from (select b from c)) x"},
      {0, "insert into t (a, b) values (1, 'x'), (2, 'y')", "insert into t (a, b) values (?)"},
      {0, "insert into t values ()", "insert into t values ()"},
      {0, "insert into t values (1),(2) on duplicate key update a=1",
       "insert into t values (?) on duplicate key update a=?"},
      {0, "insert into t values (1), (2), ", "insert into t values (?)"},
      {0, "insert into t values (1), (2), x", "insert into t values (?), x"},
      {0, "order by field(id, 3, 1)", "order by field(?)"},
      {0, "(a),(a),(a)", "(a),(a)"},
      {0, "x,(a),(a)", "x,(a)"},
      {0, "f(a),f(b),f(a)", "f(a),f(b),f(a)"},
      {FlagDollarDialect, "select array[1, 2]", "select array[?]"},
      {FlagDollarDialect, "select array[[1],[2]]", "select array[?]"},
      {FlagDollarDialect, "select array['a','b']", "select array[]"},
      {FlagDollarDialect, "where a in ($1, $2)", "where a in (?)"},
      {FlagDollarDialect, "where a in (($1), ( $2 ))", "where a in (?)"},
      {0, "select [1, 2]", "select [?, ?]"},
  });
}

// Short clauses are left alone, as the placeholder would say less than they do: two select columns
// stay and four are replaced, one condition stays and two are replaced.
TEST_F(DigestTest, ClauseStripping) {
  // Tables are listed in sorted order, so "b join a" and "a join b" give the same text, and a
  // sub-select among them shows as "...". The column rule looks at the statement's leading word:
  // it works behind "explain" but not behind "with". Nested CASE expressions are matched to their
  // own END, so the inner one does not close the outer; an unclosed one ends as "case~".
  ExpectDigests({
      {FlagStripSelectColumns, "select a, b, c, d from t where x = 1",
       "select <columns> from t where x=?"},
      {FlagStripSelectColumns, "select a, b from t", "select a, b from t"},
      {FlagStripSelectColumns, "select a, b, c, d, e", "select <columns>"},
      {FlagStripSelectColumns, "with x as (select 1) select a, b, c, d from t",
       "with x as (select ?) select a, b, c, d from t"},
      {FlagStripSelectColumns, "explain select a, b, c, d from t",
       "explain select <columns> from t"},
      {FlagStripSelectColumns, "select a, b, c, d from t; select e, f, g, h from u",
       "select <columns> from t; select <columns> from u"},
      {FlagStripUpdateColumns, "update t set a = 1, b = 2, c = 3 where id = 4",
       "update t set <columns> where id=?"},
      {FlagStripUpdateColumns, "update t set a = 1, b = 2, c = 3", "update t set <columns>"},
      {FlagStripInsertColumns, "insert into t set a = 1, b = 2", "insert into t set <columns>"},
      {FlagStripInsertColumns, "insert into t set a = 1", "insert into t set"},
      {FlagStripConditions, "select * from t where a = 1 and b = 2 and c = 3 order by d",
       "select * from t where <conditions> order by d"},
      {FlagStripConditions, "select * from t where a = 1 and b = 2",
       "select * from t where <conditions>"},
      {FlagStripConditions, "select * from t where a = 1", "select * from t where a=?"},
      {FlagStripTables, "select * from a join b on a.id = b.id where x = 1",
       "select * from <tables: a, b> where x=?"},
      {FlagStripTables, "select * from b join a on a.id = b.id join (select 1) s where x = 1",
       "select * from <tables: a, b, ...> where x=?"},
      {FlagStripTables | FlagBacktickDialect,
       "select * from `Tab1` join `b` using (id) where x = 1",
       "select * from <tables: `b`, `t?`> where x=?"},
      {FlagMarkCaseEnd, "select case when a = 1 then 2 else 3 end from t",
       "select case~end from t"},
      {FlagMarkCaseEnd, "select case when a then case b when 1 then 2 end end, x from t",
       "select case~end, x from t"},
      {FlagMarkCaseEnd, "select case when a = 1 then 2", "select case~"},
      {FlagMarkCaseEnd | FlagStripSelectColumns, "select case when a = 1 then 2 else 3 end from t",
       "select <columns> from t"},
      // Columns, tables and conditions together: each clause keeps its own place.
      {FlagStripSelectColumns | FlagStripTables | FlagStripConditions,
       "select a, b, c, d from x join y on x.id = y.id where p = 1 and q = 2 and r = 3 order by a",
       "select <columns> from <tables: x, y> where <conditions> order by a"},
  });
}

TEST_F(DigestTest, StripWhenCut) {
  // The WhenCut flags act only on a digest that runs into the limit, so the limit must be small
  // enough for the long texts and large enough for the last one, which has 24 bytes and stays as
  // it is.
  SetMaxDigestLength(40);
  const std::string text =
      "select a, b, c, d from t join u on t.id = u.id where x = 1 and y = 2 and z = 3 and w = 4";
  EXPECT_EQ(D(text, FlagStripSelectWhenCut), "select <columns> from <tables: t, u>");
  // The digest is cut after "t.id", at 39 bytes, because "=u.id" no longer fits. The pass never
  // reaches "where", so there are no conditions to replace.
  EXPECT_EQ(D(text, FlagStripConditionsWhenCut), "select a, b, c, d from t join u on t.id");
  // Here the cut falls inside the conditions: two of them bring the digest to 33 bytes and the
  // third would make 41.
  EXPECT_EQ(
      D("select * from t where a = 1 and b = 2 and c = 3 and d = 4", FlagStripConditionsWhenCut),
      "select * from t where <conditions>");
  EXPECT_EQ(D("select a, b, c, d from t", FlagStripSelectWhenCut), "select a, b, c, d from t");
}

TEST_F(DigestTest, ColumnStripExpressions) {
  // A matching expression turns the stripping on without any flag, for the verbs listed with it.
  // It is matched against the digest, hence the lower-case patterns, and the second text fails it
  // because its first column is "b".
  ASSERT_TRUE(SetColumnStripRegexp("^select a", {"select"}).ok());
  EXPECT_EQ(D("select a, b, c, d from t"), "select <columns> from t");
  EXPECT_EQ(D("select b, c, d, e from t"), "select b, c, d, e from t");
  // The blank after "t" belongs to the pattern and is there in the digest before "(". An insert
  // into "u" does not match and keeps its column list and values.
  ASSERT_TRUE(SetColumnStripRegexp("into t ", {"insert"}).ok());
  auto d = DigestCopy("insert into t (a, b) values (1, 2)", 0);
  EXPECT_EQ(d.digest, "insert into t (...)");
  EXPECT_EQ(d.result.Verb, "insert");
  EXPECT_EQ(D("insert into u (a, b) values (1, 2)"), "insert into u (a, b) values (?)");
  EXPECT_EQ(D("insert into t set a = 1, b = 2"), "insert into t set <columns>");
  // Both texts have the same shape; only the first column after "set" decides whether the columns
  // are replaced.
  ASSERT_TRUE(SetColumnStripRegexp("set a", {"update"}).ok());
  EXPECT_EQ(D("update t set a = 1, b = 2, c = 3 where id = 4"),
            "update t set <columns> where id=?");
  EXPECT_EQ(D("update t set b = 1, c = 2, d = 3 where id = 4"),
            "update t set b=?, c=?, d=? where id=?");
}

// Once an insert's column list has become "(...)", nothing more is written, neither its values nor
// the statements after it. The verb still comes from the first statement, so it is "select" in the
// second text.
TEST_F(DigestTest, InsertRuleEndsEveryPass) {
  auto d = DigestCopy("insert into t (a, b) values (1, 2)", FlagStripInsertColumns);
  EXPECT_EQ(d.digest, "insert into t (...)");
  EXPECT_EQ(d.result.Verb, "insert");
  EXPECT_FALSE(d.result.Truncated);
  d = DigestCopy("select 1; insert into t (a) values (1); select 2", FlagStripInsertColumns);
  EXPECT_EQ(d.digest, "select ?; insert into t (...)");
  EXPECT_EQ(d.result.Verb, "select");
}

TEST_F(DigestTest, PreservedLiterals) {
  // The expression must match from the start of a name, so "xtab12" is not kept. It protects only
  // the part it matches: in "tab1x2" that is "tab1", and the rest is replaced as usual, giving
  // "tab1x?".
  ASSERT_TRUE(SetPreserveLiteralRegexp("tab[0-9]+").ok());
  ExpectDigests({
      {0, "select * from tab12 where id1 = 1", "select * from tab12 where id?=?"},
      {0, "select * from Tab12", "select * from t?"},  // the expression is case-sensitive
      {0, "select * from xtab12", "select * from xt?"},
      {FlagBacktickDialect, "select * from `tab12` join `tab1x2`",
       "select * from `tab12` join `tab1x?`"},
  });
  // A lone "*" is not a valid regular expression but a setting of its own that keeps the digits in
  // names. Names are still lower-cased and the literal 1 still becomes "?".
  ASSERT_TRUE(SetPreserveLiteralRegexp("*").ok());
  ExpectDigests({
      {0, "select * from Tab12 where x1 = 1", "select * from tab12 where x1=?"},
      {FlagBacktickDialect, "select `Tab1`", "select `tab1`"},
  });
}

TEST_F(DigestTest, BytesAndBounds) {
  // Any bytes are accepted and the digest never outgrows the text.
  std::string all;
  // Each byte value occurs once, so the text holds every quote, bracket and control byte.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (uint32_t flags : {0u, 0x7fffffeu, 0xffffffffu, 0x2u | 0x4u | 0x8u | 0x10u}) {
    // The text is rotated in steps of 17, which gives 16 starting points of equal length. At 34,
    // for example, it begins with a double quote, so what the other bytes mean changes with the
    // start.
    for (size_t cut = 0; cut <= all.size(); cut += 17) {
      auto d = DigestCopy(all.substr(cut) + all.substr(0, cut), flags);
      EXPECT_LE(d.digest.size(), all.size());
    }
  }
}

// Runs `fn` on a thread with a small stack: a digester that recursed per statement or per
// sub-statement would overflow it.
template <class Fn>
void OnSmallStack(Fn fn) {
  // pthread_create takes a plain function and one pointer, so the callable travels by address in
  // this box. The box and the callable live in the callers' frames, which is why the thread must
  // be joined before returning.
  struct Box {
    Fn* fn;
  } box{&fn};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The size has to be set before the thread is created; 256 KiB is far below the usual default.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t th;
  // A failed ASSERT returns from this helper only, so the join below is not tried on a thread that
  // was never started.
  ASSERT_EQ(pthread_create(
                &th, &attr,
                [](void* p) -> void* {
                  (*static_cast<Box*>(p)->fn)();
                  return nullptr;
                },
                &box),
            0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// The work of one digest of `text`, and the digest.
Work Measure(const std::string& text, uint32_t flags, std::string* digest) {
  // Digest writes into its buffer, so it gets a copy. The copy is made before the counter starts.
  std::string buf = text;
  WorkCounter counter;
  // The digest is a view into the local buffer and has to be copied out before that goes. The
  // counter's work is likewise copied into the return value before the counter ends.
  auto r = Digest(buf, flags);
  *digest = std::string(r.Digest);
  return counter.work();
}

// The count must not be negative: its product with the unsigned size would become huge and reserve
// would throw. Zero gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Work that grows linearly: a text 8 times as long (or as deep) does at most 9 times the work
// of each kind; a quadratic rule would do about 64 times as much. The slack covers the
// constant work of a call.
void ExpectLinear(const Work& small, const Work& big) {
  // With 8,000 passes in the small run the big one may take 72,064, where linear growth needs
  // 64,000. The bound lets depth grow with the text as well, so tests that expect a flat pass
  // stack check max_depth themselves.
  auto bound = [](uint64_t n) { return 9 * n + 64; };
  EXPECT_LE(big.tokens, bound(small.tokens)) << small.tokens << " then " << big.tokens;
  EXPECT_LE(big.passes, bound(small.passes)) << small.passes << " then " << big.passes;
  EXPECT_LE(big.max_depth, bound(small.max_depth)) << small.max_depth << " then " << big.max_depth;
  EXPECT_LE(big.bytes_moved, bound(small.bytes_moved))
      << small.bytes_moved << " then " << big.bytes_moved;
  EXPECT_LE(big.bytes_searched, bound(small.bytes_searched))
      << small.bytes_searched << " then " << big.bytes_searched;
}

TEST_F(DigestTest, WorkCounterCountsOnlyWhileItLives) {
  std::string digest;
  std::string text = "select a from t where x in (select b from u); select 2";
  (void)Digest(text, 0);  // before any counter: not counted anywhere
  // Starts after the first digest, so the equal counts at the end also show that the earlier call
  // was not added.
  WorkCounter outer;
  const Work w = Measure("select a from t where x in (select b from u); select 2", 0, &digest);
  EXPECT_EQ(digest, "select a from t where x in (select b from u); select ?");
  EXPECT_GT(w.tokens, 10u);
  EXPECT_EQ(w.passes, 3u) << "the statement, its sub-select and the next statement";
  // The outer statement waits while its sub-select runs, which makes two. The statement after ";"
  // does not stack up on the first, or this would be three.
  EXPECT_EQ(w.max_depth, 2u);
  // The inner counter's work reached the outer one when it ended.
  EXPECT_EQ(outer.work().tokens, w.tokens);
  EXPECT_EQ(outer.work().passes, w.passes);
}

TEST_F(DigestTest, DeepTextsTakeLinearWorkOnASmallStack) {
  OnSmallStack([] {
    std::string digest;
    // 65,000 statements: a ";" chain takes one slot of the pass stack.
    Work w = Measure(Repeat(";", 65000), 0, &digest);
    EXPECT_EQ(digest, "");
    EXPECT_LE(w.max_depth, 2u);
    Work small = Measure(Repeat("select 1;", 8000), 0, &digest);
    // "select ?;" has nine bytes, and the last ";" is dropped as no statement follows it: 8000 * 9
    // - 1 = 71,999.
    EXPECT_EQ(digest.size(), 8000 * 9 - 1);
    Work big = Measure(Repeat("select 1;", 64000), 0, &digest);
    EXPECT_EQ(digest.size(), 64000 * 9 - 1);
    // A stack slot per statement would still grow linearly and pass ExpectLinear, so the depth is
    // checked here directly.
    EXPECT_LE(big.max_depth, 2u);
    {
      SCOPED_TRACE("statements");
      ExpectLinear(small, big);
    }

    // Stop words are looked for once per statement, not over every later statement again.
    SetStopwords({"nowhere", "select ?;select ?;select ?;select ?;x"});
    small = Measure(Repeat("select 1;", 8000), 0, &digest);
    big = Measure(Repeat("select 1;", 64000), 0, &digest);
    EXPECT_EQ(digest.size(), 64000 * 9 - 1);
    // Without this check a count of zero would pass the linear test and prove nothing.
    EXPECT_GT(big.bytes_searched, 64000u * 9) << "the stop words were looked for";
    {
      SCOPED_TRACE("statements with stop words");
      ExpectLinear(small, big);
    }
    // The measurements below should not include searches for stop words.
    SetStopwords({});

    // 10,000 nested sub-selects: the pass stack is as deep as the nesting, the call stack flat.
    const std::string nested = Repeat("(select ", 10000) + "1" + Repeat(")", 10000);
    w = Measure(nested, 0, &digest);
    EXPECT_EQ(digest, Repeat("(select ", 10000) + "?" + Repeat(")", 10000));
    // One pass for the outer statement and one for each of the 10,000 sub-selects.
    EXPECT_EQ(w.max_depth, 10001u);
    // Each repeat leaves two sub-selects open, so the big text is 20,000 levels deep and ends with
    // all of them waiting.
    small = Measure(Repeat("(select a from t where x in (select ", 1250), 0, &digest);
    big = Measure(Repeat("(select a from t where x in (select ", 10000), 0, &digest);
    {
      SCOPED_TRACE("nesting");
      ExpectLinear(small, big);
    }

    // Many distinct groups: each ")" looks back at a bounded number of earlier groups.
    auto groups = [](int n) {
      std::string out = "select ";
      for (int i = 0; i < n; ++i) {
        out += "(c";
        for (int k = 26 * 26 * 26; k > 0; k /= 26) out += static_cast<char>('a' + i / k % 26);
        out += ") + ";
      }
      return out + "1";
    };
    small = Measure(groups(4000), 0, &digest);
    // Only the final "1" changes, into a "?" of the same length, so equal sizes mean that no group
    // was dropped: 7 + 4000 * 10 + 1 = 40,008 bytes.
    EXPECT_EQ(digest.size(), groups(4000).size()) << "no group repeats another";
    big = Measure(groups(32000), 0, &digest);
    {
      SCOPED_TRACE("groups");
      ExpectLinear(small, big);
    }

    // Columns, conditions and tables stripped in every statement of a chain (with a table
    // list pending, each statement of the chain takes a slot of the pass stack).
    const uint32_t strip = FlagStripSelectColumns | FlagStripConditions | FlagStripTables;
    // Four columns, a join and two conditions are enough for all three rules to act on each
    // statement, and "limit" gives the conditions an end inside it.
    const std::string stmt = "select a, b, c, d from t1 join t2 where x = 1 and y = 2 limit 3;";
    small = Measure(Repeat(stmt, 1000), strip, &digest);
    big = Measure(Repeat(stmt, 8000), strip, &digest);
    EXPECT_GT(big.bytes_moved, 0u) << "the stripping rules ran";
    {
      SCOPED_TRACE("stripped statements");
      ExpectLinear(small, big);
    }

    // The same under the first-statement and stripping rules.
    Measure(Repeat("; ", 65000), FlagFirstStatementOnly, &digest);
    EXPECT_EQ(digest, "");
    // Leaves 10,000 sub-selects open with columns and conditions still to strip in each. What
    // counts is that the call gets through on the small stack, so the result is only checked for
    // not being empty.
    Measure(Repeat("(select a, b, c, d from t where x = 1 and y = 2 and z = 3 and ", 10000),
            FlagStripSelectColumns | FlagStripConditions, &digest);
    EXPECT_FALSE(digest.empty());
  });
}

// Deep and long texts digest as their shallow forms do: past the slots the pass stack keeps
// between calls, and past the number of groups a ")" looks back at. Each text is digested
// twice, and a short statement between them, so the second call reuses the stack the first
// one grew and trimmed.
TEST_F(DigestTest, DeepTextsDigestAsShallowOnes) {
  const int n = 20000;
  // Leaves the end open after the last "+", so that the text can finish with "1" and the expected
  // digest with "?".
  auto distinct_groups = [](int count) {
    std::string out = "select ";
    for (int i = 0; i < count; ++i) {
      out += "(c";
      for (int k = 26 * 26 * 26; k > 0; k /= 26) out += static_cast<char>('a' + i / k % 26);
      out += ") + ";
    }
    return out;
  };
  // The texts and expected digests are built here and only read by the thread, which is joined
  // before they go. The unclosed text must end in a single ")" where its last blank stood, while
  // the repeated groups must shrink to the same short digest however often they occur.
  const struct {
    const char* name;
    std::string text, want;
  } cases[] = {
      {"unclosed nesting", Repeat("(select a from t where x in (select ", n),
       Repeat("(select a from t where x in (select ", n - 1) +
           "(select a from t where x in (select)"},
      {"closed nesting",
       Repeat("(select a, 'b' from t where x = 1 and (", n) + "2" + Repeat(")", n),
       Repeat("(select a, ? from t where x=? and (", n) + "?" + Repeat(")", n)},
      {"distinct groups", distinct_groups(n) + "1", distinct_groups(n) + "?"},
      {"repeated groups", "select " + Repeat("(a) + (b) + ", n) + "(a)", "select (a) + (b) + (a)"},
      {"repeated rows", "insert into t values " + Repeat("(1, 'x'), ", n) + "(2, 'y')",
       "insert into t values (?)"},
  };
  OnSmallStack([&] {
    for (const auto& c : cases) {
      // A trace applies only to the thread that sets it, so it is set inside the callable, where
      // the checks run.
      SCOPED_TRACE(c.name);
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(D(c.text), c.want) << "round " << round;
        EXPECT_EQ(D("select x from (select 1)"), "select x from (select ?)");
      }
    }
  });
}

// Four threads make 2,000 digests each, and each digest has a buffer of its own. The literal
// changes with every round but the digest must not, so bytes or tags leaking in from another
// thread would show up as a mismatch.
TEST_F(DigestTest, ConcurrentDigests) {
  std::vector<runtime::Thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back("digest", [] {
      for (int i = 0; i < 2000; ++i) {
        std::string text = "/* app=x */ select a from t where id = " + std::to_string(i);
        auto r = Digest(text, 0);
        EXPECT_EQ(r.Digest, "select a from t where id=?");
        EXPECT_EQ(r.Tags.size(), 1u);
      }
    });
  }
  // All threads are joined before the test ends, so no check runs after it.
  for (auto& th : threads) th.Join();
}

}  // namespace
}  // namespace qx::digest
