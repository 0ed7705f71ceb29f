// The driver side of the bootstrap against the MongoDB and DNS test servers: candidates and
// their failure lines, pruning, hostile hosts, the SRV path through the fallback resolver, and
// the monitoring user.
#include <gtest/gtest.h>

#include "agents/dbconnectors/mongo-connector/bootstrap.h"
#include "agents/dbconnectors/mongo-connector/srv.h"
#include "agents/metricagent/password/password.h"
#include "core/runtime/task.h"
#include "peers/dns_peer.h"
#include "peers/mongo_peer.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qx::mongoconnector {
namespace {

using testpeers::DnsPeer;
using testpeers::MongoPeer;
using testpeers::MongoPeerOptions;

// The tests search whole log texts for this value, so it must not occur in a log line for any
// other reason.
constexpr const char* kRootPass = "root-Secret1";

// rfind with position 0 can match only at the start of the line, which makes it a prefix test. It
// serves lines whose tail, such as a driver error, is not fixed.
bool HasLineStarting(const testsupport::CapturedLog& log, std::string_view prefix) {
  for (const auto& l : log.Lines()) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Each comparison adds 0 or 1. Counting instead of looking for one line lets a test show that a
// failure was logged once and not repeated.
int CountLinesStarting(const testsupport::CapturedLog& log, std::string_view prefix) {
  int n = 0;
  for (const auto& l : log.Lines()) n += l.rfind(prefix, 0) == 0;
  return n;
}

// One server is started per suite and shared by its tests, with "root" as its only configured
// user; each test begins with ResetMongo. A fault or user left behind by one test would otherwise
// be met by the next.
class DriverPeer : public testsupport::MongoPeerTest<> {
 protected:
  static void SetUpTestSuite() {
    MongoPeerOptions o;
    o.users = {std::string("root:") + kRootPass};
    StartMongoPeer(o);
  }
  void SetUp() override { ResetMongo(); }
  static std::string Port() { return std::to_string(mongo_->port()); }
  // Carries neither "db" nor "source", so a test that needs one adds it. "timeoutFast" sets the 1
  // s time-out, which keeps the failing cases short.
  static CredMap Root(std::string pass = kRootPass) {
    return {{"host", "127.0.0.1"},
            {"port", Port()},
            {"user", "root"},
            {"pass", std::move(pass)},
            {"timeoutFast", "true"}};
  }

  Driver driver_{runtime::RealClock()};
};

TEST_F(DriverPeer, FirstCandidateConnects) {
  testsupport::CapturedLog log(log::DEBUG);
  auto r = driver_.TryConnecting(Root(), "", {});
  ASSERT_TRUE(r.ok());
  // TryConnecting hands out the base class; the cast checks that the object is this driver's own
  // Database, which callers need to reach the client.
  auto db = std::dynamic_pointer_cast<Database>(r->db);
  ASSERT_TRUE(db);
  // Root() names no database, so both the opened name and the returned map show the "admin" that
  // getDB filled in.
  EXPECT_EQ(db->name(), "admin");
  EXPECT_EQ(common::Get(r->creds, "db"), "admin");
  EXPECT_TRUE(log.Has("[INFO] authenticated with creds root:****@127.0.0.1:" + Port() +
                      "/admin (original db was <empty>)"))
      << log.Text();
  EXPECT_TRUE(HasLineStarting(
      log,
      "[DEBUG] trying credentials: map[string]string{\"host\":\"127.0.0.1\", \"pass\":\"****\""));
  // At DEBUG the whole candidate map is logged as well, so this covers the map line and the
  // success line together.
  EXPECT_EQ(log.Text().find(kRootPass), std::string::npos);
}

// The note on the "db" that getDB filled in is for a candidate made from the credentials, not
// for the credentials map itself (a file's first candidate), whose "db" becomes the caller's.
TEST_F(DriverPeer, OriginalDbNoteOnlyForACandidateOtherThanTheCredentials) {
  // With source "file" and no "db", the candidate equals the credentials, so its own filled-in
  // "admin" is passed as the original and no note appears. With another source, or none, the
  // original stays empty and the note is written. Where "admin" was given, both names agree in
  // either case.
  struct Case {
    const char* source;
    std::string db;
    std::string note;
  } cases[] = {
      {"file", "", ""},
      {"file", "admin", ""},
      {"environment", "", " (original db was <empty>)"},
      {"", "", " (original db was <empty>)"},
      {"", "admin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + "/" + c.db);
    testsupport::CapturedLog log;
    CredMap creds = Root();
    if (*c.source) creds["source"] = c.source;
    if (!c.db.empty()) creds["db"] = c.db;
    auto r = driver_.TryConnecting(creds, "", {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(common::Get(r->creds, "db"), "admin");
    EXPECT_TRUE(log.Has("[INFO] authenticated with creds root:****@127.0.0.1:" + Port() + "/admin" +
                        c.note))
        << log.Text();
  }
}

// Candidate 0 is root with the wrong password and variation 1 is root with an empty one; both fail
// to authenticate. Variation 2 has neither user nor password and gets through on the ping alone.
// Pruning after a failed login must therefore leave candidates with other users in place.
TEST_F(DriverPeer, VariationsAfterFailedLogins) {
  testsupport::CapturedLog log;
  auto r = driver_.TryConnecting(Root("wrong-Pass9"), "", {});
  // The server answers ping without a login, so the candidate without a user connects.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(common::Get(r->creds, "user"), "");
  const std::string hp = "127.0.0.1:" + Port();
  EXPECT_TRUE(HasLineStarting(log, "[WARN] connection failed for root:****@" + hp +
                                       "/ with mongoconnector.AuthenticationError: "))
      << log.Text();
  EXPECT_TRUE(HasLineStarting(log, "[WARN] (variation 1) failed for root:***@" + hp +
                                       "/ with mongoconnector.AuthenticationError: "));
  EXPECT_TRUE(log.Has("[INFO] (variation 2) authenticated with creds :***@" + hp +
                      "/admin (original db was <empty>)"))
      << log.Text();
  // The list holds six candidates, so the first failure announces 5 variations even though the
  // third candidate already ends the search.
  bool suffix = false;
  for (const auto& l : log.Lines()) {
    suffix =
        suffix || l.find("; will try up to 5 variations to find usable connection parameters") !=
                      std::string::npos;
  }
  EXPECT_TRUE(suffix);
  EXPECT_EQ(log.Text().find("wrong-Pass9"), std::string::npos);
}

// All candidates share one host and port here, so the first refused connection must empty the rest
// of the list.
TEST_F(DriverPeer, NoReachableServersEndsTheCandidatesOfThatHostAndPort) {
  testsupport::CapturedLog log;
  mongo_->Fault(R"({"kind": "refuse"})");
  auto r = driver_.TryConnecting(Root(), "", {});
  // Cleared before the first assertion, because a failing ASSERT leaves the test at once and the
  // server is shared.
  mongo_->ClearFaults();
  ASSERT_FALSE(r.ok());
  const std::string& m = r.error().message();
  // 20 is the length of the expected text, so only the end of the message is compared; what comes
  // before it may vary. A message shorter than that would make substr throw.
  EXPECT_EQ(m.substr(m.size() - 20), "no reachable servers");
  EXPECT_EQ(CountLinesStarting(log, "[WARN] connection failed for "), 1);
  EXPECT_EQ(CountLinesStarting(log, "[WARN] (variation"), 0) << log.Text();
}

// Pasted into a connection string, this host would end the host part and add an option of its own.
// It has to be refused as a host, and the first candidate's error must come back with the text
// quoted whole.
TEST_F(DriverPeer, AHostThatWouldChangeTheConnectionFailsOnlyItsCandidates) {
  testsupport::CapturedLog log;
  CredMap c = Root();
  c["host"] = "h/?authMechanism=PLAIN&x=";
  auto r = driver_.TryConnecting(c, "", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid host \"h/?authMechanism=PLAIN&x=\"");
  EXPECT_TRUE(HasLineStarting(
      log, "[WARN] connection failed for root:****@h/?authMechanism=PLAIN&x=:" + Port() +
               "/ with mongoconnector.Error: invalid host "));
  // The peer did run no command, so neither the first candidate nor a variation got through to it.
  EXPECT_TRUE(mongo_->Commands(true).empty());
  c["host"] = "127.0.0.1";
  // The digits in front are a valid port, so this also shows that the whole text must parse, not
  // just its beginning.
  c["port"] = "27017/?tls=false";
  EXPECT_EQ(driver_.TryConnecting(c, "", {}).error().message(),
            "invalid port \"27017/?tls=false\"");
}

TEST_F(DriverPeer, MonitoringUserIsCreatedThenReset) {
  testsupport::CapturedLog log(log::SOURCE);
  CredMap admin = Root();
  // A database other than "admin", to show that the user is made on "admin" whatever the
  // administrator's map names.
  admin["db"] = "shop";
  auto made = driver_.SetupUser(admin, "");
  ASSERT_TRUE(made.ok()) << made.error().message();
  const CredMap& m = *made;
  // User, password, host and port; the administrator's "shop" must not be handed on as the agent's
  // database.
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("user"), "pellucor");
  EXPECT_EQ(m.at("host"), "127.0.0.1");
  EXPECT_EQ(m.at("port"), Port());
  ASSERT_EQ(m.at("pass").size(), 16u);
  for (char ch : m.at("pass")) EXPECT_NE(password::kAlphabet.find(ch), std::string_view::npos);
  // Made on "admin", with the two roles, where the agent logs in.
  auto created = mongo_->CommandsNamed("createUser");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["db"], "admin");
  bool found = false;
  for (const auto& u : mongo_->Users()) {
    if (u["user"] != "pellucor") continue;
    found = true;
    EXPECT_EQ(u["db"], "admin");
    std::set<std::string> roles;
    for (const auto& r : u["roles"]) roles.insert(r["role"].get<std::string>());
    // Compared as sets, since the order in which the server lists roles does not matter.
    EXPECT_EQ(roles, (std::set<std::string>{"clusterMonitor", "readAnyDatabase"}));
  }
  EXPECT_TRUE(found);
  CredMap login = m;
  login["timeoutFast"] = "true";
  ASSERT_TRUE(getDB(login, runtime::RealClock()).ok());
  // A ping also succeeds without a login, so the user the server recorded for it is what proves
  // that the new credentials were used.
  EXPECT_EQ(mongo_->CommandsNamed("ping").back()["user"], "pellucor");

  // Again: the user exists, so it gets a new password, and only that one works.
  auto again = driver_.SetupUser(admin, "");
  ASSERT_TRUE(again.ok()) << again.error().message();
  // The second run must not hand back the first password: the two maps are used below to tell the
  // new login from the old.
  EXPECT_NE(again->at("pass"), m.at("pass"));
  EXPECT_EQ(mongo_->CommandsNamed("updateUser").size(), 1u);
  CredMap fresh = *again, stale = m;
  fresh["timeoutFast"] = stale["timeoutFast"] = "true";
  EXPECT_TRUE(getDB(fresh, runtime::RealClock()).ok());
  EXPECT_FALSE(getDB(stale, runtime::RealClock()).ok());
  // At SOURCE level, text starting with "pid[" stands between the level and the message, so the
  // two ends of the line are looked for separately.
  EXPECT_NE(log.Text().find("[INFO] pid["), std::string::npos);
  EXPECT_NE(log.Text().find("] received admin credentials, setting up a monitoring user.\n"),
            std::string::npos);
  // Covers the administrator's password and both generated ones, across the create run, the update
  // run and the logins in between.
  for (const auto& secret : {std::string(kRootPass), m.at("pass"), again->at("pass")}) {
    EXPECT_EQ(log.Text().find(secret), std::string::npos) << "secret in the log";
  }
}

TEST_F(DriverPeer, MonitoringUserFailures) {
  auto r = driver_.SetupUser(Root("wrong-Pass9"), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("error connecting to DB as admin in SetupUser: ", 0), 0u)
      << r.error().message();
  // Only createUser fails, so connecting and the ping still succeed and the error comes from the
  // creation step. Its text lacks "already exists", so no updateUser follows and the server's
  // message is passed on behind the prefix.
  mongo_->Fault(R"({"command": "createUser", "kind": "error",
                   "error": {"code": 13, "codeName": "Unauthorized", "errmsg": "not authorized on admin"}})");
  r = driver_.SetupUser(Root(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "error creating user in SetupUser: (Unauthorized) not authorized on admin");
}

// Starts a server of its own, because this one insists on TLS and a client certificate, unlike the
// one DriverPeer shares.
TEST(DriverTls, CredentialKeysChooseTheFiles) {
  testsupport::TempDir dir("driver-tls");
  MongoPeerOptions o;
  o.tls = true;
  o.require_client_cert = true;
  o.tls_dir = dir.path();
  MongoPeer peer(o);
  Driver driver(runtime::RealClock());
  testsupport::CapturedLog log;
  CredMap c{{"host", "127.0.0.1"},
            {"port", std::to_string(peer.port())},
            {"sslEnabled", "true"},
            {"sslCA", peer.tls_file("ca.pem")},
            {"sslKey", peer.tls_file("client.pem")},
            {"timeoutFast", "true"}};
  auto ok = driver.TryConnecting(c, "", {});
  ASSERT_TRUE(ok.ok()) << log.Text();
  bool client_cert = false;
  for (const auto& conn : peer.Connections())
    client_cert = client_cert || !conn["client_cert"].is_null();
  EXPECT_TRUE(client_cert);

  // Swapped files: warned, tried without a client certificate, which this server refuses.
  c["sslKey"] = peer.tls_file("ca.pem");
  EXPECT_FALSE(driver.TryConnecting(c, "", {}).ok());
  EXPECT_TRUE(log.Has("[WARN] Possible reason: swapping tlsCertificateKeyFile and tlsCAFile"));
  // A CA file that cannot be read fails every candidate; no fall-back to the system's CAs.
  c["sslKey"] = peer.tls_file("client.pem");
  c["sslCA"] = dir.Path("missing.pem");
  // PrepareTLS fails before a client exists, so the error names the file and not a connection
  // problem.
  auto missing = driver.TryConnecting(c, "", {});
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("cannot read tlsCAFile", 0), 0u)
      << missing.error().message();
  // Without TLS the server cannot be talked to.
  c.erase("sslEnabled");
  // Without "sslEnabled" getDB does not look at "sslCA" and "sslKey", although both are still in
  // the map.
  EXPECT_FALSE(driver.TryConnecting(c, "", {}).ok());
}

// Adds a DNS peer to the MongoDB one, so a test runs from the SRV name through the fallback server
// to a real login. The resolver, name server and host aliases are set through free functions and
// outlive the fixture object, so TearDown has to put them back.
class DriverSrv : public DriverPeer {
 protected:
  void SetUp() override {
    DriverPeer::SetUp();
    dns_.Clear();
    dns_.Reset();
    SetFallbackNameServer(dns_.server());
    // The host's resolver fails; the fallback server is the loopback peer.
    SetSystemResolverForTesting(
        [](const std::string& host, runtime::Duration) -> DriverResult<SRVAnswer> {
          return DriverError(ErrorKind::kDnsLookup,
                             "lookup _mongodb._tcp." + host + ": server misbehaving");
        });
    // Gives the one acceptable target an address, that of the local MongoDB peer; without it a
    // chosen record could not be connected to.
    testing::SetHostAliases({{"h1.c.example.com", "127.0.0.1"}});
  }
  void TearDown() override {
    SetSystemResolverForTesting({});
    SetFallbackNameServer(kDefaultFallbackNameServer);
    testing::SetHostAliases({});
  }
  // The port is text pasted unquoted into the JSON, so it must be a number; "0" and Port() both
  // fit.
  static std::string Srv(const std::string& target, const std::string& port, int priority = 0) {
    return R"({"name": "_mongodb._tcp.c.example.com", "type": "SRV", "priority": )" +
           std::to_string(priority) + R"(, "weight": 0, "port": )" + port + R"(, "target": ")" +
           target + "\"}";
  }
  // The port is removed because it has to come from the chosen record; user, password and time-out
  // setting stay and are copied into the candidates.
  static CredMap SrvCreds() {
    CredMap c = Root();
    c["host"] = "c.example.com";
    c.erase("port");
    c["protocolType"] = "srv";
    return c;
  }
  DnsPeer dns_;
};

TEST_F(DriverSrv, RecordsFromTheFallbackServer) {
  testsupport::CapturedLog log(log::DEBUG);
  // The usable record comes last: the first target trims to nothing, the second lies outside
  // example.com, the third has port 0, and only the fourth passes every check. "from 4" in the log
  // counts the skipped ones too.
  dns_.SetRecords("[" + Srv(".", "27017", 0) + "," + Srv("evil.other.com", Port(), 1) + "," +
                  Srv("h1.c.example.com", "0", 2) + "," + Srv("h1.c.example.com", Port(), 3) + "]");
  auto r = driver_.TryConnecting(SrvCreds(), "", {});
  ASSERT_TRUE(r.ok()) << log.Text();
  EXPECT_EQ(common::Get(r->creds, "host"), "h1.c.example.com");
  EXPECT_EQ(common::Get(r->creds, "port"), Port());
  EXPECT_EQ(common::Get(r->creds, "db"), "admin");
  EXPECT_TRUE(
      log.Has("[INFO] SRVProtocol c.example.com selected h1.c.example.com:" + Port() + " (from 4)"))
      << log.Text();
  // The candidates are copies of the credentials, so the filled-in "db" gets its note.
  EXPECT_TRUE(log.Has("[INFO] authenticated with creds root:****@h1.c.example.com:" + Port() +
                      "/admin (original db was <empty>)"))
      << log.Text();
  EXPECT_TRUE(
      log.Has("[WARN] SRVProtocol c.example.com: skipping target \"evil.other.com\" "
              "outside the domain of the name"));
  EXPECT_TRUE(
      log.Has("[DEBUG] SRVProtocol for \"c.example.com\" returned 4 records with cname "
              "\"_mongodb._tcp.c.example.com.\""));
  // The raw record keeps its final dot in this line, while the selected host above is logged and
  // returned without it.
  EXPECT_TRUE(log.Has("[DEBUG] h1.c.example.com.:" + Port() + "  priority:3  weight:0"));
  EXPECT_TRUE(
      HasLineStarting(log, "[DEBUG] LookupSRV DefaultResolver: cname=\"\" srvs=[]SRV(nil) err="));
  EXPECT_TRUE(HasLineStarting(
      log, "[DEBUG] LookupSRV CustomResolver: cname=\"_mongodb._tcp.c.example.com.\""));
  auto q = dns_.Queries();
  // One query is enough for all four records, and it asks for the service name built from the
  // host, not for the host itself.
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0]["name"], "_mongodb._tcp.c.example.com");
  EXPECT_EQ(q[0]["type"], "SRV");
  EXPECT_EQ(q[0]["transport"], "udp");
}

