// The database half of the start-up against the MongoDB test server and the recording cloud
// peer: the connection check, the privileges lines, the server version, the host description,
// the role wiring with its hooks, and the whole attempt with root credentials.
#include <gtest/gtest.h>

#include "agents/dbconnectors/mongo-connector/srv.h"
#include "agents/features/features.h"
#include "agents/metricagent/connect/connect.h"
#include "agents/qx-docpulse/db/dbstartup.h"
#include "agents/qx-docpulse/options/options.h"
#include "api-client/apiclient.h"
#include "core/runtime/task.h"
#include "peers/api_peer_test.h"
#include "peers/dns_peer.h"
#include "peers/mongo_peer.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qx::docpulse {
namespace {

using nlohmann::json;

// A distinctive value, so that searching logs and requests for it cannot match by chance.
constexpr const char* kRootPass = "Root-canary-7731";

// Each test gets fresh settings with a standalone 6.0 server, host 42 and its own cluster cache,
// then changes only what it is about. The MongoDB peer is shared by the suite, while the cloud
// peer records every request for the checks.
class DatabaseStartup : public testsupport::MongoPeerTest<testpeers::ApiPeerTest> {
 protected:
  static void SetUpTestSuite() {
    testpeers::MongoPeerOptions o;
    o.users = {std::string("root:") + kRootPass};
    StartMongoPeer(o);
  }
  void SetUp() override {
    ConnectToPeer();
    // The MongoDB peer outlives a single test, so its state and the agent's process-wide state are
    // put back before each one.
    ResetMongo("standalone-6.0");
    metricagent::ForgetMonitoringUserForTesting();
    metricagent::ResetCallsForTesting();
    s_.api = apiclient::NewClient("tok");
    s_.host_id = 42;
    // Off by default; the tests that need credentials from the cloud, or retries, turn it on.
    s_.fetch_config = false;
    s_.binding = "127.0.0.1:27017";
    s_.clock = &runtime::RealClock();
    s_.uptime = [] { return 1; };  // just started
    s_.clusters = &clusters_;
    s_.explain_feature = features::Register("Explain Query Samples", "x", runtime::RealClock());
    s_.query_feature = features::Register("Query Metrics", "x", runtime::RealClock());
    s_.db_feature = features::Register("DB Connection", "x", runtime::RealClock());
  }
  static std::shared_ptr<mongoconnector::MongoDBConnector> ConnectAs(
      const std::string& user = "root", const std::string& pass = kRootPass) {
    return ConnectToMongo({.user = user, .pass = pass});
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& r : peer_->Requests()) {
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    }
    return out;
  }
  // Returns the body of the first matching request, or an empty string when there was none, which
  // lets a test assert that nothing was sent.
  std::string BodyOf(const std::string& method, const std::string& path) {
    for (const auto& r : peer_->Requests()) {
      if (r["method"] == method && r["path"] == path) return r["body"].get<std::string>();
    }
    return "";
  }

  DatabaseSettings s_;
  ClusterNameIDCache clusters_;
};

// Covers the steps on a logged-in connection, on one without a login, and with a failing
// serverStatus.
TEST_F(DatabaseStartup, CheckPrivilegesAndVersion) {
  testsupport::CapturedLog log;
  auto conn = ConnectAs();
  EXPECT_TRUE(verifyConnection(*conn).ok());
  // This line comes from verifyConnection, which logs the privileges in the long form with type
  // and field names; logPrivileges below prints the same user and role in the short form.
  EXPECT_TRUE(
      log.Has("[INFO] privileges: privileges.AuthInfoData{AuthUsers: []*privileges.AuthUsersData{"
              "&privileges.AuthUsersData{User: \"root\", Db: \"admin\"}}, AuthUserRoles: "
              "[]*privileges.AuthUserRolesData{&privileges.AuthUserRolesData{Role: \"root\", Db: "
              "\"admin\"}}}"));
  logPrivileges(*conn);
  EXPECT_TRUE(log.Has("[INFO] privileges: {1 {[{root admin}] [{root admin}]}} err: <nil>"))
      << log.Text();
  EXPECT_EQ(getMongoVersion(*conn).String(), "6.0.11");

  // Without a login the options cannot be read: the connection is not usable.
  auto anon = ConnectAs("", "");
  auto st = verifyConnection(*anon);
  ASSERT_FALSE(st.ok());
  // The server's message passes through ReadOptions and verifyConnection unchanged.
  EXPECT_EQ(st.error().message(), "(Unauthorized) command getCmdLineOpts requires authentication");

  // One injected error makes the next serverStatus fail, so the version text is empty, the result
  // is 0.0.0 and the warning shows empty brackets.
  mongo_->Fault(R"({"command": "serverStatus", "kind": "error", "times": 1})");
  EXPECT_EQ(getMongoVersion(*conn).String(), "0.0.0");
  bool warned = false;
  // Only the start of the line is compared, because the parser's own message follows it.
  for (const auto& l : log.Lines())
    warned = warned || l.rfind("[WARN] can't parse MongoDB version []: ", 0) == 0;
  EXPECT_TRUE(warned) << log.Text();
}

