/*
 * Runs ConnectToDB, which gathers credentials from a file, the cloud API and a base map and tries
 * them until a database connection holds, against a scripted HTTP peer, a fake driver and a clock
 * moved by hand. The fixture starts it on a task of its own; a test waits until that task is
 * parked on the clock, checks requests, asserts and logs, then advances the time or closes the
 * cancel channel, and joins. The death tests call it directly in a child process, because with
 * fetch_config off a failed connection ends the process with status 2.
 */
#include "agents/metricagent/connect/connect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "agents/checkin/checkin.h"
#include "agents/features/features.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"
#include "peers/api_peer_test.h"
#include "support/captured_log.h"
#include "support/fifo.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qx::metricagent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Adds nothing to Database: the tests need only a non-null handle, and something to pass to the
// verify callback.
class FakeDatabase : public Database {};

// Matches the head of a line only, for messages whose tail the tests leave open.
bool HasLineStarting(const testsupport::CapturedLog& log, std::string_view prefix) {
  for (const auto& l : log.Lines()) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// A driver that connects when the credentials carry the expected password.
class FakeConnector : public Connector {
 public:
  std::string HostType() override { return "mongo"; }
  // Records the call before deciding on failure, so Setups() counts failed calls too. The password
  // carries that count: the first call gives "gen-1", a second would give "gen-2", which lets a
  // test tell a reused user from a newly made one.
  runtime::Result<CredMap> SetupUser(const CredMap& admin, const std::string&) override {
    runtime::MutexLock l(mu_);
    setups_.push_back(admin);
    if (!setup_error_.empty()) return runtime::Error(setup_error_);
    return CredMap{{"user", "pellucor"},
                   {"pass", "gen-" + std::to_string(setups_.size())},
                   {"host", common::Get(admin, "host")},
                   {"port", common::Get(admin, "port")}};
  }
  // When CancelOnTry was called, the channel is closed first and the attempt still runs to its
  // result, so the caller gets a failure with shutdown already signalled. Success depends on the
  // password alone; a map without "pass" compares as empty text, which SetGood("") makes use of.
  TryResult TryConnecting(const CredMap& creds, const std::string&,
                          const runtime::Chan<runtime::Unit>& cancel) override {
    if (cancel_on_try_) cancel.Close();
    runtime::MutexLock l(mu_);
    tried_.push_back(creds);
    // As the driver: no candidate at all without an address or a binding.
    if (creds.empty()) return runtime::Error("EOF", kNothingToTry);
    if (common::Get(creds, "pass") == good_pass_) {
      return Connected{std::make_shared<FakeDatabase>(), creds};
    }
    return runtime::Error("boom");
  }

  void SetGood(std::string pass) {
    runtime::MutexLock l(mu_);
    good_pass_ = std::move(pass);
  }
  void SetSetupError(std::string e) {
    runtime::MutexLock l(mu_);
    setup_error_ = std::move(e);
  }
  // Returns a copy made under the lock, so a test can look at the attempts while the bootstrap
  // task is still running.
  std::vector<CredMap> Tried() {
    runtime::MutexLock l(mu_);
    return tried_;
  }
  std::vector<CredMap> Setups() {
    runtime::MutexLock l(mu_);
    return setups_;
  }
  // Each attempt is cut short by shutdown (the signal closed while it runs).
  void CancelOnTry() { cancel_on_try_ = true; }

 private:
  // Atomic rather than guarded by mu_, because TryConnecting reads it before it takes the lock.
  std::atomic<bool> cancel_on_try_{false};
  runtime::Mutex mu_;
  std::string good_pass_ QX_GUARDED_BY(mu_) = "good";
  std::string setup_error_ QX_GUARDED_BY(mu_);
  std::vector<CredMap> tried_ QX_GUARDED_BY(mu_);
  std::vector<CredMap> setups_ QX_GUARDED_BY(mu_);
};

// Owns what the bootstrap task refers to: opts_ points at clock_, and the task writes result_.
// That makes result_ readable only after Finish has joined the task.
class Bootstrap : public testpeers::ApiPeerTest {
 protected:
  void SetUp() override {
    ConnectToPeer();
    // The state these two calls reset is not held by the fixture, so a new fixture alone would not
    // clear it between tests.
    ForgetMonitoringUserForTesting();
    ResetCallsForTesting();
    api_ = apiclient::NewClient("tok");
    opts_.api = api_;
    opts_.host_id = 42;
    opts_.clock = &clock_;
    opts_.uptime = [] { return 10; };
    // Switched off here, yet checkin::Lookup still reports the state, and some tests read it.
    opts_.send_checkin = false;
    opts_.db_feature = features::Register("DB Connection", "DB Connection", runtime::RealClock());
  }

  // Runs the bootstrap on its own task.
  void Start(std::optional<CredMap> base = std::nullopt) {
    // base is captured by value because the argument is gone once Start returns; everything else
    // is a member reached through this. A test that starts a second run calls Finish first, since
    // both runs write result_.
    task_ = runtime::Thread("bootstrap",
                            [this, base] { result_ = ConnectToDB(conn_, base, cancel_, opts_); });
  }
  ConnectResult Finish() {
    task_.Join();
    return result_;
  }
  // Requests to the cloud other than the asserts, as "METHOD path?query".
  std::vector<std::string> CloudCalls() {
    // Each request the peer lists goes in, assert posts among them. Tests that compare the count
    // therefore do so while no assert has been posted.
    std::vector<std::string> out;
    for (const auto& r : peer_->Requests()) {
      std::string s = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
      if (!r["query"].get<std::string>().empty()) s += "?" + r["query"].get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  std::vector<json> Asserts() {
    // The body of a post is a JSON array, so one request may carry several asserts. They are
    // flattened in the peer's order, which lets back() stand for the latest one.
    std::vector<json> out;
    for (const auto& r : peer_->Requests()) {
      if (r["path"] == "/v2/asserts/asserts") {
        auto list = json::parse(r["body"].get<std::string>());
        for (auto& a : list) out.push_back(a);
      }
    }
    return out;
  }
  static std::string CredsRule(const std::string& body, int status = 200) {
    // The key leaves out the query: the request carries ?type=mongo, and the peer matches the rule
    // all the same.
    return json{{"GET /v2/hosts/42/credentials",
                 {{"status", status},
                  {"headers", {{"X-Qx-Meta-Credential-Type", "mongo"}}},
                  {"body", body}}}}
        .dump();
  }

  runtime::ManualClock clock_;
  std::shared_ptr<apiclient::Client> api_;
  FakeConnector conn_;
  runtime::Chan<runtime::Unit> cancel_{0};
  ConnectOptions opts_;
  runtime::Thread task_;
  ConnectResult result_;
};

// With fetch_config off the credentials endpoint is not asked, yet the outcome is still posted, so
// the assert is the only request. A flat file fits any server, which is why no binding is set.
TEST_F(Bootstrap, FlatFileWithoutTheCloud) {
  testsupport::TempDir dir;
  testsupport::CapturedLog log(log::DEBUG);
  opts_.fetch_config = false;
  opts_.credentials_file = dir.Write("c.json", R"({"user": "u", "pass": "good"})");
  Start();
  auto r = Finish();
  ASSERT_TRUE(r.db);
  auto tried = conn_.Tried();
  ASSERT_EQ(tried.size(), 1u);
  // "source" is not in the file; the bootstrap adds it to say where the map came from.
  EXPECT_EQ(tried[0], (CredMap{{"user", "u"}, {"pass", "good"}, {"source", "file"}}));
  EXPECT_TRUE(log.Has(
      "[INFO] credentials sources: [file] 1 credentials, [file] using catch-all (pass,user)"));
  EXPECT_TRUE(log.Has(
      R"([DEBUG] base credentials: map[string]string{"pass":"****", "source":"file", "user":"u"})"));
  // The capture runs at DEBUG so that the line printing the base map is included. Searching the
  // whole text, not just that line, also catches the password in any other message.
  EXPECT_EQ(log.Text().find("good"), std::string::npos);
  EXPECT_EQ(CloudCalls(), std::vector<std::string>{"POST /v2/asserts/asserts"});
  auto a = Asserts();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["condition"], "agent.db.connection");
  EXPECT_EQ(a[0]["message"], "Connected to the database successfully.");
  // Severity is "warn" even for a passed assert; the outcome is in "passed".
  EXPECT_EQ(a[0]["severity"], "warn");
  EXPECT_EQ(a[0]["passed"], true);
  EXPECT_EQ(a[0]["host"], 42);
  EXPECT_EQ(features::Inspect(*opts_.db_feature).State, features::ServiceState::kOk);
  EXPECT_EQ(checkin::Lookup("connectToDB"), checkin::kExitedOK);
}

// The clock and the uptime are the caller's to give: a bootstrap given no clock or no uptime
// is a wiring mistake, refused before it tries anything.
TEST_F(Bootstrap, AMissingClockOrUptimeIsRefused) {
  const std::string panics[] = {"metricagent::ConnectOptions: no clock given",
                                "metricagent::ConnectOptions: no uptime given"};
  for (const auto& panic : panics) {
    ConnectOptions o = opts_;
    o.fetch_config = false;
    // The panic text picks which member is cleared. Neither text contains the other's word, so
    // each round leaves one member set and exercises a single check.
    if (panic.find("clock") != std::string::npos) o.clock = nullptr;
    if (panic.find("uptime") != std::string::npos) o.uptime = nullptr;
    // Called directly rather than through Start, so that the panic unwinds into this catch instead
    // of ending on another task.
    try {
      (void)ConnectToDB(conn_, CredMap{{"user", "u"}, {"pass", "good"}}, cancel_, o);
      ADD_FAILURE() << "taken without: " << panic;
    } catch (const runtime::PanicError& e) {
      EXPECT_EQ(e.what(), panic);
    }
  }
  EXPECT_TRUE(conn_.Tried().empty());
}

// The channel closes while the attempt runs, and the attempt then fails with "boom". Shutdown has
// to win over the fatal exit: the run returns without a connection after one try. If the exit came
// first, the test process itself would end.
TEST_F(Bootstrap, ShutdownDuringAFailingAttemptEndsWithoutExiting) {
  testsupport::TempDir dir;
  testsupport::CapturedLog log;
  opts_.fetch_config = false;  // a failed attempt would end the process
  opts_.credentials_file = dir.Write("c.json", R"({"user": "u", "pass": "bad"})");
  conn_.CancelOnTry();
  Start();
  auto r = Finish();
  EXPECT_FALSE(r.db);
  EXPECT_EQ(conn_.Tried().size(), 1u);
  EXPECT_FALSE(log.Has("cannot connect to db")) << log.Text();
}

// A file that cannot be used is a warning naming it, and no password it may hold is shown.
TEST_F(Bootstrap, AnUnusableCredentialsFileIsAWarningNamingIt) {
  testsupport::TempDir dir;
  testsupport::Fifo fifo(dir.Path("fifo.json"));
  // The string is never closed. The text is 37 characters long, so the parser meets its end at
  // column 38, the position the warning gives.
  const std::string broken = dir.Write("broken.json", R"({"user": "u", "pass": "hunter2-canary)");
  // The first key splits well and the second has no ":", so the error counts it as entry 2 and
  // leaves its text out.
  const std::string keyed = dir.Write(
      "keyed.json", R"({"h:1": {"user": "u"}, "hunter2-canary": {"user": "v", "pass": "p"}})");
  const std::pair<std::string, std::string> cases[] = {
      {fifo.path(), "read " + fifo.path() + ": not a regular file"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
      {broken,
       "invalid json (parse error at line 1, column 38: syntax error while parsing value - "
       "invalid string: missing closing quote)"},
      {keyed, "invalid host:port at entry 2 (expected ':')"},
  };
  opts_.fetch_config = false;
  for (const auto& [path, reason] : cases) {
    ResetCallsForTesting();
    // A new capture for each round, so that a line left by the previous file cannot satisfy this
    // one's checks.
    testsupport::CapturedLog log;
    opts_.credentials_file = path;
    Start(CredMap{{"user", "b"}, {"pass", "good"}, {"host", "h"}, {"port", "1"}});
    ASSERT_TRUE(Finish().db) << path;
    EXPECT_TRUE(log.Has("[WARN] cannot use the credentials file " + path + ": " + reason))
        << log.Text();
    EXPECT_TRUE(log.Has("[INFO] credentials sources: [file] " + reason)) << log.Text();
    EXPECT_EQ(log.Text().find("hunter2"), std::string::npos) << log.Text();
  }
}

TEST_F(Bootstrap, BindingPicksTheKeyedEntry) {
  testsupport::TempDir dir;
  testsupport::CapturedLog log;
  opts_.fetch_config = false;
  opts_.binding = "bad, 10.0.0.9:1,127.0.0.1:27017";
  opts_.credentials_file = dir.Write(
      "c.json",
      R"({"127.0.0.1:27017": {"user": "b", "pass": "good"}, "10.0.0.1:*": {"user": "c"}})");
  Start();
  ASSERT_TRUE(Finish().db);
  EXPECT_EQ(common::Get(conn_.Tried()[0], "user"), "b");
  EXPECT_TRUE(
      log.Has("[INFO] credentials sources: [file] 2 credentials, invalid binding \"bad\", "
              "[file] binding 127.0.0.1:27017 matches (pass,user)"))
      << log.Text();
}

TEST_F(Bootstrap, CloudCredentialsAfter500And404) {
  testsupport::CapturedLog log;
  peer_->SetRules(CredsRule("oops", 500));
  Start(CredMap{{"host", "base"}});
  // the first request failed; the second waits 5 s
  EXPECT_TRUE(testsupport::PendingWithin(clock_, 1, "the wait before the second request"));
  EXPECT_EQ(CloudCalls(), std::vector<std::string>{"GET /v2/hosts/42/credentials?type=mongo"});
  // The rule changes while the task is parked, so the new answer can only reach the second
  // request.
  peer_->SetRules(
      CredsRule(R"({"host": "db1", "port": "27017", "user": "m", "pass": "good", "db": "x"})"));
  // Four of the five seconds leave the timer pending; the fifth fires it.
  clock_.Advance(4s);
  EXPECT_EQ(clock_.Pending(), 1u);
  clock_.Advance(1s);
  auto r = Finish();
  ASSERT_TRUE(r.db);
  // The peer's answer had five keys. "source" and "source_db" are added on the way, the latter
  // with the value of "db".
  EXPECT_EQ(*r.creds, (CredMap{{"host", "db1"},
                               {"port", "27017"},
                               {"user", "m"},
                               {"pass", "good"},
                               {"db", "x"},
                               {"source", "mongo"},
                               {"source_db", "x"}}));
  EXPECT_TRUE(HasLineStarting(log, "[WARN] ConnectToDB: HTTP 500 can't get credentials: "))
      << log.Text();
  EXPECT_TRUE(log.Has("[INFO] credentials sources: [api] mongo (db,host,pass,port,user)"));

  // 404 without file credentials: the base map is tried.
  peer_->SetRules(CredsRule("", 404));
  // The base map has no "pass", so the accepted password is made empty to let the fake driver
  // connect with it.
  conn_.SetGood("");
  ForgetMonitoringUserForTesting();
  Start(CredMap{{"host", "base"}});
  ASSERT_TRUE(Finish().db);
  EXPECT_EQ(conn_.Tried().back(), (CredMap{{"host", "base"}}));
}

// The waits are those of RetryDelay: 5, 10 and 30 s, then 61 s again and again. Each round stops
// the clock one second short to show that no request goes out early, then lets the last second
// release the next one.
TEST_F(Bootstrap, RetriesFollowTheScheduleAndStopOnCancel) {
  peer_->SetRules(CredsRule("", 500));
  Start();
  const runtime::Duration waits[] = {5s, 10s, 30s, 61s, 61s};
  // Starts at 1 because the first request goes out before there is any wait.
  size_t requests = 1;
  for (auto w : waits) {
    if (!testsupport::PendingWithin(clock_, 1,
                                    "the wait before request " + std::to_string(requests + 1))) {
      break;
    }
    EXPECT_EQ(CloudCalls().size(), requests);
    clock_.Advance(w - 1s);
    EXPECT_EQ(CloudCalls().size(), requests) << "early after " << requests;
    clock_.Advance(1s);
    ++requests;
  }
  EXPECT_TRUE(testsupport::PendingWithin(clock_, 1, "the wait after the last request"));
  EXPECT_EQ(CloudCalls().size(), requests);
  cancel_.Close();
  auto r = Finish();
  // Failing requests never lead to an attempt in this run, and closing the channel ends the wait
  // with neither a connection nor credentials.
  EXPECT_FALSE(r.db);
  EXPECT_FALSE(r.creds);
  EXPECT_TRUE(conn_.Tried().empty());
}

// Whether missing credentials raise an assert depends on the uptime: at 10 the pass posts none, at
// 301 it posts a critical one. Credentials that were found and refused are reported on the first
// pass, even at 10.
TEST_F(Bootstrap, FailedConnectionsPostAssertsByTheRules) {
  testsupport::TempDir dir;
  // No credentials anywhere, early in the run: no assert; later: "Did not find any".
  peer_->SetRules(CredsRule("{}"));
  // Atomic because the bootstrap task reads it through the lambda while the test changes it.
  std::atomic<int32_t> uptime{10};
  opts_.uptime = [&] { return uptime.load(); };
  Start();
  EXPECT_TRUE(testsupport::PendingWithin(clock_, 1, "the wait before the second pass"));
  EXPECT_TRUE(Asserts().empty());
  uptime = 301;
  clock_.Advance(5s);
  // The advance has fired the first timer, so a pending one now means that the second pass is
  // finished and its assert is in.
  EXPECT_TRUE(testsupport::PendingWithin(clock_, 1, "the wait after the second pass"));
  auto a = Asserts();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["message"], "Did not find any credentials for connecting to the database.");
  EXPECT_EQ(a[0]["severity"], "crit");
  EXPECT_EQ(a[0]["passed"], false);
  // A failed pass marks the feature as needing setup, but the check-in stays unfinished, since the
  // bootstrap is still trying.
  EXPECT_EQ(features::Inspect(*opts_.db_feature).State, features::ServiceState::kSetupRequired);
  EXPECT_EQ(features::Inspect(*opts_.db_feature).StateExtra,
            "Can't connect to DB; check credentials");
  EXPECT_EQ(checkin::Lookup("connectToDB"), checkin::kUnfinished);
  cancel_.Close();
  Finish();

  // Found credentials: an assert at once, naming their source and the error.
  peer_->Reset();
  uptime = 10;
  opts_.credentials_file = dir.Write("c.json", R"({"user": "u", "pass": "wrong"})");
  // A closed channel stays closed; without a new one the second run would be cancelled from the
  // start.
  cancel_ = runtime::Chan<runtime::Unit>(0);
  Start();
  EXPECT_TRUE(testsupport::PendingWithin(clock_, 1, "the wait after the failed connection"));
  a = Asserts();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["message"], "Could not connect to database using provided file credentials: boom");
  cancel_.Close();
  Finish();
}

// There are four passes, the first at once and one after each of the 5, 10 and 30 s waits. All get
// the same answer, so the driver is tried four times while the sources line appears once.
TEST_F(Bootstrap, SourcesAreLoggedOnceWhileTheyStayTheSame) {
  testsupport::CapturedLog log;
  peer_->SetRules(CredsRule(R"({"host": "h", "port": "1", "user": "m", "pass": "wrong"})"));
  Start();
  for (auto wait : {5s, 10s, 30s}) {
    if (!testsupport::PendingWithin(clock_, 1, "the wait between passes")) break;
    clock_.Advance(wait);
  }
  EXPECT_TRUE(testsupport::PendingWithin(clock_, 1, "the wait after the fourth pass"));
  cancel_.Close();
  EXPECT_FALSE(Finish().db);
  EXPECT_EQ(conn_.Tried().size(), 4u);
  int lines = 0;
  // The comparison adds 1 for a line that begins with the prefix and 0 for any other.
  for (const auto& l : log.Lines()) lines += l.rfind("[INFO] credentials sources:", 0) == 0;
  EXPECT_EQ(lines, 1);
  EXPECT_TRUE(log.Has("[INFO] credentials sources: [api] mongo (host,pass,port,user)"));
}

// Root credentials from the cloud are used to make a monitoring user, which is stored with a PUT
// before it is used to connect. The second pass has to store the remembered "gen-1" user; making
// another would give "gen-2", which the driver refuses here.
TEST_F(Bootstrap, RootCredentialsMakeAMonitoringUserOnce) {
  testsupport::CapturedLog log(log::DEBUG);
  json rules = json::parse(CredsRule(
      R"({"host": "h", "port": "1", "user": "root", "pass": "root-secret", "root": "true"})"));
  // Only storing fails. The GET still answers, so SetupUser has already run when the first wait
  // begins.
  rules["PUT /v2/hosts/42/credentials"] = {{"status", 500}};
  peer_->SetRules(rules.dump());
  conn_.SetGood("gen-1");
  Start();
  // storing failed; the next pass waits
  EXPECT_TRUE(testsupport::PendingWithin(clock_, 1, "the wait after the failed store"));
  EXPECT_EQ(conn_.Setups().size(), 1u);
  // Storing comes before connecting, so a pass whose store fails makes no attempt.
  EXPECT_TRUE(conn_.Tried().empty());
  // These rules no longer hold the failing PUT, and the store now succeeds.
  peer_->SetRules(CredsRule(R"({"host": "h", "port": "1", "user": "root", "pass": "root-secret",
                                "root": "true"})"));
  clock_.Advance(5s);
  auto r = Finish();
  ASSERT_TRUE(r.db);
  // The same user was stored again, not made again.
  EXPECT_EQ(conn_.Setups().size(), 1u);
  EXPECT_EQ(common::Get(*r.creds, "user"), "pellucor");
  std::vector<std::string> puts;
  for (const auto& req : peer_->Requests()) {
    if (req["method"] == "PUT") {
      EXPECT_EQ(req["query"], "type=mongo");
      // The stored body is just what SetupUser returned; neither the root password nor the "root"
      // flag goes along.
      EXPECT_EQ(json::parse(req["body"].get<std::string>()),
                (json{{"user", "pellucor"}, {"pass", "gen-1"}, {"host", "h"}, {"port", "1"}}));
      puts.push_back(req["path"]);
    }
  }
  EXPECT_EQ(puts,
            (std::vector<std::string>{"/v2/hosts/42/credentials", "/v2/hosts/42/credentials"}));
  EXPECT_TRUE(HasLineStarting(
      log, "[WARN] error setting monitoring user credentials in the API (http status 500): "))
      << log.Text();
  for (const char* secret : {"root-secret", "gen-1"}) {
    EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret;
  }
}

// The two runs differ in where the root credentials come from. Without a source they go to
// SetupUser, whose error becomes the assert and the warning. With the source "environment" they
// connect directly.
TEST_F(Bootstrap, FailedUserSetupPostsAnAssertAndEnvironmentRootIsUsedAsIs) {
  testsupport::CapturedLog log;
  conn_.SetSetupError("error creating user in SetupUser: denied");
  opts_.fetch_config = false;
  Start(CredMap{{"user", "root"}, {"pass", "x"}, {"root", "true"}});
  // without the cloud the next pass still waits
  EXPECT_TRUE(testsupport::PendingWithin(clock_, 1, "the wait before the next pass"));
  auto a = Asserts();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["message"],
            "Could not setup monitoring-user using provided root credentials: "
            "error creating user in SetupUser: denied");
  EXPECT_EQ(a[0]["severity"], "warn");
  EXPECT_TRUE(log.Has("[WARN] error creating user in SetupUser: denied"));
  cancel_.Close();
  EXPECT_FALSE(Finish().db);

  conn_.SetGood("x");
  cancel_ = runtime::Chan<runtime::Unit>(0);
  Start(CredMap{{"user", "root"}, {"pass", "x"}, {"root", "true"}, {"source", "environment"}});
  ASSERT_TRUE(Finish().db);
  // Still the one call from the first run. The setup error is still set as well, so a second
  // SetupUser would have failed.
  EXPECT_EQ(conn_.Setups().size(), 1u);
}