// Three ways to end without a candidate: records that are all refused, no SRV record for the name,
// and no host to look up. Each has its own message, and the first must not lead to any contact
// with the MongoDB server.
TEST_F(DriverSrv, NoUsableRecord) {
  testsupport::CapturedLog log;
  dns_.SetRecords("[" + Srv("evil.other.com", Port()) + "]");
  auto r = driver_.TryConnecting(SrvCreds(), "", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "SRVProtocol c.example.com has no valid SRV records (total 1)");
  EXPECT_TRUE(mongo_->Commands(true).empty());

  dns_.SetRecords(R"([{"name": "c.example.com", "type": "TXT", "text": "x"}])");
  r = driver_.TryConnecting(SrvCreds(), "", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lookup _mongodb._tcp.c.example.com: no such host");
  EXPECT_TRUE(HasLineStarting(log, "[WARN] LookupSRV(\"c.example.com\") failed: "));

  CredMap empty = SrvCreds();
  empty["host"] = "";
  // Refused before the lookup, so no query is made for a service name without a domain.
  EXPECT_EQ(driver_.TryConnecting(empty, "", {}).error().message(), "SRVProtocol with empty host");
}

// Replaces the failing resolver from SetUp with one that answers; the DNS peer must then see no
// query at all.
TEST_F(DriverSrv, TheFallbackIsAskedOnlyWhenTheSystemFails) {
  SetSystemResolverForTesting([](const std::string&, runtime::Duration) -> DriverResult<SRVAnswer> {
    return SRVAnswer{"_mongodb._tcp.c.example.com.", {{"h1.c.example.com.", 1, 0, 0}}};
  });
  auto r = lookupSRV("c.example.com");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->records.size(), 1u);
  EXPECT_TRUE(dns_.Queries().empty());
}

