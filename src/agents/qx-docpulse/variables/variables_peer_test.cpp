// The host-variables collector against the MongoDB test server (real buildInfo,
// getCmdLineOpts and replSetGetStatus replies) and the recording cloud peer; at the end the
// collector and the sender together.
#include <gtest/gtest.h>

#include "agents/common/sendstuff/sendstuff.h"
#include "agents/qx-docpulse/variables/variables.h"
#include "api-client/apiclient.h"
#include "core/polytick/polytick.h"
#include "core/runtime/task.h"
#include "peers/api_peer_test.h"
#include "peers/mongo_peer.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"

namespace qx::variables {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using runtime::Chan;
using runtime::RecvStatus;

constexpr runtime::Duration kWait = 30s;  // never reached when things work
// 1700000000 is 5 past a multiple of 15.
const runtime::Time kStart{std::chrono::seconds(1700000000)};
// Seconds are given relative to kStart, so with period 15 the multiples fall at At(10), At(25),
// At(40) and so on.
runtime::Time At(int s) { return kStart + std::chrono::seconds(s); }

// Answers from tables; records every question.
class FakeResolver : public hostvars::NameResolver {
 public:
  std::map<std::string, std::string> cnames;
  std::vector<std::string> asked;
  // The question is recorded before the table is consulted, so `asked` also holds names that have
  // no answer. Both kinds of lookup share that one list.
  runtime::Result<std::string> LookupCNAME(const std::string& host) override {
    asked.push_back(host);
    auto it = cnames.find(host);
    if (it == cnames.end()) return runtime::Error("lookup " + host + ": no such host");
    return it->second;
  }
  // No address ever has a name here, which leaves a member named by address with
  // "can_resolve_hostname" at "false".
  runtime::Result<std::vector<std::string>> LookupAddr(const std::string& ip) override {
    asked.push_back(ip);
    return runtime::Error("lookup " + ip + ": no such host");
  }
};

class CollectorPeer : public testsupport::MongoPeerTest<testpeers::ApiPeerTest> {
 protected:
  void SetUp() override {
    ConnectToPeer();
    ResetMongo();
    api_ = apiclient::NewClient("tok");
  }
  // Closing the ticks ends the collector's loop. The join has to come before the base class's
  // teardown and the fixture's end, because the task works on the fixture's members.
  void TearDown() override {
    ticks_.Close();
    task_.Join();
    ApiPeerTest::TearDown();
  }

  void Start(const std::string& world, docpulse::ClusterRole role = docpulse::ClusterRole::kMongod,
             int64_t period = 15) {
    // The world is chosen before connecting, so the connection already meets the server the test
    // asked for.
    mongo_->SetWorld(world);
    conn_ = ConnectToMongo({.timeout = 3000ms});
    // The collector gets a copy of these Sources, so a replica-set switch it turns off stays off
    // for this task alone. The cluster cache and the cloud client are passed by pointer, and a
    // cluster id set after Start is still seen. No pace is given, so each tick sent is delivered.
    Sources s = MongoSources(conn_, role, refusal_, resolver_);
    Settings st;
    st.period = period;
    st.api = api_.get();
    st.clusters = &clusters_;
    st.clock = &runtime::RealClock();
    task_ = runtime::Thread("getVariables", [this, s, st] { getVariables(out_, ticks_, s, st); });
  }
  // Hands a tick over and waits until the collector has handled it (the rendezvous of the
  // following tick, or of the end, says so).
  void Tick(int s) {
    ASSERT_TRUE(ticks_.Send(At(s)));
    // Relies on a collection having succeeded already: until then the schedule takes any second as
    // due, and this tick would collect too. Once it has been taken, the one before is finished, so
    // a test can read results and change the fakes between calls.
    ASSERT_TRUE(ticks_.Send(runtime::Time(1s)));  // second 1 of 1970: skipped (not the first)
  }
  // Does not wait, so the result only means something once the tick in question is known to be
  // handled.
  std::optional<Variables> Collected() { return out_.TryRecv(); }
  size_t CommandCount(const std::string& name) { return mongo_->CommandsNamed(name).size(); }
  // Returns the parsed bodies in the order the peer recorded them, including those it answered
  // with an error.
  std::vector<json> Reports(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : peer_->Requests()) {
      if (r["path"] == path) out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }

