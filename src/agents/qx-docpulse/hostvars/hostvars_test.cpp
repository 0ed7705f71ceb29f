// Decoding and flattening of the host-variable sources, from the real replies under
// tests/fixtures/real and from small documents that show one rule each.
#include "agents/qx-docpulse/hostvars/hostvars.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/captured_log.h"
#include "support/paths.h"

namespace qx::hostvars {
namespace {

// Checks decoding, flattening, masking and JSON output without a server. Fixture and Json parse
// text into documents, the decoders or the test itself turn those into records, and LoadToMap
// writes the records into a Variables map. Many tests compare the whole map, so a surplus key
// fails as surely as a missing one. FakeResolver takes the place of DNS for the replica set config
// and keeps the questions it was asked.
bsondoc::Document Fixture(const std::string& name) {
  std::ifstream in(qx::testsupport::FixturesDir() + "/" + name);
  // An expectation, since the fatal gtest assertions work only in functions returning void.
  EXPECT_TRUE(in.good()) << name;
  // Stream buffer iterators keep blanks and line breaks; the empty braces make the end-of-stream
  // iterator.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto d = bsondoc::FromJSON(text);
  EXPECT_TRUE(d.ok()) << name << ": " << (d.ok() ? "" : d.error().message());
  // Text that does not parse gives an empty document, so the test runs on to its own checks
  // instead of dereferencing an error.
  return d.ok() ? *d : bsondoc::Document{};
}

// Same contract as Fixture, for inline text: a parse error marks the test as failed and an empty
// document comes back.
bsondoc::Document Json(const std::string& text) {
  auto d = bsondoc::FromJSON(text);
  EXPECT_TRUE(d.ok()) << text;
  return d.ok() ? *d : bsondoc::Document{};
}

// Names to canonical names; a name it does not know fails. Records every question.
class FakeResolver : public NameResolver {
 public:
  // Keys are host names without a port, as isCNAME passes them; values may end in the root dot
  // that DNS answers carry.
  std::map<std::string, std::string> cnames;
  std::map<std::string, std::vector<std::string>> addrs;
  // Both lookups append here, so its size counts every question, and an empty list proves that no
  // lookup took place.
  std::vector<std::string> asked;
  runtime::Result<std::string> LookupCNAME(const std::string& host) override {
    // Recorded before the search, so a failed lookup counts too.
    asked.push_back(host);
    auto it = cnames.find(host);
    // The config test expects this exact text inside a debug line, so changing the wording here
    // breaks that test.
    if (it == cnames.end()) return runtime::Error("lookup " + host + ": no such host");
    return it->second;
  }
  runtime::Result<std::vector<std::string>> LookupAddr(const std::string& ip) override {
    asked.push_back(ip);
    auto it = addrs.find(ip);
    if (it == addrs.end()) return runtime::Error("lookup " + ip + ": no such host");
    return it->second;
  }
};

TEST(BuildInfo, RealReplyGivesTheElevenVariables) {
  auto b = DecodeBuildInfo(Fixture("buildinfo/otel-buildInfo-4.4.10.json"));
  ASSERT_TRUE(b.ok()) << b.error().message();
  // Checked on the record because LoadToMap writes no variable for the array.
  EXPECT_EQ(b->VersionArray, (std::vector<int64_t>{4, 4, 10, 0}));
  Variables v;
  LoadToMap(*b, v);
  // Empty texts such as open_ssl_version keep their keys. Numbers arrive as decimal text and the
  // flag as a word.
  EXPECT_EQ(v, (Variables{{"version", "4.4.10"},
                          {"git_version", "58971da1ef93435a9f62bf4708a81713def6e88c"},
                          {"open_ssl_version", ""},
                          {"sys_info", "deprecated"},
                          {"loader_flags", ""},
                          {"compiler_flags", ""},
                          {"allocator", "tcmalloc"},
                          {"javascript_engine", "mozjs"},
                          {"bits", "64"},
                          {"debug", "false"},
                          {"max_bson_object_size", "16777216"}}));
}

TEST(HostvarsDecode, IntegerFieldsAreStrict) {
  // A whole double (64.0) and a 64-bit integer pass as integers. A fraction, a text in a number
  // field and a number in a text field fail. Null passes for both kinds of field.
  struct Case {
    std::string reply;
    bool ok;
  } cases[] = {
      {R"({"bits": 64.0, "ok": 1.0})", true}, {R"({"bits": {"$numberLong": "64"}, "ok": 1})", true},
      {R"({"bits": 64.5, "ok": 1})", false},  {R"({"bits": "64", "ok": 1})", false},
      {R"({"version": 4, "ok": 1})", false},  {R"({"bits": null, "version": null, "ok": 1})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBuildInfo(Json(c.reply)).ok(), c.ok) << c.reply;
  }
  int64_t ok = 0;
  // The fraction sits inside a member of the config, which shows that an error deep in the reply
  // fails the whole decode.
  auto fractional = DecodeReplSetConfig(
      Json(R"({"config": {"_id": "rs", "members": [{"_id": 0, "host": "a:1", "priority": 0.5}]},
               "ok": 1})"),
      ok);
  ASSERT_FALSE(fractional.ok());
  // The message gives the bare field name, with no path through config and members.
  EXPECT_EQ(fractional.error().message(), "cannot decode priority: not an integer");
}

TEST(CmdLineOpts, RealReplyFlattensEveryParsedOption) {
  auto d = Fixture("cmdline/datadog-getCmdLineOpts-replica-primary.json");
  CmdLineOpts o;
  // The entries are dereferenced unchecked, so the fixture must hold an argv array made up of
  // strings.
  for (const auto& a : *d.Get("argv")->get_if<bsondoc::Array>()) {
    o.Argv.push_back(*a.get_if<std::string>());
  }
  // Parsed stays a raw document: its options have no fixed set of fields, and addOptions walks
  // whatever is there.
  o.Parsed = *d.Get("parsed")->get_if<bsondoc::Document>();
  Variables v;
  LoadToMap(o, v);
  // Names join the path with underscores: net.unixDomainSocket.enabled becomes
  // opts_parsed_net_unixDomainSocket_enabled. The path in security.keyFile stays readable because
  // "keyFile" contains none of the secret words.
  EXPECT_EQ(
      v, (Variables{
             {"opts_cmdline_count", "2"},
             {"opts_cmdline_0", "/opt/bitnami/mongodb/bin/mongod"},
             {"opts_cmdline_1", "--config=/opt/bitnami/mongodb/conf/mongodb.conf"},
             {"opts_parsed_config", "/opt/bitnami/mongodb/conf/mongodb.conf"},
             {"opts_parsed_net_bindIp", "*"},
             {"opts_parsed_net_ipv6", "false"},
             {"opts_parsed_net_port", "27017"},
             {"opts_parsed_net_unixDomainSocket_enabled", "true"},
             {"opts_parsed_net_unixDomainSocket_pathPrefix", "/opt/bitnami/mongodb/tmp"},
             {"opts_parsed_processManagement_fork", "false"},
             {"opts_parsed_processManagement_pidFilePath", "/opt/bitnami/mongodb/tmp/mongodb.pid"},
             {"opts_parsed_replication_enableMajorityReadConcern", "true"},
             {"opts_parsed_replication_replSetName", "replset"},
             {"opts_parsed_security_authorization", "enabled"},
             {"opts_parsed_security_keyFile", "/opt/bitnami/mongodb/conf/keyfile"},
             {"opts_parsed_setParameter_enableLocalhostAuthBypass", "false"},
             {"opts_parsed_storage_dbPath", "/bitnami/mongodb/data/db"},
             {"opts_parsed_storage_directoryPerDB", "false"},
             {"opts_parsed_storage_journal_enabled", "true"},
             {"opts_parsed_systemLog_destination", "file"},
             {"opts_parsed_systemLog_logAppend", "true"},
             {"opts_parsed_systemLog_logRotate", "reopen"},
             {"opts_parsed_systemLog_path", "/opt/bitnami/mongodb/logs/mongodb.log"},
             {"opts_parsed_systemLog_quiet", "false"},
             {"opts_parsed_systemLog_verbosity", "0"},
         }));
}

TEST(AddOptions, ValueForms) {
  // An array of two addresses writes 3 keys: two elements and the count. In [null, "x"] the null
  // writes nothing, yet "x" keeps index 1 and the count stays 2, the array's size. [{}, []] yields
  // no element keys, so it gets no count either. Doubles switch to exponent form at 1e+06 and
  // 1e-05, while 0.5 stays plain. Types without a plain text form appear as extended JSON.
  struct Case {
    std::string value;  // the member "v" of an extended-JSON document
    Variables want;
    // The return value of addOptions, which must agree with the number of keys in want.
    int written;
  } cases[] = {
      {R"("text")", {{"p_v", "text"}}, 1},
      {R"(true)", {{"p_v", "true"}}, 1},
      {R"({"$numberLong": "-5"})", {{"p_v", "-5"}}, 1},
      {R"(0.5)", {{"p_v", "0.5"}}, 1},
      {R"(1000000.0)", {{"p_v", "1e+06"}}, 1},
      {R"(0.00001)", {{"p_v", "1e-05"}}, 1},
      {R"(null)", {}, 0},
      {R"([])", {}, 0},
      {R"([{}, []])", {}, 0},
      {R"(["10.0.0.1", "10.0.0.2"])",
       {{"p_v_0", "10.0.0.1"}, {"p_v_1", "10.0.0.2"}, {"p_v_count", "2"}},
       3},
      {R"([null, "x"])", {{"p_v_1", "x"}, {"p_v_count", "2"}}, 2},
      {R"({"a": {"b": 1}, "c": []})", {{"p_v_a_b", "1"}}, 1},
      {R"({"$oid": "5f2bfca8b159a9f5915082f9"})", {{"p_v", "5f2bfca8b159a9f5915082f9"}}, 1},
      {R"({"$timestamp": {"t": 1, "i": 2}})", {{"p_v", R"({"$timestamp":{"t":1,"i":2}})"}}, 1},
      {R"({"$numberDecimal": "1.5"})", {{"p_v", R"({"$numberDecimal":"1.5"})"}}, 1},
      {R"({"$regularExpression": {"pattern": "a<b", "options": "i"}})",
       {{"p_v", R"({"$regularExpression":{"pattern":"a\u003cb","options":"i"}})"}},
       1},
  };
  for (const auto& c : cases) {
    // The wrapping document adds one level, so names start with p_v: the prefix "p" joined to the
    // member "v".
    auto d = Json(R"({"v": )" + c.value + "}");
    Variables v;
    EXPECT_EQ(addOptions(bsondoc::Value(d), "p", v), c.written) << c.value;
    EXPECT_EQ(v, c.want) << c.value;
  }
}

TEST(Secrets, OptionValuesAreMasked) {
  // Both sources go through one LoadToMap call, so a case covers command-line and parsed masking
  // together. A masked entry keeps its key, and an option name before "=" stays readable. Array
  // counts are not masked: ldapSecret_keys_count remains 1 while its element is hidden. In
  // "myAppSecretKey=k=1" the cut is at the first "=", so all of "k=1" goes. "/etc/password-less"
  // has no "=" and stays as it is.
  struct Case {
    std::vector<std::string> argv;
    std::string parsed;
    Variables want;
  } cases[] = {
      {{"mongod", "--sslPEMKeyPassword=hunter2", "--port", "27017"},
       R"({"net": {"port": 27017, "tls": {"certificateKeyFilePassword": "hunter2"}}})",
       {{"opts_cmdline_count", "4"},
        {"opts_cmdline_0", "mongod"},
        {"opts_cmdline_1", "--sslPEMKeyPassword=<redacted>"},
        {"opts_cmdline_2", "--port"},
        {"opts_cmdline_3", "27017"},
        {"opts_parsed_net_port", "27017"},
        {"opts_parsed_net_tls_certificateKeyFilePassword", "<redacted>"}}},
      // The value as the next entry; a whole document under a secret name; the words are
      // matched as written.
      {{"mongod", "--clusterSecret", "s3cr3t", "--PASSWORD=shown"},
       R"({"security": {"ldapSecret": {"user": "u", "keys": ["k1"]}, "PASSWORD": "shown"}})",
       {{"opts_cmdline_count", "4"},
        {"opts_cmdline_0", "mongod"},
        {"opts_cmdline_1", "--clusterSecret"},
        {"opts_cmdline_2", "<redacted>"},
        {"opts_cmdline_3", "--PASSWORD=shown"},
        {"opts_parsed_security_ldapSecret_user", "<redacted>"},
        {"opts_parsed_security_ldapSecret_keys_0", "<redacted>"},
        {"opts_parsed_security_ldapSecret_keys_count", "1"},
        {"opts_parsed_security_PASSWORD", "shown"}}},
      // The server's own censoring stays masked too; a secret name at the end has no value.
      {{"mongod", "--ldapQueryPassword"},
       R"({"security": {"ldap": {"bind": {"queryPassword": "<password>"}}}})",
       {{"opts_cmdline_count", "2"},
        {"opts_cmdline_0", "mongod"},
        {"opts_cmdline_1", "--ldapQueryPassword"},
        {"opts_parsed_security_ldap_bind_queryPassword", "<redacted>"}}},
      // Settings as entries of their own or after "=": only a secret name masks its value,
      // and only the value.
      {{"mongod", "--setParameter", "myAppSecretKey=k=1", "--setParameter",
        "ldapQueryPassword=hunter2", "--setParameter=ldapQueryPassword=hunter2", "--setParameter",
        "notablescan=1", "/etc/password-less", "--dbpath=/data/a=b"},
       R"({"setParameter": {"ldapQueryPassword": "hunter2", "notablescan": "1"}})",
       {{"opts_cmdline_count", "10"},
        {"opts_cmdline_0", "mongod"},
        {"opts_cmdline_1", "--setParameter"},
        {"opts_cmdline_2", "myAppSecretKey=<redacted>"},
        {"opts_cmdline_3", "--setParameter"},
        {"opts_cmdline_4", "ldapQueryPassword=<redacted>"},
        {"opts_cmdline_5", "--setParameter=ldapQueryPassword=<redacted>"},
        {"opts_cmdline_6", "--setParameter"},
        {"opts_cmdline_7", "notablescan=1"},
        {"opts_cmdline_8", "/etc/password-less"},
        {"opts_cmdline_9", "--dbpath=/data/a=b"},
        {"opts_parsed_setParameter_ldapQueryPassword", "<redacted>"},
        {"opts_parsed_setParameter_notablescan", "1"}}},
  };
  for (const auto& c : cases) {
    CmdLineOpts o;
    o.Argv = c.argv;
    o.Parsed = Json(c.parsed);
    Variables v;
    LoadToMap(o, v);
    // Comparing the whole map also catches a secret that leaks under an unexpected key.
    EXPECT_EQ(v, c.want) << c.parsed;
  }
}

TEST(Profiler, SampleRateForms) {
  // Rates strictly between 0 and 1 get three decimals, so 0.0005 rounds up to 0.001. A rate of 0
  // counts as full sampling and gives "1", as do 1 and 1.5; a negative rate gives "0".
  struct Case {
    double rate;
    std::string want;
  } cases[] = {{0.5, "0.500"}, {0.25, "0.250"}, {0.0005, "0.001"}, {0, "1"},
               {1, "1"},       {1.5, "1"},      {-0.5, "0"}};
  for (const auto& c : cases) {
    Variables v;
    // The order of the values matters: threshold, rate, level. The trailing 1 does not reach the
    // map.
    LoadToMap(ProfilingStatus{100, c.rate, 2, 1}, v);
    EXPECT_EQ(v, (Variables{{"profiler_slow_query_ms", "100"},
                            {"profiler_level", "2"},
                            {"profiler_sample_rate", c.want}}))
        << c.rate;
  }
}

TEST(ReplSetStatus, RealPrimaryGivesTheExactJSON) {
  auto s = DecodeReplSetStatus(Fixture("replset/datadog-replSetGetStatus-replica-primary.json"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The date is decoded into the record, yet the JSON below leaves it out.
  EXPECT_TRUE(s->DateMs.has_value());
  Variables v;
  LoadToMap(*s, v);
  EXPECT_EQ(v.at("repl_set_name"), "replset");
  // The exact text pins field order, the lack of blanks and whole numbers without a decimal point.
  // "self" is written for every member, false included.
  EXPECT_EQ(
      v.at("repl_set_status"),
      R"({"set":"replset","myState":1,"term":24,"heartbeatIntervalMillis":2000,"members":[)"
      R"({"_id":0,"name":"replset-data-0.mongo.default.svc.cluster.local:27017","health":1,"state":1,"stateStr":"PRIMARY","self":true},)"
      R"({"_id":1,"name":"replset-arbiter-0.mongo.default.svc.cluster.local:27017","health":1,"state":7,"stateStr":"ARBITER","self":false},)"
      R"({"_id":2,"name":"replset-data-1.mongo.default.svc.cluster.local:27017","health":1,"state":2,"stateStr":"SECONDARY","self":false},)"
      R"({"_id":3,"name":"replset-data-2.mongo.default.svc.cluster.local:27017","health":1,"state":2,"stateStr":"SECONDARY","self":false}],"ok":1})");
  // The status JSON and the name; the members get no variables of their own.
  EXPECT_EQ(v.size(), 2u);
}

TEST(ReplSetStatus, EscapesAndMissingList) {
  auto s = DecodeReplSetStatus(Json(R"({"set": "a<b>&c", "ok": 1})"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*MarshalJSON(*s),
            R"({"set":"a\u003cb\u003e\u0026c","myState":0,"term":0,"heartbeatIntervalMillis":0,)"
            R"("members":null,"ok":1})");
}

TEST(ReplSetConfig, RealConfigGivesTheExactJSONAndAliases) {
  // Receives the "ok" of the outer reply, which lies beside "config" and not in it.
  int64_t ok = 0;
  auto c = DecodeReplSetConfig(Fixture("replset/datadog-replSetGetConfig.json"), ok);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(ok, 1);
  const std::string svc = ".mongo-mongodb-sharded-headless.default.svc.cluster.local";
  FakeResolver r;
  // The answer names another host, so member 0 is an alias even after its final dot is dropped.
  r.cnames["mongo-mongodb-sharded-shard0-data-0" + svc] = "node-7.example.net.";  // an alias
  // The same name plus the root dot; without stripping that dot member 1 would wrongly count as an
  // alias.
  r.cnames["mongo-mongodb-sharded-shard0-arbiter-0" + svc] =
      "mongo-mongodb-sharded-shard0-arbiter-0" + svc + ".";
  // Only the first letter differs, and the byte comparison makes that an alias: member 2 is
  // "true".
  r.cnames["mongo-mongodb-sharded-shard0-data-1" + svc] =
      "Mongo-mongodb-sharded-shard0-data-1" + svc;  // letter case counts
  // data-2 is not found: no entry.
  testsupport::CapturedLog log(log::DEBUG);
  Variables v;
  LoadToMap(*c, v, r);
  // One question per member, the failed one included, and no retry.
  EXPECT_EQ(r.asked.size(), 4u);
  EXPECT_EQ(v.at("repl_set_members_count"), "4");
  EXPECT_EQ(v.at("repl_set_member_0_is_cname"), "true");
  EXPECT_EQ(v.at("repl_set_member_1_is_cname"), "false");
  EXPECT_EQ(v.at("repl_set_member_2_is_cname"), "true");
  // A failed lookup leaves the key out; "false" would claim an answer that was not received.
  EXPECT_EQ(v.count("repl_set_member_3_is_cname"), 0u);
  // The failure is logged at debug level, which is why the capture above is opened with
  // log::DEBUG.
  EXPECT_TRUE(
      log.Has("[DEBUG] error checking if cname: lookup mongo-mongodb-sharded-shard0-data-2" + svc +
              ": no such host"));
  // Builds the expected JSON of one member. Only the id, name, arbiter flag and priority vary; the
  // remaining fields are the same for all four.
  auto member = [&](int id, const std::string& name, bool arbiter, int prio) {
    return R"({"_id":)" + std::to_string(id) + R"(,"host":"mongo-mongodb-sharded-shard0-)" + name +
           svc + R"(:27017","arbiterOnly":)" + (arbiter ? "true" : "false") +
           R"(,"buildIndexes":true,"hidden":false,"priority":)" + std::to_string(prio) +
           R"(,"tags":{},"slaveDelay":0,"votes":1})";
  };
  // Member order follows the config. The key "Settings" has a capital letter, unlike its
  // neighbours, and the object id appears as plain hex digits. An empty tags document stays {},
  // which differs from the null of an absent one.
  EXPECT_EQ(v.at("repl_set_config"),
            R"({"_id":"mongo-mongodb-sharded-shard-0","version":4,"protocolVersion":1,)"
            R"("writeConcernMajorityJournalDefault":true,"configsvr":false,"members":[)" +
                member(0, "data-0", false, 5) + "," + member(1, "arbiter-0", true, 0) + "," +
                member(2, "data-1", false, 1) + "," + member(3, "data-2", false, 1) +
                R"(],"Settings":{"chainingAllowed":true,"heartbeatIntervalMillis":2000,)"
                R"("heartbeatTimeoutSecs":10,"electionTimeoutMillis":10000,)"
                R"("catchUpTimeoutMillis":-1,"getLastErrorModes":{},)"
                R"("getLastErrorDefaults":{"w":1,"wtimeout":0},)"
                R"("replicaSetId":"5f2bfca8b159a9f5915082f9"}})");
}

TEST(ReplSetConfig, MemberHostsThatNeedNoLookupOrCannotBeRead) {
  int64_t ok = 0;
  // Three hosts for three paths: an IPv4 literal, a bracketed IPv6 literal, and a text without a
  // port that fails to split.
  auto c = DecodeReplSetConfig(Json(R"({"config": {"_id": "rs", "members": [
                 {"_id": 0, "host": "10.0.0.5:27017", "tags": {"z": 1, "a": {"$oid": "5f2bfca8b159a9f5915082f9"}}},
                 {"_id": 1, "host": "[::1]:27017"},
                 {"_id": 2, "host": "nohostport"}]}, "ok": 1})"),
                               ok);
  ASSERT_TRUE(c.ok()) << c.error().message();
  FakeResolver r;
  testsupport::CapturedLog log;
  Variables v;
  LoadToMap(*c, v, r);
  // Literals are settled without DNS, and the unsplittable host is skipped before the resolver
  // could be asked.
  EXPECT_TRUE(r.asked.empty());
  EXPECT_EQ(v.at("repl_set_member_0_is_cname"), "false");
  EXPECT_EQ(v.at("repl_set_member_1_is_cname"), "false");
  // The bad host costs member 2 its own key and leaves the two members before it untouched.
  EXPECT_EQ(v.count("repl_set_member_2_is_cname"), 0u);
  EXPECT_TRUE(
      log.Has("[WARN] error parsing member.Host: address nohostport: missing port in address"));
  // Map keys sorted; an absent document is null; absent settings are zero.
  EXPECT_NE(v.at("repl_set_config").find(R"("tags":{"a":"5f2bfca8b159a9f5915082f9","z":1})"),
            std::string::npos)
      << v.at("repl_set_config");
  // Member 1 has no tags in the reply, hence null. Its missing flags and priority become false and
  // 0.
  EXPECT_NE(
      v.at("repl_set_config")
          .find(
              R"("host":"[::1]:27017","arbiterOnly":false,"buildIndexes":false,"hidden":false,"priority":0,"tags":null)"),
      std::string::npos);
  // With no settings in the reply the object is still written: null for the two documents and an
  // empty text for the id.
  EXPECT_NE(v.at("repl_set_config")
                .find(R"("getLastErrorModes":null,"getLastErrorDefaults":null,"replicaSetId":""})"),
            std::string::npos);
}

}  // namespace
}  // namespace qx::hostvars