TEST_F(DriverSrv, NoFallbackServerAsksNobodyElse) {
  testsupport::CapturedLog log(log::DEBUG);
  dns_.SetRecords("[" + Srv("h1.c.example.com", Port()) + "]");
  SetFallbackNameServer("");
  auto r = lookupSRV("c.example.com");
  ASSERT_FALSE(r.ok());
  // This is the error of the resolver set in SetUp, passed on unchanged.
  EXPECT_EQ(r.error().message(), "lookup _mongodb._tcp.c.example.com: server misbehaving");
  EXPECT_TRUE(dns_.Queries().empty());
  EXPECT_TRUE(HasLineStarting(log, "[DEBUG] LookupSRV DefaultResolver: "));
  // Without this line in the log, the second lookup was not even started, which says more than a
  // missing query would.
  EXPECT_FALSE(HasLineStarting(log, "[DEBUG] LookupSRV CustomResolver: ")) << log.Text();
}

TEST_F(DriverSrv, FallbackFailures) {
  dns_.SetRecords(R"([{"name": "_mongodb._tcp.c.example.com", "fail": "silence"}])");
  // The silent server never answers, so the 800 ms given here end the lookup and keep the test
  // short.
  auto r = lookupSRV("c.example.com", std::chrono::milliseconds(800));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lookup _mongodb._tcp.c.example.com: i/o timeout");
  dns_.SetRecords(R"([{"name": "_mongodb._tcp.c.example.com", "fail": "servfail"}])");
  EXPECT_FALSE(lookupSRV("c.example.com").ok());
  // A server setting that does not parse never lets the lookup go elsewhere.
  dns_.Reset();
  auto bad = LookupSRVVia("127.0.0.1:notaport", "c.example.com", std::chrono::seconds(1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(
      bad.error().message().rfind("lookup _mongodb._tcp.c.example.com: invalid DNS server", 0), 0u)
      << bad.error().message();
}

TEST_F(DriverSrv, ShutdownEndsAnUnansweredLookup) {
  dns_.SetRecords(R"([{"name": "_mongodb._tcp.c.example.com", "fail": "silence"}])");
  runtime::Chan<runtime::Unit> cancel(0);
  // Closed once the query is out, as shutdown would while the server stays silent.
  bool asked = false;
  runtime::Thread closer("closer", [&] {
    // Waiting for the query makes the cancellation arrive while the lookup is pending, not before
    // it starts. If the wait runs out, the channel is closed all the same, so the main thread is
    // released and the assertion on asked reports it.
    asked = testsupport::WaitUntil([&] { return !dns_.Queries().empty(); });
    cancel.Close();
  });
  auto r = driver_.TryConnecting(SrvCreds(), "", cancel);
  // Joined before asked is read: the other thread writes it, and the join orders the two accesses.
  closer.Join();
  ASSERT_TRUE(asked) << "no SRV query reached the DNS server within 60 s";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lookup _mongodb._tcp.c.example.com: operation was canceled");
  // Cancelled, it asks no other server either.
  EXPECT_EQ(dns_.Queries().size(), 1u);
}

// With three labels the parent is what follows the first, so "c.example.com" admits names below
// "example.com"; a shorter host such as "example.com" or "localhost" is its own parent. The target
// needs at least one label more than the parent, and the match falls on a dot, so
// "h1.badexample.com" fails although its text ends in "example.com". Case and a final dot make no
// difference.
TEST(SrvNames, TargetsUnderTheParentDomain) {
  struct Case {
    std::string host, target;
    bool ok;
  } cases[] = {
      {"c.example.com", "h1.c.example.com", true},
      {"c.example.com", "h1.example.com", true},
      {"c.example.com", "h1.example.com.", true},
      {"c.example.com", "H1.Example.COM", true},
      {"c.example.com", "example.com", false},
      {"c.example.com", "evil.com", false},
      {"c.example.com", "h1.badexample.com", false},
      {"c.example.com", "h1.example.com.evil.org", false},
      {"example.com", "h1.example.com", true},
      {"example.com", "h1.other.com", false},
      {"example.com", "example.com", false},
      {"localhost", "db.localhost", true},
      {"localhost", "localhost", false},
      {"c.example.com", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UnderParentDomain(c.host, c.target), c.ok) << c.host << " " << c.target;
}

}  // namespace
}  // namespace qx::mongoconnector