  std::shared_ptr<apiclient::Client> api_;
  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
  hostvars::ProfilerRefusal refusal_;
  FakeResolver resolver_;
  docpulse::ClusterNameIDCache clusters_;
  // Without a buffer a Send returns only when the collector takes the tick, which it does after
  // finishing the previous one. The tests' synchronisation rests on this; a buffered channel would
  // let them look too early.
  Chan<runtime::Time> ticks_{0};
  // Large enough that the collector does not block on its output in these tests, where no more
  // than two maps wait at a time.
  Chan<Variables> out_{10};
  runtime::Thread task_;
};

TEST_F(CollectorPeer, StandaloneFirstTickThenEveryPeriodAndReplicaSetChecksOffForGood) {
  testsupport::CapturedLog log;
  Start("standalone-6.0");
  ASSERT_TRUE(ticks_.Send(At(3)));  // the first tick collects whatever its second
  // This tick is not due. Its acceptance proves that the one at second 3 is done, and it lets
  // Collected be called without waiting.
  ASSERT_TRUE(ticks_.Send(At(4)));
  auto first = Collected();
  ASSERT_TRUE(first.has_value());
  // The whole map is compared, so an unexpected entry, such as a "self_name" on a server without a
  // replica set, would fail the test as well.
  EXPECT_EQ(*first, (Variables{{"version", "6.0.11"},
                               {"git_version", "58971da1ef93435a9f62bf4708a81713def6e88c"},
                               {"open_ssl_version", ""},
                               {"sys_info", "deprecated"},
                               {"loader_flags", ""},
                               {"compiler_flags", ""},
                               {"allocator", "tcmalloc"},
                               {"javascript_engine", "mozjs"},
                               {"bits", "64"},
                               {"debug", "false"},
                               {"max_bson_object_size", "16777216"},
                               {"opts_cmdline_count", "2"},
                               {"opts_cmdline_0", "mongod"},
                               {"opts_cmdline_1", "--bind_ip_all"},
                               {"opts_parsed_net_bindIp", "*"},
                               {"profiler_slow_query_ms", "100"},
                               {"profiler_level", "1"},
                               {"profiler_sample_rate", "1"}}));
  // 9 is taken only after 4 has been handled; by then a collection wrongly made at 4 would be in
  // the queue.
  ASSERT_TRUE(ticks_.Send(At(9)));
  EXPECT_FALSE(Collected().has_value());  // 4 and 9 are not multiples of 15
  ASSERT_TRUE(ticks_.Send(At(10)));       // 1700000010: a multiple of 15
  ASSERT_TRUE(ticks_.Send(At(11)));
  EXPECT_TRUE(Collected().has_value());
  Tick(25);
  EXPECT_TRUE(Collected().has_value());
  EXPECT_FALSE(Collected().has_value());
  // The three collections were at seconds 3, 10 and 25. The status command ran in the first one
  // only, because its NoReplicationEnabled error switched the checks off.
  EXPECT_EQ(CommandCount("buildInfo"), 3u);
  EXPECT_EQ(CommandCount("replSetGetStatus"), 1u);
  int warnings = 0, disabled = 0;
  for (const auto& l : log.Lines()) {
    // The two spaces after the colon are right: the logged text ends in one and the line logger
    // puts another between its arguments. Adding the comparisons counts the matching lines, which
    // shows a repeat as well as an absence.
    warnings += l == "[WARN] ReplSetStatus:  (NoReplicationEnabled) not running with --replSet";
    disabled += l == "[INFO] disabling replica set checks";
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(disabled, 1);
}

TEST_F(CollectorPeer, SecondaryNamesItselfAndReportsNoReplicaSet) {
  // The id is known here, so the absence of a report can only come from the member not being the
  // primary.
  clusters_.SetID("replset", 100);
  Start("rs-secondary-4.2");
  Tick(3);
  auto v = Collected();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->at("self_name"), "replset-data-1.mongo.default.svc.cluster.local:27017");
  EXPECT_EQ(v->at("can_resolve_hostname"), "true");  // a host name: no lookup
  EXPECT_TRUE(resolver_.asked.empty());
  EXPECT_EQ(v->count("repl_set_status"), 0u);
  // The configuration is read after the check for the primary, so a secondary does not ask for it.
  EXPECT_EQ(CommandCount("replSetGetConfig"), 0u);
  EXPECT_TRUE(peer_->Requests().empty());
}

TEST_F(CollectorPeer, OwnMemberAtAnAddressWithoutAName) {
  testsupport::CapturedLog log(log::DEBUG);
  mongo_->SetWorld("rs-secondary-4.2");
  // Replaces only the status reply, with the own member named by an address. State 2 keeps this
  // server from being taken as the primary.
  mongo_->SetReply("replSetGetStatus", R"({"set": "replset", "myState": 2, "ok": 1,
      "members": [{"_id": 0, "name": "127.0.0.9:27017", "state": 2, "self": true}]})");
  Start("rs-secondary-4.2");
  Tick(3);
  auto v = Collected();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->at("self_name"), "127.0.0.9:27017");
  EXPECT_EQ(v->at("can_resolve_hostname"), "false");
  // The resolver is asked for the host part only, with the port split off.
  EXPECT_EQ(resolver_.asked, (std::vector<std::string>{"127.0.0.9"}));
  EXPECT_TRUE(log.Has(
      R"([DEBUG] error looking up member.Name ("127.0.0.9:27017" -> "127.0.0.9"): lookup 127.0.0.9: no such host)"));
}

