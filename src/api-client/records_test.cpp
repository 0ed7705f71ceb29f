/*
 * Encodes records to JSON and decodes replies back, comparing whole texts where field order
 * matters and fragments where one detail does. The encoding tests fix which optional fields are
 * left out and how raw JSON is embedded. The decoding test checks case-blind keys, exact error
 * messages and the values still stored after an error. Each test builds its own records, so they
 * can run in any order.
 */
#include "api-client/records.h"

#include <gtest/gtest.h>

namespace qx::apiclient {
namespace {

TEST(Records, EventLeavesOutEmptyOptionals) {
  Event e;
  e.Group = "db";
  e.Category = "c";
  e.Action = "a";
  e.Alert = 2;
  e.Internal = true;
  e.Resolved = true;
  // Larger than the signed 64-bit maximum, 9223372036854775807. The digest is written as a quoted
  // string, with all its digits.
  e.Digest = 12345678901234567890ull;
  EXPECT_EQ(
      *EncodeJson(e),
      R"({"start":0,"uuid":"","host":0,"type":"","category":"c","group":"db","metric":"","duration":0,"level":"","score":0,"digest":"12345678901234567890","message":"","meta":"","action":"a","alert":2,"internal":true,"resolved":true})");
}

TEST(Records, QuerySampleWithPlanRulesAndExplainError) {
  QuerySample s;
  // Text is written in base64, so the single byte "x" becomes "eA==".
  s.Text = "x";
  s.SampleError = "e";
  s.SampleWarnings = 3;
  s.Plan = RawJson::Text("COLLSCAN");
  // The first rule has an empty message, which drops its "message" key; the second keeps it.
  s.FailedRules = {{"r1", ""}, {"r2", "m"}};
  s.ExplainError = ExplainError{2, "BadValue", "no"};
  s.ConnectionId = "conn7";
  s.TextEmptyReason = "why";
  EXPECT_EQ(
      *EncodeJson(s),
      R"({"query":"0","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,"latency":0,"text":"eA==","truncated":false,"sampleerror":"e","samplewarnings":3,"plan":"COLLSCAN","FailedRules":[{"id":"r1"},{"id":"r2","message":"m"}],"explainError":{"code":2,"codeStr":"BadValue","message":"no"},"connectionId":"conn7","textEmptyReason":"why"})");
  EXPECT_FALSE(s.CanExplain());
  QuerySample ok;
  ok.Text = "t";
  EXPECT_TRUE(ok.CanExplain());
}

TEST(Records, HostAndAssertForms) {
  Host h;
  h.ID = 1;
  h.DisplayName = "d";
  h.Tags = {RawJson{"{\"k\":1}"}, RawJson::Text("t")};
  h.Options = {{"o", "1"}};
  std::string j = *EncodeJson(h);
  EXPECT_NE(j.find(R"("displayName":"d","bindings":null)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("tags":[{"k":1},"t"])"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("options":{"o":"1"},"discovered")"), std::string::npos) << j;
  Assert a;
  a.ObjectsID = 9;
  a.Objects = RawJson{"[1, 2]"};
  EXPECT_NE(EncodeJson(a)->find(R"("objectsID":9,"objects":[1,2])"), std::string::npos);
  // Raw JSON is parsed while encoding, so a cut-off array fails the whole record.
  a.Objects = RawJson{"[1,"};
  EXPECT_FALSE(EncodeJson(a).ok());
}

TEST(Records, DecodeMatchesKeysWithoutCase) {
  std::vector<Host> hosts;
  ASSERT_TRUE(
      DecodeJson(
          R"({"data":[{"ID":7,"Description":"MongoDB on x","unknown":1,"tags":[1,"a"],"displayName":"n"}]})",
          &hosts)
          .ok());
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].ID, 7u);
  EXPECT_EQ(hosts[0].Description, "MongoDB on x");
  EXPECT_EQ(hosts[0].DisplayName, "n");
  ASSERT_EQ(hosts[0].Tags.size(), 2u);
  // A raw tag keeps its JSON quotes, hence the escaped quotes around a.
  EXPECT_EQ(hosts[0].Tags[1].text, "\"a\"");
  Host h;
  auto st = DecodeJson(R"({"id":"x","name":"n"})", &h);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal string into Go struct field Host.id of type uint64");
  EXPECT_EQ(h.Name, "n");  // the rest is still filled
  // A null map value still creates its key, with an empty string.
  StringMap m;
  ASSERT_TRUE(DecodeJson(R"({"a":"1","b":null})", &m).ok());
  EXPECT_EQ(m.at("b"), "");
  EXPECT_EQ(DecodeJson("[1]", &m).error().message(),
            "json: cannot unmarshal array into Go value of type map[string]string");
  std::vector<QuerySample> samples;
  ASSERT_TRUE(
      DecodeJson(
          R"([{"query":"42","text":"ZmluZCB4","plan":{"a":1},"FailedRules":[{"id":"r"}],"explainError":{"code":2}}])",
          &samples)
          .ok());
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].Query, 42u);
  EXPECT_EQ(samples[0].Text, "find x");
  EXPECT_EQ(samples[0].Plan->text, R"({"a":1})");
  EXPECT_EQ(samples[0].FailedRules[0].Id, "r");
  EXPECT_EQ(samples[0].ExplainError->Code, 2);
  uint64_t big = 0;
  (void)big;
  HostID id;
  // 4294967296 is 2^32, one more than a uint32 can hold.
  EXPECT_FALSE(DecodeJson(R"({"env":4294967296})", &id).ok());
  EXPECT_FALSE(DecodeJson(R"({"id":1.5})", &id).ok());
}

}  // namespace
}  // namespace qx::apiclient