// A connection that fails its check is a failed connection: the pass fails (assert, check-in
// and feature as for any failed connection) and the next pass comes on the schedule; the
// monitoring user that logged in is kept.
TEST_F(Bootstrap, ConnectionFailingItsCheckIsRetriedOnTheSchedule) {
  testsupport::TempDir dir;
  // The 404 leaves the file as the source, and its root entry leads to the user "gen-1". The
  // driver accepts that user on each pass, so it is the check that makes the first two passes
  // fail.
  peer_->SetRules(CredsRule("", 404));
  opts_.credentials_file = dir.Write("c.json", R"({"user": "admin", "pass": "a", "root": "true"})");
  conn_.SetGood("gen-1");
  std::atomic<int> checks{0};
  opts_.verify = [&](Database&) -> runtime::Status {
    // fetch_add returns the count before this call: 0 and 1 are refused, 2 passes, so the third
    // connection is the one kept.
    if (checks.fetch_add(1) < 2) return runtime::Error("reply refused");
    return {};
  };
  Start();
  EXPECT_TRUE(testsupport::PendingWithin(clock_, 1, "the wait after the failed check"));
  EXPECT_EQ(checks.load(), 1);
  auto a = Asserts();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["message"],
            "Could not connect to database using provided file credentials: reply refused");
  clock_.Advance(5s);
  EXPECT_TRUE(testsupport::PendingWithin(clock_, 1, "the wait after the second failed check"));
  EXPECT_EQ(checks.load(), 2);
  EXPECT_EQ(checkin::Lookup("connectToDB"), checkin::kUnfinished);
  EXPECT_EQ(features::Inspect(*opts_.db_feature).State, features::ServiceState::kSetupRequired);
  // The second wait is 10 s. After nine of them there is no third check, and the tenth brings it.
  clock_.Advance(9s);
  EXPECT_EQ(checks.load(), 2) << "early";
  clock_.Advance(1s);
  auto r = Finish();
  ASSERT_TRUE(r.db);
  EXPECT_EQ(checks.load(), 3);
  EXPECT_EQ(conn_.Setups().size(), 1u);
  EXPECT_EQ(features::Inspect(*opts_.db_feature).State, features::ServiceState::kOk);
  EXPECT_EQ(Asserts().back()["message"], "Connected to the database successfully.");
}