TEST_F(CollectorPeer, PrimaryReportsOnlyWhatChangedUnderTheReplicaSetsId) {
  testsupport::CapturedLog log;
  clusters_.SetID("replset", 100);
  const std::string svc = ".mongo-mongodb-sharded-headless.default.svc.cluster.local";
  for (const char* m : {"data-0", "arbiter-0", "data-1", "data-2"}) {
    std::string name = std::string("mongo-mongodb-sharded-shard0-") + m + svc;
    // Each name is its own canonical name apart from the closing dot, so it is not an alias and
    // its "is_cname" variable comes out "false". All four members need an entry, as an unknown
    // name makes the fake return an error.
    resolver_.cnames[name] = name + ".";
  }
  Start("rs-primary-4.2");
  Tick(3);
  auto host = Collected();
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->at("self_name"), "replset-data-0.mongo.default.svc.cluster.local:27017");
  EXPECT_EQ(host->count("repl_set_status"), 0u);  // replica-set variables go elsewhere
  auto reports = Reports("/v2/hosts/100/variables");
  ASSERT_EQ(reports.size(), 1u);
  std::vector<std::string> names;
  // The JSON object keeps its keys sorted, so the expected list below has to be alphabetical.
  for (auto it = reports[0].begin(); it != reports[0].end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names,
            (std::vector<std::string>{"repl_set_config", "repl_set_member_0_is_cname",
                                      "repl_set_member_1_is_cname", "repl_set_member_2_is_cname",
                                      "repl_set_member_3_is_cname", "repl_set_members_count",
                                      "repl_set_name", "repl_set_status"}));
  EXPECT_EQ(reports[0]["repl_set_name"], "replset");
  EXPECT_EQ(reports[0]["repl_set_members_count"], "4");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check on the serialised configuration.
  EXPECT_EQ(
      reports[0]["repl_set_config"].get<std::string>().rfind(R"({"_id":"replset","version":4,)", 0),
      0u);
  EXPECT_TRUE(log.Has("[INFO] Sending 8 variables for replica set replset (ID 100)"));

  // Nothing changed: nothing sent.
  Tick(10);
  EXPECT_TRUE(Collected().has_value());
  EXPECT_EQ(Reports("/v2/hosts/100/variables").size(), 1u);

  // One member moves to an address: its alias check and the configuration change. The cloud
  // refuses the first report; the next collection sends the same difference again.
  resolver_.cnames.erase("mongo-mongodb-sharded-shard0-data-2" + svc);
  // The replica set's name and the count of four members stay as they were; only the version and
  // the host of member 3 differ. That limits the difference to the configuration itself.
  mongo_->Script(R"({"command": "replSetGetConfig", "reply": {"ok": 1, "config": {
      "_id": "replset", "version": 5, "members": [
        {"_id": 0, "host": "mongo-mongodb-sharded-shard0-data-0)" +
                 svc + R"(:27017"},
        {"_id": 1, "host": "mongo-mongodb-sharded-shard0-arbiter-0)" +
                 svc + R"(:27017"},
        {"_id": 2, "host": "mongo-mongodb-sharded-shard0-data-1)" +
                 svc + R"(:27017"},
        {"_id": 3, "host": "10.1.2.3:27017"}]}}})");
  // Only the report is refused. The collection itself succeeds, so its host variables still come
  // out at second 25.
  peer_->SetRules(R"({"PUT /v2/hosts/100/variables": {"status": 500}})");
  Tick(25);
  EXPECT_TRUE(Collected().has_value());
  peer_->SetRules("{}");
  Tick(40);
  EXPECT_TRUE(Collected().has_value());
  reports = Reports("/v2/hosts/100/variables");
  // One report from the first tick, the refused one at second 25 and its repeat at 40; the
  // collection at 10 sent none.
  ASSERT_EQ(reports.size(), 3u);
  // Equal bodies show that the refused values were not taken as reported. Recording them before
  // the answer would have left the collection at 40 with nothing to send.
  EXPECT_EQ(reports[1], reports[2]);
  names.clear();
  for (auto it = reports[2].begin(); it != reports[2].end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"repl_set_config"}));
  bool warned = false;
  for (const auto& l : log.Lines())
    warned = warned || l.rfind("[WARN] error setting replset vars: ", 0) == 0;
  EXPECT_TRUE(warned);
  // member 3's alias check: an address needs no lookup, and its "false" equals what was
  // reported before ("false": its name was its own canonical name).
  EXPECT_TRUE(log.Has("[INFO] Sending 1 variables for replica set replset (ID 100)"));
}