TEST_F(DatabaseStartup, HostDescription) {
  auto conn = ConnectAs();
  // One description for each way through the filter: the marker that may stand anywhere, the bare
  // prefix, and a text with neither.
  struct Case {
    std::string description;
    bool replaced;
  } cases[] = {
      {"Discovered: 10.0.0.5", true},
      {"MongoDB on ", true},
      {"my own words", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // Starting from a clean peer makes the request at index 0 this case's host lookup, which the
    // last check of the loop relies on.
    peer_->Reset();
    peer_->SetRules(json{{"GET /v2/hosts",
                          {{"body_json",
                            {{"data", json::array({{{"id", 42},
                                                    {"name", "cloud-name"},
                                                    {"description", c.description}}})}}}}}}
                        .dump());
    testsupport::CapturedLog log;
    updateHostDescription(ClusterRole::kMongod, *conn, s_);
    const std::string body = BodyOf("PUT", "/v2/hosts/42");
    if (c.replaced) {
      // The host in the text is the one the server reports; "cloud-name" would appear only if the
      // server gave none.
      EXPECT_EQ(json::parse(body),
                (json{{"Description",
                       "MongoDB version 6.0.11 on ecb6adf34046 listening on 127.0.0.1:27017"}}));
      EXPECT_TRUE(log.Has("[INFO] updated host's description with MongoDB version information"));
    } else {
      EXPECT_EQ(body, "");
    }
    EXPECT_EQ(peer_->Requests()[0]["query"], "id=42");
  }
  peer_->Reset();
  s_.dry_run = true;
  updateHostDescription(ClusterRole::kMongod, *conn, s_);
  // A dry run returns before the lookup, so not even the GET is made.
  EXPECT_TRUE(peer_->Requests().empty());
}

// Runs WireRole directly, without the connect loop, against four kinds of server.
TEST_F(DatabaseStartup, RoleWiringAndHooks) {
  // The hooks must match exactly and in order, whereas the lines only have to appear somewhere in
  // the log. An empty role_config means that no role may be sent to the cloud, as when replica-set
  // tracking is off.
  struct Case {
    std::string world, offhost;
    bool replset, cluster;
    std::vector<std::string> hooks;
    std::vector<std::string> lines;
    std::string role_config;
  } cases[] = {
      {"standalone-6.0",
       "false",
       true,
       true,
       {"variables", "status_poll", "processlist", "sizes", "replset_tracker", "server_info"},
       {"[INFO] Mongo Role  mongod", "[INFO] MongoDB version 6.0.11"},
       "mongod"},
      {"configsvr-4.2",
       "false",
       true,
       true,
       {"variables", "role_trackers", "status_poll", "processlist", "sizes", "replset_tracker",
        "server_info"},
       {"[INFO] Mongo Role  config-server"},
       "config-server"},
      {"mongos-4.4",
       "profiler",
       true,
       false,
       {"variables", "role_trackers", "status_poll", "processlist", "sizes"},
       {"[INFO] Mongo Role  mongos", "[INFO] Cannot track replica set status for role MongoS",
        "[WARN] MongoDB role is [3], [1] required for off-host query metrics"},
       "mongos"},
      {"standalone-4.4",
       "profiler",
       false,
       true,
       {"variables", "status_poll", "processlist", "sizes", "query_poller"},
       {"[INFO] Tracking replica set status is disabled"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.world);
    // The server changes its kind before ConnectAs below, so the role query sees the new one.
    mongo_->SetWorld(c.world);
    peer_->Reset();
    // Gives the cluster registration an id to work with in the cases that enable clusters.
    peer_->SetRules(R"({"PUT /v2/hosts/42/cluster": {"body_json": {"cluster": 100}}})");
    testsupport::CapturedLog log;
    std::vector<std::string> called;
    // Builds a hook that appends its own name to the list, which turns the order of the calls into
    // something comparable. The name is captured by value and the list by reference, so the list
    // must outlive the hooks.
    auto note = [&](const char* name) {
      return [&called, name](const RoleWiring&) { called.push_back(name); };
    };
    DatabaseHooks h;
    h.variables = note("variables");
    h.role_trackers = note("role_trackers");
    h.status_poll = note("status_poll");
    h.processlist = note("processlist");
    h.sizes = note("sizes");
    h.replset_tracker = note("replset_tracker");
    h.server_info = note("server_info");
    h.query_poller = note("query_poller");
    s_.offhost = c.offhost;
    s_.enable_replset = c.replset;
    s_.enable_cluster = c.cluster;
    // Registered for each case, so the state inspected at the end belongs to the feature this
    // WireRole call was given.
    s_.query_feature = features::Register("Query Metrics", "x", runtime::RealClock());
    RoleWiring w = WireRole(ConnectAs(), h, s_);
    EXPECT_EQ(called, c.hooks);
    for (const auto& l : c.lines) EXPECT_TRUE(log.Has(l)) << l << "\n" << log.Text();
    const std::string config = BodyOf("PUT", "/v2/hosts/42/config");
    // An empty string is not valid JSON, so it is compared without parsing.
    EXPECT_EQ(config.empty() ? "" : json::parse(config)["role"].get<std::string>(), c.role_config);
    if (!c.cluster) {
      // Disabling clusters must clear the registration by sending an empty name.
      EXPECT_EQ(json::parse(BodyOf("PUT", "/v2/hosts/42/cluster")), (json{{"name", ""}}));
    }
    // The mongos case runs in a polling mode, which needs role 1, so the feature has to end up
    // unsupported.
    if (w.role == ClusterRole::kMongos) {
      EXPECT_EQ(features::Inspect(*s_.query_feature).State, features::ServiceState::kUnsupported);
    }
    EXPECT_EQ(w.repl_status_changes.Cap(), 1u);
  }
}

TEST_F(DatabaseStartup, ExplainCheck) {
  testsupport::CapturedLog log;
  // Only the serverStatus reply is replaced. The wire version comes from the role query and stays
  // at 17, so the refusal rests on the version alone and the message reads "17 < 3".
  mongo_->Script(
      R"({"command": "serverStatus", "reply": {"ok": 1, "version": "2.6.12", "host": "old"}})");
  // The optional tells a hook that was never called from one that was told false.
  std::optional<bool> told;
  DatabaseHooks h;
  h.explain = [&](bool supported) { told = supported; };
  s_.enable_replset = false;
  (void)WireRole(ConnectAs(), h, s_);
  const std::string text =
      "explain() not supported: MongoDB version 2.6.12 < 3.0.0 or wire protocol version 17 < 3";
  EXPECT_TRUE(log.Has("[INFO] " + text)) << log.Text();
  ASSERT_TRUE(told);
  EXPECT_FALSE(*told);
  auto d = features::Inspect(*s_.explain_feature);
  EXPECT_EQ(d.State, features::ServiceState::kUnsupported);
  // The feature carries the same text as the log line.
  EXPECT_EQ(d.StateExtra, text);
  EXPECT_FALSE(log.Has("[WARN] Enable Explains"));

  // Explains forced on: no check, the version line and the go-ahead.
  log.Clear();
  // The server still reports 2.6.12; without the automatic check the hook is told true all the
  // same.
  s_.explain_auto = false;
  // Cleared so that the last check cannot pass on the answer of the first run.
  told.reset();
  (void)WireRole(ConnectAs(), h, s_);
  EXPECT_TRUE(log.Has("[INFO] MongoDB version 2.6.12"));
  EXPECT_TRUE(log.Has("[WARN] Enable Explains"));
  EXPECT_TRUE(told && *told);
}

// Root credentials in the credentials file: a monitoring user is made, stored in the cloud and
// used; every line of the log is checked for the three secrets at the most verbose level.
TEST_F(DatabaseStartup, RootCredentialsEndToEnd) {
  testsupport::TempDir dir;
  testsupport::CapturedLog log(log::SOURCE);
  // The outer key is a host pattern that has to match the binding set below; the port is known
  // only at run time.
  s_.credentials_file = dir.Write("creds.json", json{{"127.0.0.1:*",
                                                      {{"user", "root"},
                                                       {"pass", kRootPass},
                                                       {"root", "true"},
                                                       {"host", "127.0.0.1"},
                                                       {"port", std::to_string(mongo_->port())},
                                                       {"timeoutFast", "true"}}}}
                                                    .dump());
  s_.binding = "127.0.0.1:" + std::to_string(mongo_->port());
  s_.fetch_config = true;
  // With a 404 for the credentials, the file is the only source left, and the new monitoring user
  // must be stored by a PUT.
  peer_->SetRules(R"({"GET /v2/hosts/42/credentials": {"status": 404},
                      "PUT /v2/hosts/42/cluster": {"body_json": {"cluster": 100}}})");
  // Nothing is sent over these channels; closing them is the signal.
  runtime::Chan<runtime::Unit> cancel(0), exited(0);
  auto w = StartDatabase(cancel, exited, DatabaseHooks{}, s_);
  ASSERT_TRUE(w) << log.Text();
  EXPECT_TRUE(exited.Closed());
  EXPECT_EQ(w->role, ClusterRole::kMongod);
  // The connector published for the rest of the agent is the very one the wiring returned.
  EXPECT_EQ(mongoconnector::GetConnector(), w->conn);

  // The new credentials went to the cloud once, and the agent logged in with them.
  std::string stored;
  for (const auto& r : peer_->Requests()) {
    if (r["method"] == "PUT" && r["path"] == "/v2/hosts/42/credentials") {
      EXPECT_EQ(r["query"], "type=mongo");
      // A second PUT would find the text already filled and fail here, which proves that the
      // credentials are stored once.
      ASSERT_TRUE(stored.empty());
      stored = r["body"].get<std::string>();
    }
  }
  ASSERT_FALSE(stored.empty());
  // The password is generated during the run, so the test learns it from the request that stored
  // it.
  const std::string generated = json::parse(stored)["pass"].get<std::string>();
  EXPECT_EQ(json::parse(stored)["user"], "pellucor");
  EXPECT_EQ(generated.size(), 16u);
  // The last connection check ran as the monitoring user and no longer as root.
  EXPECT_EQ(mongo_->CommandsNamed("getCmdLineOpts").back()["user"], "pellucor");
  bool connected = false;
  for (const auto& r : peer_->Requests()) {
    // Every assert sent must be about the connection, but just one of them has to report success.
    if (r["path"] != "/v2/asserts/asserts") continue;
    auto a = json::parse(r["body"].get<std::string>())[0];
    EXPECT_EQ(a["condition"], "agent.db.connection");
    connected = connected || a["message"] == "Connected to the database successfully.";
  }
  EXPECT_TRUE(connected);
  EXPECT_TRUE(log.Text().find("authenticated with creds pellucor:****@127.0.0.1:") !=
              std::string::npos)
      << log.Text();
  // No secret in any line, and none in any request but the credentials PUT.
  for (const std::string& secret : {std::string(kRootPass), generated}) {
    EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret;
    for (const auto& r : peer_->Requests()) {
      // This one request has to carry the generated password, so it is left out of the search.
      if (r["path"] == "/v2/hosts/42/credentials" && r["method"] == "PUT") continue;
      EXPECT_EQ(r["body"].get<std::string>().find(secret), std::string::npos) << r["path"];
      EXPECT_EQ(r["query"].get<std::string>().find(secret), std::string::npos) << r["path"];
    }
  }
}

// Cloud credentials after a failed request and after a 404, and the flat file form, each
// against the server.
TEST_F(DatabaseStartup, CredentialSources) {
  testsupport::CapturedLog log;
  // Time moves only when the test advances it, so the retry waits take no real time and their
  // length can be checked.
  runtime::ManualClock clock;
  s_.clock = &clock;
  s_.fetch_config = true;
  s_.binding = "";
  peer_->SetRules(R"({"GET /v2/hosts/42/credentials": {"status": 500}})");
  runtime::Chan<runtime::Unit> cancel(0), exited(0);
  std::optional<RoleWiring> w;
  // StartDatabase blocks while it waits, so it runs on its own thread and leaves the test free to
  // move the clock.
  runtime::Thread t("db", [&] { w = StartDatabase(cancel, exited, DatabaseHooks{}, s_); });
  // the second request waits 5 s
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the wait before the second request"));
  // The answer changes while the attempt is parked in its wait, so the second request is the first
  // to see credentials.
  peer_->SetRules(json{{"GET /v2/hosts/42/credentials",
                        {{"body_json",
                          {{"host", "127.0.0.1"},
                           {"port", std::to_string(mongo_->port())},
                           {"user", "root"},
                           {"pass", kRootPass}}}}}}
                      .dump());
  clock.Advance(std::chrono::seconds(5));
  // Joining before reading w is what makes the result visible here without a lock.
  t.Join();
  ASSERT_TRUE(w) << log.Text();
  EXPECT_EQ(mongo_->CommandsNamed("getCmdLineOpts").back()["user"], "root");

  // 404 from the cloud and a flat credentials file.
  testsupport::TempDir dir;
  // No retry is expected in this half, so the real clock will do.
  s_.clock = &runtime::RealClock();
  s_.credentials_file = dir.Write("flat.json", json{{"host", "127.0.0.1"},
                                                    {"port", std::to_string(mongo_->port())},
                                                    {"user", "root"},
                                                    {"pass", kRootPass}}
                                                   .dump());
  peer_->SetRules(R"({"GET /v2/hosts/42/credentials": {"status": 404}})");
  metricagent::ResetCallsForTesting();
  log.Clear();
  // The first attempt has closed its exited channel, so the second one gets a new pair.
  runtime::Chan<runtime::Unit> cancel2(0), exited2(0);
  ASSERT_TRUE(StartDatabase(cancel2, exited2, DatabaseHooks{}, s_));
  // The line names the keys found in the file, not their values, and shows that the cloud was
  // asked and had nothing.
  EXPECT_TRUE(
      log.Has("[INFO] credentials sources: [file] 1 credentials, [file] using catch-all "
              "(host,pass,port,user), [api] no creds"))
      << log.Text();
  EXPECT_EQ(log.Text().find(kRootPass), std::string::npos);
}

// srv-fallback-dns names the server asked when the host's resolver fails on the SRV name of
// the credentials file: the records come from there, over UDP, and the agent connects.
TEST_F(DatabaseStartup, SrvNameThroughTheFallbackServerOfTheOption) {
  testpeers::DnsPeer dns;
  // The record leads from the SRV name to the test server's real port under a made-up host name.
  dns.SetRecords(json::array({{{"name", "_mongodb._tcp.c.example.com"},
                               {"type", "SRV"},
                               {"port", mongo_->port()},
                               {"target", "h1.c.example.com"}}})
                     .dump());
  // The option goes through real parsing, and only the name server is then taken from the result;
  // the other settings remain those of the fixture.
  config::Config registry;
  registry.Name = kName;
  registry.SetEnviron({});
  registry.Init();
  RegisterOptions(registry);
  ASSERT_TRUE(registry.Parse({"--srv-fallback-dns=" + dns.server()}).ok());
  s_.srv_fallback_dns = DatabaseSettings::FromOptions().srv_fallback_dns;
  // Only the option may name the server: nothing is asked unless the start-up passes it on.
  mongoconnector::SetFallbackNameServer("");
  // These settings are process-wide and would leak into later tests. A destructor restores them
  // even when a fatal assertion leaves the test early.
  struct Restore {
    ~Restore() {
      MutableOpts() = Options{};
      mongoconnector::SetSystemResolverForTesting({});
      mongoconnector::SetFallbackNameServer(mongoconnector::kDefaultFallbackNameServer);
      mongoconnector::testing::SetHostAliases({});
    }
  } restore;
  // The system resolver is made to fail each time, so an answer can only come from the fallback
  // server.
  mongoconnector::SetSystemResolverForTesting(
      [](const std::string& host,
         runtime::Duration) -> mongoconnector::DriverResult<mongoconnector::SRVAnswer> {
        return mongoconnector::DriverError(mongoconnector::ErrorKind::kDnsLookup,
                                           "lookup _mongodb._tcp." + host + ": server misbehaving");
      });
  // The SRV target does not exist in real DNS, so it is mapped to the loopback address.
  mongoconnector::testing::SetHostAliases({{"h1.c.example.com", "127.0.0.1"}});
  testsupport::TempDir dir;
  s_.credentials_file = dir.Write("srv.json", json{{"host", "c.example.com"},
                                                   {"protocolType", "srv"},
                                                   {"user", "root"},
                                                   {"pass", kRootPass},
                                                   {"timeoutFast", "true"}}
                                                  .dump());
  s_.binding = "";
  testsupport::CapturedLog log;
  runtime::Chan<runtime::Unit> cancel(0), exited(0);
  ASSERT_TRUE(StartDatabase(cancel, exited, DatabaseHooks{}, s_)) << log.Text();
  auto q = dns.Queries();
  // One query means that the fallback was asked once and answered; the check is fatal because the
  // first entry is read next.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["name"], "_mongodb._tcp.c.example.com");
  EXPECT_EQ(q[0]["transport"], "udp");
  // The count at the end is the number of SRV records to choose from.
  EXPECT_TRUE(log.Has("[INFO] SRVProtocol c.example.com selected h1.c.example.com:" +
                      std::to_string(mongo_->port()) + " (from 1)"))
      << log.Text();
  EXPECT_EQ(mongo_->CommandsNamed("getCmdLineOpts").back()["user"], "root");
}

// The server refuses the new connection's check twice (an error, then a reply the checked
// stream refuses): each is a failed attempt, tried again on the attempt's schedule, and the
// role is wired once the server answers soundly.
TEST_F(DatabaseStartup, FailedCheckIsRetriedUntilTheServerAnswersSoundly) {
  testsupport::CapturedLog log;
  runtime::ManualClock clock;
  s_.clock = &clock;
  s_.fetch_config = true;
  s_.binding = "";
  // An earlier test may have published a connector; without clearing it, the null checks below
  // would say nothing about failed attempts.
  mongoconnector::SetConnector(nullptr);
  peer_->SetRules(json{{"GET /v2/hosts/42/credentials",
                        {{"body_json",
                          {{"host", "127.0.0.1"},
                           {"port", std::to_string(mongo_->port())},
                           {"user", "root"},
                           {"pass", kRootPass},
                           {"timeoutFast", "true"}}}}}}
                      .dump());
  // The fault applies once, so only the first check is refused.
  mongo_->Fault(R"({"command": "getCmdLineOpts", "kind": "error", "times": 1,
                    "error": {"code": 13, "codeName": "Unauthorized", "errmsg": "not now"}})");
  runtime::Chan<runtime::Unit> cancel(0), exited(0);
  std::optional<RoleWiring> w;
  runtime::Thread t("db", [&] { w = StartDatabase(cancel, exited, DatabaseHooks{}, s_); });
  // Once the wait is pending, the first check has run and failed, so its traces can be examined
  // without a race.
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the wait after the first failed check"));
  EXPECT_TRUE(log.Has("[WARN] Connection err: (Unauthorized) not now")) << log.Text();
  // The attempt is still going on: the channel stays open, and the refused connector has not been
  // published.
  EXPECT_FALSE(exited.Closed());
  EXPECT_EQ(mongoconnector::GetConnector(), nullptr);
  // Set while the attempt is waiting, so it hits the second check. This reply is damaged where the
  // first was a proper error, and both must lead to a retry.
  mongo_->Fault(R"({"command": "getCmdLineOpts", "kind": "corrupt", "how": "section-kind",
                    "times": 1})");
  // The waits grow: 5 seconds after the first failure, 10 after the second.
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the wait after the second failed check"));
  // One command for each attempt so far, so the check is not repeated within an attempt.
  EXPECT_EQ(mongo_->CommandsNamed("getCmdLineOpts").size(), 2u);
  EXPECT_EQ(mongoconnector::GetConnector(), nullptr);
  clock.Advance(std::chrono::seconds(10));
  t.Join();
  ASSERT_TRUE(w) << log.Text();
  EXPECT_TRUE(exited.Closed());
  EXPECT_EQ(w->role, ClusterRole::kMongod);
  EXPECT_EQ(mongoconnector::GetConnector(), w->conn);
  size_t failed = 0;
  // The comparison adds 1 for each matching line, so the total has to be exactly the two refusals.
  for (const auto& l : log.Lines()) failed += l.rfind("[WARN] Connection err: ", 0) == 0;
  EXPECT_EQ(failed, 2u) << log.Text();
}

TEST_F(DatabaseStartup, CancelledAttemptLeavesNoDatabase) {
  s_.fetch_config = true;
  // With the cloud failing each time, the attempt has no credentials and could go on retrying, so
  // only the cancellation ends it.
  peer_->SetRules(R"({"GET /v2/hosts/42/credentials": {"status": 500}})");
  runtime::Chan<runtime::Unit> cancel(0), exited(0);
  std::optional<RoleWiring> w;
  runtime::Thread t("db", [&] { w = StartDatabase(cancel, exited, DatabaseHooks{}, s_); });
  // The close may come before the attempt begins or during its wait; the outcome must be the same.
  cancel.Close();
  t.Join();
  EXPECT_FALSE(w);
  // The channel is closed even though there is no database, so a shutdown waiting on it can go on.
  EXPECT_TRUE(exited.Closed());
}

}  // namespace
}  // namespace qx::docpulse