// The driver accepts "good", so the failure comes from verify alone, and it takes the same fatal
// exit as a refused login.
TEST(BootstrapDeathTest, WithoutTheCloudAFailedCheckEndsTheProcessWith2) {
  // In this style the child runs the test binary anew instead of going on from a plain fork, so it
  // does not depend on threads the parent may have running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, and the test fails if ConnectToDB returns instead of exiting.
  // The pattern is a regular expression over the child's standard error, hence the escapes. The
  // password shows as stars, and the second pair of braces is empty because no binding is set.
  EXPECT_EXIT(
      {
        FakeConnector conn;
        ConnectOptions o;
        o.clock = &runtime::RealClock();
        o.uptime = [] { return 10; };
        o.fetch_config = false;
        o.send_checkin = false;
        o.verify = [](Database&) -> runtime::Status { return runtime::Error("reply refused"); };
        runtime::Chan<runtime::Unit> cancel(0);
        (void)ConnectToDB(conn,
                          CredMap{{"user", "u"}, {"pass", "good"}, {"host", "h"}, {"port", "1"}},
                          cancel, o);
      },
      ::testing::ExitedWithCode(2),
      "\\[FATAL\\] pid\\[[0-9]+\\] cannot connect to db @ \\{u:\\*\\*\\*\\*@h:1/\\} \\+ "
      "\\{\\} : reply refused");
}