TEST_F(CollectorPeer, PrimaryOfAReplicaSetWithoutClusterIdIsNeverReported) {
  Start("rs-primary-4.2");
  // No cluster id was set, so the report is dropped after the whole collection is done; that is
  // why the configuration command still appears below.
  Tick(3);
  EXPECT_TRUE(Collected().has_value());
  EXPECT_EQ(CommandCount("replSetGetConfig"), 1u);  // gathered all the same
  EXPECT_TRUE(peer_->Requests().empty());
}

TEST_F(CollectorPeer, RefusedProfilerIsAskedOnce) {
  testsupport::CapturedLog log;
  // The fault has no "times" limit, so a second profile command would be refused too; the single
  // command counted below shows that none was sent.
  mongo_->Fault(R"({"command": "profile", "kind": "error",
                    "error": {"code": 13, "codeName": "Unauthorized",
                              "errmsg": "not authorized on admin to execute command { profile: -1 }"}})");
  Start("standalone-6.0");
  Tick(3);
  Tick(10);
  // Seconds 3 and 10 both collect. The refusal leaves out the profiler's variables but keeps the
  // rest of the map, in the collection that met the error as well as in the one after it.
  for (int i = 0; i < 2; ++i) {
    auto v = Collected();
    ASSERT_TRUE(v.has_value()) << i;
    EXPECT_EQ(v->count("profiler_level"), 0u);
    EXPECT_EQ(v->count("version"), 1u);
  }
  EXPECT_EQ(CommandCount("profile"), 1u);
  int lines = 0;
  for (const auto& l : log.Lines()) lines += l.rfind("[INFO] Cannot run profile(-1): ", 0) == 0;
  EXPECT_EQ(lines, 1);
}

// An error from one of these four commands throws the collection away, even when the readers
// before it succeeded. The prefix depends on the step: build information and replica-set status
// add their own, options and profiler do not.
TEST_F(CollectorPeer, FailuresThatEndACollection) {
  struct Case {
    std::string command;
    int code;
    std::string error;  // what the error memory logs
  } cases[] = {
      {"buildInfo", 8001, "[WARN] error fetching variables: build info: (InternalError) boom"},
      {"getCmdLineOpts", 8002, "[WARN] error fetching variables: (InternalError) boom"},
      {"profile", 8003, "[WARN] error fetching variables: (InternalError) boom"},
      {"replSetGetStatus", 8004,
       "[WARN] error fetching variables: replSetStatus: (InternalError) boom"},
  };
  auto fault = [](const std::string& command, int code) {
    // "times": 1 limits the fault to one command, so it cannot spill into the next case. The codes
    // differ from call to call, which keeps the injected errors distinct although their text is
    // the same.
    mongo_->Fault(R"({"command": ")" + command + R"(", "kind": "error", "times": 1,
                      "error": {"code": )" +
                  std::to_string(code) + R"(, "codeName": "InternalError", "errmsg": "boom"}})");
  };
  Start("rs-primary-4.2");
  // A failed first collection leaves the next tick the first, whatever its second.
  fault("buildInfo", 8000);
  // Plain sends are used here because the first collection fails, and the extra tick inside Tick
  // would then itself be collected. Second 3 fails, 4 collects in its place, and 6 is not due but
  // proves that 4 is finished.
  ASSERT_TRUE(ticks_.Send(At(3)));
  ASSERT_TRUE(ticks_.Send(At(4)));
  ASSERT_TRUE(ticks_.Send(At(6)));
  EXPECT_TRUE(Collected().has_value());
  EXPECT_FALSE(Collected().has_value());
  int second = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    testsupport::CapturedLog log;
    fault(c.command, c.code);
    // The cases run at seconds 25, 40, 55 and 70, each a multiple of 15 from the epoch, so each
    // tick is due.
    Tick(second += 15);
    EXPECT_FALSE(Collected().has_value());
    EXPECT_TRUE(log.Has(c.error)) << log.Text();
  }
  // The replica-set configuration only leaves its variables out.
  clusters_.SetID("replset", 100);
  fault("replSetGetConfig", 8005);
  Tick(second += 15);
  EXPECT_TRUE(Collected().has_value());
  auto reports = Reports("/v2/hosts/100/variables");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].size(), 2u);  // repl_set_status and repl_set_name
}

TEST(Period, OptionValues) {
  testsupport::CapturedLog log;
  EXPECT_EQ(Period(15), 15);
  EXPECT_EQ(Period(-1), 1);
  EXPECT_EQ(Period(-30), 30);
  EXPECT_TRUE(log.Lines().empty());
  // Only 0 is warned about: the log is still empty after the negative values and holds one line
  // after this call.
  EXPECT_EQ(Period(0), 1);
  EXPECT_EQ(log.Lines().size(), 1u);
}

// The collector and the sender as the main task wires them: the variables reach the cloud at
// the collector's first tick (plus the sender's settling ticks), a secret option masked.
class CollectorAndSender : public CollectorPeer {};