// Here the driver refuses the password with "boom". The binding is set, so it fills the second
// pair of braces.
TEST(BootstrapDeathTest, WithoutTheCloudAFailureEndsTheProcessWith2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeConnector conn;
        ConnectOptions o;
        o.clock = &runtime::RealClock();
        o.uptime = [] { return 10; };
        o.fetch_config = false;
        o.binding = "127.0.0.1:27017";
        o.send_checkin = false;
        runtime::Chan<runtime::Unit> cancel(0);
        (void)ConnectToDB(conn,
                          CredMap{{"user", "u"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "1"}},
                          cancel, o);
      },
      ::testing::ExitedWithCode(2),
      "\\[FATAL\\] pid\\[[0-9]+\\] cannot connect to db @ \\{u:\\*\\*\\*\\*@h:1/\\} \\+ "
      "\\{127.0.0.1:27017\\} : boom");
}

// With nothing else to connect with, the file's fault is why there is no connection: it
// stands where the driver's placeholder "EOF" stood.
TEST(BootstrapDeathTest, WithoutTheCloudAnUnusableFileIsTheReasonGiven) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each pair is a content and a pattern for the reason. "fifo" is a marker rather than content:
  // the file is then made a FIFO. The JSON text is 24 characters long, so its unclosed string is
  // reported at column 25.
  const std::pair<std::string, std::string> cases[] = {
      {"fifo", "read [^ ]+/c.json: not a regular file"},
      {R"({"pass": "hunter2-canary)",
       "invalid json \\(parse error at line 1, column 25: syntax error while parsing value - "
       "invalid string: missing closing quote\\)"},
  };
  for (const auto& [content, reason] : cases) {
    // The file is made inside the statement, in the child, so the pattern accepts any path ending
    // in /c.json. The same reason has to appear twice, in the warning and in the fatal line. User,
    // host and port are blank there because there was nothing to try.
    EXPECT_EXIT(
        {
          testsupport::TempDir dir;
          std::optional<testsupport::Fifo> fifo;
          std::string file = dir.Path("c.json");
          if (content == "fifo") {
            // Held in an optional declared outside the branch, so that the FIFO object is still
            // alive when ConnectToDB runs.
            fifo.emplace(file);
          } else {
            (void)dir.Write("c.json", content);
          }
          FakeConnector conn;
          ConnectOptions o;
          o.clock = &runtime::RealClock();
          o.uptime = [] { return 10; };
          o.fetch_config = false;
          o.send_checkin = false;
          o.credentials_file = file;
          runtime::Chan<runtime::Unit> cancel(0);
          (void)ConnectToDB(conn, std::nullopt, cancel, o);
        },
        ::testing::ExitedWithCode(2),
        "\\[WARN\\] pid\\[[0-9]+\\] cannot use the credentials file [^ ]+/c.json: " + reason +
            "\n.*\\[FATAL\\] pid\\[[0-9]+\\] cannot connect to db @ \\{:\\*\\*\\*@:/\\} \\+ "
            "\\{\\} : cannot use the credentials file [^ ]+/c.json: " +
            reason + "\n")
        << content;
  }
}

// Index 0 is the first wait and a negative index means no wait. Indexes 3 and 100 give the same 61
// s, so the delay does not keep growing.
TEST(BootstrapSchedule, RetryDelays) {
  EXPECT_EQ(RetryDelay(-1), 0s);
  EXPECT_EQ(RetryDelay(0), 5s);
  EXPECT_EQ(RetryDelay(1), 10s);
  EXPECT_EQ(RetryDelay(2), 30s);
  EXPECT_EQ(RetryDelay(3), 61s);
  EXPECT_EQ(RetryDelay(100), 61s);
}

}  // namespace
}  // namespace qx::metricagent