// Two clocks are at work: the sender follows a ticker on the manual clock, while the collector
// gets its single tick by hand through ticks_. The map goes from the collector through `vars` to
// the sender, which masks it and makes one request.
TEST_F(CollectorAndSender, FirstCollectionReachesTheCloudWithSecretsMasked) {
  mongo_->SetWorld("standalone-6.0");
  // The same secret is placed twice, as a command-line flag and as a nested parsed option, because
  // the two become variables of different shape: one holds the flag together with its value, the
  // other the value alone.
  mongo_->SetReply("getCmdLineOpts", R"({"argv": ["mongod", "--sslPEMKeyPassword=hunter2"],
      "parsed": {"net": {"tls": {"certificateKeyFilePassword": "hunter2"}}}, "ok": 1})");
  runtime::ManualClock clock(kStart);
  auto ticker = polytick::New(1s, 1s, clock);
  // A second subscriber on the sender's ticker lets the test see that an advance has really
  // produced a tick before it makes the next one.
  auto probe = ticker->Subscribe("probe");
  auto probe_ch = probe->C();
  sendstuff::Cache cache;
  Chan<runtime::Unit> waits(1000);
  sendstuff::SenderDeps deps;
  deps.cache = &cache;
  // A fixed answer keeps whatever the sender derives from it the same in each run, and with it the
  // number of ticks counted below.
  deps.intn = [](int64_t) { return int64_t{0}; };
  deps.waiting = [waits] { (void)waits.TrySend(runtime::Unit{}); };
  Chan<Variables> vars(10);
  runtime::Thread sender("sender", [&] {
    sendstuff::SendVarsToAPI(vars, *api_, 7, *ticker, true, runtime::RealClock(), deps);
  });
  runtime::Unit u;
  // The sender has reached its first wait before the collector is started, so the next signal can
  // be tied to the map it receives.
  ASSERT_EQ(waits.RecvFor(u, kWait, runtime::RealClock()), RecvStatus::kValue);
  conn_ = ConnectToMongo({.timeout = 3000ms});
  Sources s = MongoSources(conn_, docpulse::ClusterRole::kMongod, refusal_, resolver_);
  // No cloud client is set, so the collector reports nothing itself and each request the peer sees
  // comes from the sender.
  Settings st;
  st.clusters = &clusters_;
  st.clock = &runtime::RealClock();
  runtime::Thread collector("getVariables", [&] { getVariables(vars, ticks_, s, st); });

  auto tick = [&] {
    clock.Advance(1s);
    runtime::Time t;
    // Waiting in real time for the probe's tick keeps the advances from running ahead of the
    // ticker.
    ASSERT_EQ(probe_ch.RecvFor(t, kWait, runtime::RealClock()), RecvStatus::kValue);
    (void)ticker->Dropped();
  };
  ASSERT_TRUE(ticks_.Send(At(3)));
  ASSERT_EQ(waits.RecvFor(u, kWait, runtime::RealClock()),
            RecvStatus::kValue);  // the sender has the map
  // Four ticks pass without a request and the fifth, below, brings it. That one is a bare advance
  // because the test then waits for the sender itself and not for the probe.
  for (int i = 0; i < 4; ++i) tick();
  EXPECT_TRUE(peer_->Requests().empty());
  clock.Advance(1s);
  ASSERT_EQ(waits.RecvFor(u, kWait, runtime::RealClock()), RecvStatus::kValue);  // and has sent it
  auto reqs = peer_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(reqs[0]["path"], "/v2/hosts/7/variables");
  const std::string body = reqs[0]["body"].get<std::string>();
  // Searching the raw body covers each variable at once, including any the checks below do not
  // name.
  EXPECT_EQ(body.find("hunter2"), std::string::npos) << body;
  json sent = json::parse(body);
  EXPECT_EQ(sent["opts_cmdline_1"], "--sslPEMKeyPassword=<redacted>");
  EXPECT_EQ(sent["opts_parsed_net_tls_certificateKeyFilePassword"], "<redacted>");
  EXPECT_EQ(sent["version"], "6.0.11");
  // The sender remembers the masked text, not the secret.
  EXPECT_EQ(cache.Get("opts_cmdline_1").first, "--sslPEMKeyPassword=<redacted>");

  // Closing the ticks ends the collector and stopping the ticker ends the sender. Both threads
  // refer to locals of this test, so they have to be joined before it returns.
  ticks_.Close();
  collector.Join();
  ticker->Stop();
  sender.Join();
  // TearDown closes ticks_ as well, so the closed channel is replaced by a fresh one; the
  // collector that used the old one has already been joined.
  ticks_ = Chan<runtime::Time>(0);
}

}  // namespace
}  // namespace qx::variables
