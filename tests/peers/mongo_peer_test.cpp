// The MongoDB test server against the real driver (libmongoc 1.23): every world, SCRAM
// authentication, users made through createUser, TLS, and each injected fault as the driver
// reports it.
#include "peers/mongo_peer.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace qx::testpeers {
namespace {

// Short driver time-outs keep the failing cases quick.
constexpr const char* kQuick =
    "appname=KJZ&serverSelectionTimeoutMS=1500&connectTimeoutMS=1000&socketTimeoutMS=1000";

// Brackets the whole run: libmongoc must be initialised before any other driver call and cleaned
// up after the last one. GoogleTest sets environments up before the first suite and tears them
// down after the last, so the tests can create Drivers without initialising anything themselves.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    mongoc_init();
    // The default handler prints the driver's messages on stdout.
    mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
  }
  void TearDown() override { mongoc_cleanup(); }
};
// The initialiser registers the environment before main runs, so no main of its own is needed.
// GoogleTest takes ownership and deletes the object; the variable exists only to make the call
// happen.
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

// What one command gave. The domain, code and message stay at zero and empty on success, while the
// validity flags and the reply are filled in either way, because a server's error also comes with
// a reply document (its codeName is read from there). The reply stays null when it cannot be
// converted to JSON.
struct Outcome {
  bool ok = false;
  uint32_t domain = 0;
  uint32_t code = 0;
  std::string message;
  bool valid = false;       // bson_validate without flags
  bool valid_utf8 = false;  // bson_validate with BSON_VALIDATE_UTF8
  nlohmann::json reply;     // relaxed extended JSON, when the reply converts
};

// A pooled client as the agent makes it, and one client popped from it.
class Driver {
 public:
  // Succeeds without a reachable server: a wrong password, a refused connection or a TLS mismatch
  // shows up only in the first command. It throws only when the URI is malformed or no pool can be
  // made from it. The pool keeps its own copy of the URI, so the parsed one is freed at once.
  explicit Driver(const std::string& uri_text) {
    bson_error_t err;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &err);
    if (uri == nullptr) throw std::runtime_error(std::string("uri: ") + err.message);
    pool_ = mongoc_client_pool_new(uri);
    mongoc_uri_destroy(uri);
    if (pool_ == nullptr) throw std::runtime_error("pool for " + uri_text);
    // With version 2 an error sent by the server has the domain MONGOC_ERROR_SERVER and the
    // server's own code, which the tests compare. It has to be set before a client is popped.
    mongoc_client_pool_set_error_api(pool_, MONGOC_ERROR_API_VERSION_2);
    client_ = mongoc_client_pool_pop(pool_);
  }
  ~Driver() {
    // The client belongs to the pool and must be back in it before the pool is destroyed.
    mongoc_client_pool_push(pool_, client_);
    mongoc_client_pool_destroy(pool_);
  }
  // A copy would return the same client and destroy the same pool twice.
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The caller owns the result and frees it with bson_destroy. Malformed JSON throws, since it is
  // a mistake in the test and not an outcome of the server.
  static bson_t* FromJson(const std::string& json) {
    bson_error_t err;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &err);
    if (b == nullptr) throw std::runtime_error(std::string("json: ") + err.message);
    return b;
  }

  // Blocks while the driver selects a server, connects and authenticates as needed, then runs the
  // command on `db`. Failures of any of these steps are returned in the Outcome; only command text
  // that is not valid JSON throws.
  Outcome Run(const std::string& db, const std::string& command_json) {
    bson_error_t err;
    bson_t* cmd = FromJson(command_json);
    bson_t reply;
    Outcome out;
    // The driver initialises `reply` even when the command fails, so it can be validated below and
    // must be destroyed on both paths.
    out.ok = mongoc_client_command_simple(client_, db.c_str(), cmd, nullptr, &reply, &err);
    bson_destroy(cmd);
    // `err` has a defined content only after a failure.
    if (!out.ok) {
      out.domain = err.domain;
      out.code = err.code;
      out.message = err.message;
    }
    size_t off = 0;
    out.valid = bson_validate(&reply, BSON_VALIDATE_NONE, &off);
    out.valid_utf8 = bson_validate(&reply, BSON_VALIDATE_UTF8, &off);
    // The conversion returns null for a document it cannot walk or whose strings are not UTF-8.
    // out.reply then stays null, which the test of corrupt replies relies on.
    if (char* text = bson_as_relaxed_extended_json(&reply, nullptr)) {
      // With exceptions switched off, text that does not parse gives a discarded value instead of
      // throwing, so the reply is still destroyed below.
      out.reply = nlohmann::json::parse(text, nullptr, false);
      bson_free(text);
    }
    bson_destroy(&reply);
    return out;
  }

  // Every document of `db`.`coll` through a find cursor with `batchSize`; the cursor's error
  // (if any) in `error`.
  std::vector<nlohmann::json> Find(const std::string& db, const std::string& coll, int batch_size,
                                   std::string* error = nullptr) {
    // A batch size of 2 makes the options {"batchSize": 2}; the empty filter matches every
    // document.
    return FindWith(db, coll, "{}", R"({"batchSize": )" + std::to_string(batch_size) + "}", error);
  }

  // Drains the cursor, with the driver sending getMore whenever a batch runs out. Documents read
  // before a failure are still returned, so a caller that cares must look at `error`. That string
  // is written only on failure and has to be empty beforehand.
  std::vector<nlohmann::json> FindWith(const std::string& db, const std::string& coll,
                                       const std::string& filter_json, const std::string& opts_json,
                                       std::string* error = nullptr) {
    mongoc_collection_t* c = mongoc_client_get_collection(client_, db.c_str(), coll.c_str());
    bson_t* filter = FromJson(filter_json);
    bson_t* opts = FromJson(opts_json);
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, filter, opts, nullptr);
    std::vector<nlohmann::json> docs;
    const bson_t* doc;
    // The document belongs to the cursor and is valid only until the next call, hence the
    // conversion to JSON inside the loop.
    while (mongoc_cursor_next(cur, &doc)) {
      char* text = bson_as_relaxed_extended_json(doc, nullptr);
      docs.push_back(nlohmann::json::parse(text));
      bson_free(text);
    }
    bson_error_t err;
    // mongoc_cursor_next returns false both at the end and on an error; only this call tells the
    // two apart.
    if (mongoc_cursor_error(cur, &err) && error != nullptr) *error = err.message;
    mongoc_cursor_destroy(cur);
    bson_destroy(opts);
    bson_destroy(filter);
    mongoc_collection_destroy(c);
    return docs;
  }

  // An empty result can mean a failure as well as no databases; `error`, when given, is written
  // only in the first case.
  std::vector<std::string> DatabaseNames(std::string* error = nullptr) {
    bson_error_t err;
    std::vector<std::string> out;
    char** names = mongoc_client_get_database_names_with_opts(client_, nullptr, &err);
    if (names == nullptr) {
      if (error != nullptr) *error = err.message;
      return out;
    }
    // The array ends with a null pointer. bson_strfreev frees the strings and the array together,
    // so the names are copied out first.
    for (char** n = names; *n != nullptr; ++n) out.emplace_back(*n);
    bson_strfreev(names);
    return out;
  }

 private:
  mongoc_client_pool_t* pool_ = nullptr;
  // Borrowed from pool_ for the lifetime of the Driver.
  mongoc_client_t* client_ = nullptr;
};

// The user and password go into the URI as they stand, so a character reserved there, such as "@"
// or "/", would have to be percent-encoded by the caller. Without a mechanism the driver
// negotiates one with the server.
std::string UserUri(const MongoPeer& peer, const std::string& user, const std::string& password,
                    const std::string& mechanism = "") {
  std::string uri = "mongodb://" + user + ":" + password + "@" + peer.address() +
                    "/?directConnection=true&" + kQuick;
  if (!mechanism.empty()) uri += "&authMechanism=" + mechanism;
  return uri;
}

MongoPeerOptions InWorld(const std::string& world) {
  MongoPeerOptions o;
  o.world = world;
  return o;
}

// One user is enough to turn access control on; the world stays the default standalone-6.0.
MongoPeerOptions WithUser(const std::string& user) {
  MongoPeerOptions o;
  o.users = {user};
  return o;
}

// Naming a directory makes peers share their certificates: the first one creates them there and
// later ones find them, where an empty name would give each peer a temporary directory of its own.
MongoPeerOptions WithTls(const std::string& dir, bool require_client_cert) {
  MongoPeerOptions o;
  o.tls = true;
  o.tls_dir = dir;
  o.require_client_cert = require_client_cert;
  return o;
}

// --- worlds -----------------------------------------------------------------------------------

struct WorldCase {
  const char* world;
  int wire;
  const char* version;
  bool replica;  // replSetGetStatus answers
  bool router;   // hello says "isdbgrid"
};
// Printed by its world: unprinted, a case shows its bytes (addresses among them) in the name of
// its test, which then changes from build to build.
void PrintTo(const WorldCase& w, std::ostream* os) { *os << w.world; }

// The fixture holds no state; each case starts a peer of its own in the test body.
class Worlds : public ::testing::TestWithParam<WorldCase> {};

// Walks through what a monitoring client reads from a server: identity, version, replica set
// state, databases and documents. Each answer is compared with the case's figures, and the
// server's record then shows how the driver asked.
TEST_P(Worlds, DriverReadsEachWorld) {
  const WorldCase& w = GetParam();
  MongoPeer peer(InWorld(w.world));
  peer.SetCollection("shop.orders", R"([{"_id": 1}, {"_id": 2}, {"_id": 3}, {"_id": 4},
                                        {"_id": 5}])");
  // Declared after the peer, so it is destroyed first and the pool's monitoring ends while the
  // server is still running.
  Driver d(peer.Uri(kQuick));

  Outcome hello = d.Run("admin", R"({"hello": 1})");
  ASSERT_TRUE(hello.ok) << hello.message;
  EXPECT_EQ(hello.reply["maxWireVersion"], w.wire);
  // A server that is not a router sends no "msg", so the default "" stands in for it. Comparing
  // the two booleans checks both directions: routers must say it and others must not.
  EXPECT_EQ(hello.reply.value("msg", "") == "isdbgrid", w.router);
  EXPECT_TRUE(hello.reply.contains("isWritablePrimary"));
  Outcome is_master = d.Run("admin", R"({"isMaster": 1})");
  ASSERT_TRUE(is_master.ok) << is_master.message;
  // hello and the older isMaster spell the primary flag differently, and each command has to
  // answer with its own spelling.
  EXPECT_TRUE(is_master.reply.contains("ismaster"));

  Outcome build = d.Run("admin", R"({"buildInfo": 1})");
  ASSERT_TRUE(build.ok) << build.message;
  EXPECT_EQ(build.reply["version"], w.version);
  Outcome status = d.Run("admin", R"({"serverStatus": 1})");
  ASSERT_TRUE(status.ok) << status.message;
  EXPECT_TRUE(status.valid_utf8);
  EXPECT_EQ(status.reply["version"], w.version);
  EXPECT_EQ(status.reply["process"], w.router ? "mongos" : "mongod");

  Outcome repl = d.Run("admin", R"({"replSetGetStatus": 1})");
  // Outside a replica set the command must fail, so the expected result is the flag itself.
  EXPECT_EQ(repl.ok, w.replica) << repl.message;
  if (w.replica) {
    // The set's name is one across hello, replSetGetStatus and serverStatus.
    EXPECT_EQ(repl.reply["set"], hello.reply["setName"]);
    EXPECT_EQ(status.reply["repl"]["setName"], hello.reply["setName"]);
  }

  std::string error;
  auto names = d.DatabaseNames(&error);
  EXPECT_EQ(error, "");
  EXPECT_NE(std::find(names.begin(), names.end(), "shop"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "admin"), names.end());

  auto docs = d.Find("shop", "orders", 2, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(docs.size(), 5u);
  // The last document being the fifth shows that the batches were joined in order.
  EXPECT_EQ(docs[4]["_id"], 5);

  // With a batch size of 2, the five documents need one find for 1 and 2 and two getMore calls for
  // the rest.
  auto finds = peer.CommandsNamed("find");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0]["db"], "shop");
  EXPECT_EQ(finds[0]["doc"]["find"], "orders");
  EXPECT_EQ(peer.CommandsNamed("getMore").size(), 2u);  // batches 3-4, then 5

  bool saw_app = false;
  // The appname of the URI travels in the driver's handshake, so finding it on a connection shows
  // that the server read the handshake's client data.
  for (const auto& c : peer.Connections()) saw_app = saw_app || c["app"] == "KJZ";
  EXPECT_TRUE(saw_app);
}

INSTANTIATE_TEST_SUITE_P(All, Worlds,
                         ::testing::Values(WorldCase{"standalone-4.2", 8, "4.2.8", false, false},
                                           WorldCase{"standalone-4.4", 9, "4.4.10", false, false},
                                           WorldCase{"standalone-5.0", 13, "5.0.20", false, false},
                                           WorldCase{"standalone-6.0", 17, "6.0.11", false, false},
                                           WorldCase{"rs-primary", 8, "4.2.8", true, false},
                                           WorldCase{"rs-secondary", 8, "4.2.8", true, false},
                                           WorldCase{"configsvr", 8, "4.2.8", true, false},
                                           WorldCase{"mongos", 9, "4.4.10", false, true}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in a case
                           // name, so "standalone-4.2" becomes "standalone_4_2".
                           std::string n = info.param.world;
                           for (auto& c : n)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return n;
                         });

TEST(MongoPeerWorld, RecordsDbConnectionAndHidesHeartbeats) {
  MongoPeer peer;
  Driver d(peer.Uri(kQuick));
  ASSERT_TRUE(d.Run("integration", R"({"ping": 1})").ok);
  auto cmds = peer.Commands();
  // Exactly one entry, although the driver has also sent handshakes and perhaps heartbeats by now.
  ASSERT_EQ(cmds.size(), 1u) << cmds.dump();
  EXPECT_EQ(cmds[0]["command"], "ping");
  EXPECT_EQ(cmds[0]["db"], "integration");
  EXPECT_EQ(cmds[0]["op"], "msg");
  EXPECT_TRUE(cmds[0]["user"].is_null());
  EXPECT_GT(cmds[0]["conn"].get<int>(), 0);
  // The handshakes (one per connection) appear with all=1.
  int handshakes = 0;
  // Each comparison adds 0 or 1. At least two are expected because a pool watches the server on a
  // connection separate from the one that carries commands. More may come, so the count has no
  // upper bound.
  for (const auto& c : peer.Commands(true)) handshakes += c["op"] == "query";
  EXPECT_GE(handshakes, 2);
  peer.Reset();
  // The filtered list is used here, so a heartbeat arriving just after the reset cannot make the
  // check fail.
  EXPECT_TRUE(peer.Commands().empty());
}

// A world can be replaced while the server runs, on the same port. Each half uses its own Driver,
// so the second one discovers the server afresh and carries over nothing it learned about the
// standalone.
TEST(MongoPeerWorld, SwitchingTheWorldChangesTheServer) {
  MongoPeer peer(InWorld("standalone-4.4"));
  {
    Driver d(peer.Uri(kQuick));
    EXPECT_FALSE(d.Run("admin", R"({"replSetGetStatus": 1})").ok);
  }
  peer.SetWorld("rs-primary");
  Driver d(peer.Uri(kQuick));
  Outcome repl = d.Run("admin", R"({"replSetGetStatus": 1})");
  ASSERT_TRUE(repl.ok) << repl.message;
  EXPECT_EQ(repl.reply["myState"], 1);
  EXPECT_EQ(peer.World()["role"], "rs-primary");
}

// Runs the commands that are answered from recorded fixtures and looks in each reply for one
// characteristic field, which a bare {"ok": 1} would not have.
TEST(MongoPeerWorld, FixtureBackedAnswers) {
  MongoPeer peer(InWorld("standalone-6.0"));
  Driver d(peer.Uri(kQuick));
  struct Case {
    const char* db;
    const char* command;
    const char* field;  // present in the answer
  } cases[] = {
      {"admin", R"({"getCmdLineOpts": 1})", "parsed"},
      {"admin", R"({"top": 1})", "totals"},
      {"admin", R"({"currentOp": 1})", "inprog"},
      {"admin", R"({"getLog": "global"})", "log"},
      {"admin", R"({"connPoolStats": 1})", "pools"},
      {"integration", R"({"dbStats": 1})", "dataSize"},
      {"integration", R"({"collStats": "customers"})", "wiredTiger"},
      {"integration", R"({"profile": -1})", "slowms"},
      {"admin", R"({"shardingState": 1})", "enabled"},
      {"integration", R"({"explain": {"find": "customers", "filter": {}}})", "queryPlanner"},
  };
  // Failures in the loop do not stop it, so one run names every command that answers wrongly.
  for (const auto& c : cases) {
    Outcome o = d.Run(c.db, c.command);
    EXPECT_TRUE(o.ok) << c.command << ": " << o.message;
    EXPECT_TRUE(o.reply.contains(c.field)) << c.command << ": " << o.reply.dump();
  }
  // The profiler level is kept per database; the answer gives the settings before the change.
  Outcome set = d.Run("shop", R"({"profile": 2, "slowms": 50})");
  ASSERT_TRUE(set.ok) << set.message;
  // Level -1 reads the settings without changing them, so "was" now shows the level set just
  // before.
  Outcome now = d.Run("shop", R"({"profile": -1})");
  EXPECT_EQ(now.reply["was"], 2);
  EXPECT_EQ(now.reply["slowms"], 50);
  // Another database still reports the level that "shop" had before its change.
  EXPECT_EQ(d.Run("other", R"({"profile": -1})").reply["was"], set.reply["was"]);

  Outcome unknown = d.Run("admin", R"({"fooBar": 1})");
  EXPECT_FALSE(unknown.ok);
  // 59 is MongoDB's CommandNotFound.
  EXPECT_EQ(unknown.code, 59u);
  EXPECT_EQ(unknown.message, "no such command: 'fooBar'");

  // The real profiler documents come back through a cursor.
  auto docs = d.Find("integration", "system.profile", 1);
  // With a batch size of 1 the four documents cannot arrive in a single reply.
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0]["ns"], "integration.customers");
}

// Checks the query features of the server's find against four documents. Each has a different
// "millis", so a list of those values identifies both which documents came back and their order.
TEST(MongoPeerWorld, FindFiltersSortsProjectsAndLimits) {
  MongoPeer peer;
  peer.SetCollection("integration.system.profile", R"([
    {"op": "query", "millis": 12, "ts": {"$date": "2024-07-01T10:00:00Z"}, "ns": "integration.a"},
    {"op": "update", "millis": 250, "ts": {"$date": "2024-07-01T10:00:05Z"}, "ns": "integration.b"},
    {"op": "query", "millis": 900, "ts": {"$date": "2024-07-01T10:00:09Z"}, "ns": "integration.a",
     "tags": ["slow", "x"]},
    {"op": "command", "millis": 101, "ts": {"$date": "2024-07-01T10:00:12Z"}}])");
  Driver d(peer.Uri(kQuick));
  // In the first case the filter drops 12 and the descending sort gives 900, 250, 101. In the
  // second, $gt is strict and leaves out the document stamped exactly 10:00:05. With skip 1 and
  // limit 2, the newest-first order 101, 900, 250, 12 yields 900 and 250, and the batch size of 1
  // spreads them over more than one reply.
  struct Case {
    const char* filter;
    const char* opts;
    std::vector<int> millis;  // of the documents returned, in order
  } cases[] = {
      {R"({"millis": {"$gt": 100}})", R"({"sort": {"millis": -1}})", {900, 250, 101}},
      {R"({"ts": {"$gt": {"$date": "2024-07-01T10:00:05Z"}}})",
       R"({"sort": {"ts": 1}})",
       {900, 101}},
      {R"({"op": {"$in": ["query", "command"]}, "ns": {"$exists": false}})", "{}", {101}},
      {R"({"$or": [{"tags": "slow"}, {"op": "update"}]})", R"({"sort": {"ts": 1}})", {250, 900}},
      {R"({"ns": {"$regex": "^integration\\.a$"}})", R"({"limit": 1})", {12}},
      {"{}", R"({"sort": {"ts": -1}, "skip": 1, "limit": 2, "batchSize": 1})", {900, 250}},
      // natural order: as the collection was given, or reversed
      {"{}", R"({"sort": {"$natural": 1}, "limit": 1})", {12}},
      {"{}", R"({"sort": {"$natural": -1}, "limit": 2})", {101, 900}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " " + c.opts);
    std::string error;
    auto docs = d.FindWith("integration", "system.profile", c.filter, c.opts, &error);
    EXPECT_EQ(error, "");
    std::vector<int> got;
    for (const auto& doc : docs) got.push_back(doc["millis"].get<int>());
    EXPECT_EQ(got, c.millis);
  }
  auto docs = d.FindWith("integration", "system.profile", "{}",
                         R"({"projection": {"millis": 1, "_id": 0}, "limit": 1})");
  ASSERT_EQ(docs.size(), 1u);
  // "_id" is switched off explicitly because a projection otherwise includes it. Comparing the
  // whole text shows that no other field slipped through.
  EXPECT_EQ(docs[0].dump(), R"({"millis":12})");
}

// The /sizes request adds many collections with computed figures at once. The test checks their
// names, the figures of one of them, and that they vanish with the world.
TEST(MongoPeerWorld, SizedCollectionsAreListedWithFiguresOfTheirOwn) {
  MongoPeer peer;
  peer.Control("POST", "/sizes", R"({"db": "sizes", "count": 30, "prefix": "t"})");
  Driver d(peer.Uri(kQuick));
  auto dbs = d.DatabaseNames();
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), "sizes"), dbs.end());
  // Run does not follow cursors, so the batch size is set well above 30 to get every name in the
  // first reply.
  Outcome list = d.Run("sizes", R"({"listCollections": 1, "nameOnly": true,
                                    "cursor": {"batchSize": 1000}})");
  ASSERT_TRUE(list.ok) << list.message;
  std::set<std::string> names;
  for (const auto& c : list.reply["cursor"]["firstBatch"]) names.insert(c["name"]);
  EXPECT_EQ(names.size(), 30u);
  // The suffixes run from a to z for the first 26 collections and continue with aa to ad for the
  // last four, so these names are the edges of both ranges.
  EXPECT_TRUE(names.count("ta") && names.count("tz") && names.count("taa") && names.count("tad"));

  // The fourth collection (i = 3): count 100 (i + 1), avgObjSize 200 + i, nindexes 1 + i.
  Outcome st = d.Run("sizes", R"({"collStats": "td"})");
  ASSERT_TRUE(st.ok) << st.message;
  EXPECT_EQ(st.reply["ns"], "sizes.td");
  // For i = 3 the count is 100 * 4 = 400 and the average size 203, which makes the size 81200, the
  // storage size 40600 + 4096 = 44696 and, with 4 indexes, the index size 16384 + 6400 = 22784.
  EXPECT_EQ(st.reply["count"], 400);
  EXPECT_EQ(st.reply["avgObjSize"], 203);
  EXPECT_EQ(st.reply["size"], 400 * 203);
  EXPECT_EQ(st.reply["storageSize"], 400 * 203 / 2 + 4096);
  EXPECT_EQ(st.reply["nindexes"], 4);
  EXPECT_EQ(st.reply["totalIndexSize"], 4096 * 4 + 16 * 400);
  EXPECT_TRUE(st.reply.contains("wiredTiger"));  // the rest of the world's reply
  // "tad" is the thirtieth collection (i = 29), so by the same rule its count is 3000 and not 400.
  EXPECT_NE(d.Run("sizes", R"({"collStats": "tad"})").reply["count"], st.reply["count"]);

  // A world collection keeps the world's figures; switching the world drops the added ones.
  Outcome world = d.Run("integration", R"({"collStats": "customers"})");
  EXPECT_EQ(world.reply["ns"], "integration.customers");
  // This is the world the peer already runs; setting it again is enough to drop the added
  // collections.
  peer.SetWorld("standalone-6.0");
  Outcome after = d.Run("sizes", R"({"collStats": "td"})");
  // "td" is no longer known by figures of its own and gets the world's general collStats reply,
  // the one "customers" got.
  EXPECT_EQ(after.reply["count"], world.reply["count"]);
  dbs = d.DatabaseNames();
  EXPECT_EQ(std::find(dbs.begin(), dbs.end(), "sizes"), dbs.end());
}

// The constructor throws when ReadyProcess gets no announcement line from the child. The exact
// type matters: an announcement that is not JSON would throw nlohmann's exception instead and fail
// this test.
TEST(MongoPeerWorld, UnknownWorldFailsToStart) {
  EXPECT_THROW(MongoPeer(InWorld("standalone-9.9")), std::runtime_error);
}

// --- authentication ---------------------------------------------------------------------------

// Wire version 8 authenticates with saslStart after the handshake; from 9 the first step
// rides in the handshake (speculative authentication).
class MongoPeerAuth : public ::testing::TestWithParam<const char*> {
 protected:
  // Static because it runs in the initialiser of peer_, while the fixture is being built; GetParam
  // is already valid then.
  static MongoPeerOptions Options() {
    MongoPeerOptions o = WithUser("root:s3cret-Pass");
    o.world = GetParam();
    return o;
  }
  // A new server for every test, so users created or changed in one test do not reach the next.
  MongoPeer peer_{Options()};
};

INSTANTIATE_TEST_SUITE_P(Wire, MongoPeerAuth, ::testing::Values("standalone-4.2", "standalone-6.0"),
                         [](const auto& info) {
                           return std::string(info.param) == "standalone-4.2" ? "Wire8" : "Wire17";
                         });

// Tries each mechanism, and the negotiated default, with the right and the wrong password, and
// then confirms from the server's record who was let in.
TEST_P(MongoPeerAuth, ScramMechanismsWithRightAndWrongPasswords) {
  struct Case {
    const char* mechanism;
    const char* password;
    bool ok;
  } cases[] = {
      {"SCRAM-SHA-256", "s3cret-Pass", true},
      {"SCRAM-SHA-1", "s3cret-Pass", true},
      {"", "s3cret-Pass", true},
      {"SCRAM-SHA-256", "wrong", false},
      {"SCRAM-SHA-1", "wrong", false},
      {"", "wrong", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mechanism) + " " + c.password);
    // The credentials are part of the URI, so each case needs a Driver of its own.
    Driver d(UserUri(peer_, "root", c.password, c.mechanism));
    Outcome o = d.Run("admin", R"({"serverStatus": 1})");
    EXPECT_EQ(o.ok, c.ok) << o.message;
    if (!c.ok) {
      EXPECT_NE(o.message.find("Authentication failed"), std::string::npos) << o.message;
    }
  }
  // The successful ones ran as root; the failed ones never reached serverStatus.
  auto status = peer_.CommandsNamed("serverStatus");
  // Three of the six cases have the right password, and each of those sent the command once.
  ASSERT_EQ(status.size(), 3u);
  for (const auto& s : status) {
    EXPECT_EQ(s["user"], "root");
    // The URI names no database, so the driver authenticates against "admin".
    EXPECT_EQ(s["auth_db"], "admin");
  }
}

TEST_P(MongoPeerAuth, DefaultMechanismIsNegotiatedToSha256) {
  Driver d(UserUri(peer_, "root", "s3cret-Pass"));
  ASSERT_TRUE(d.Run("admin", R"({"ping": 1})").ok);
  bool sha256 = false;
  // The full record is needed because the ordinary one leaves out handshakes, and on the newer
  // wire version the mechanism is named there. On wire version 8 it is found in saslStart, so both
  // places are searched and either one counts.
  for (const auto& c : peer_.Commands(true)) {
    const auto& doc = c["doc"];
    if (doc.contains("speculativeAuthenticate")) {
      sha256 = sha256 || doc["speculativeAuthenticate"]["mechanism"] == "SCRAM-SHA-256";
    }
    if (doc.contains("saslStart")) sha256 = sha256 || doc["mechanism"] == "SCRAM-SHA-256";
  }
  EXPECT_TRUE(sha256);
}

// The driver gets no credentials here, so it connects normally and the refusal comes from the
// command itself.
TEST_P(MongoPeerAuth, UnauthenticatedCommandsAreRefused) {
  Driver d(peer_.Uri(kQuick));
  Outcome o = d.Run("admin", R"({"serverStatus": 1})");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.code, 13u);
  EXPECT_EQ(o.message, "command serverStatus requires authentication");
  EXPECT_EQ(o.reply["codeName"], "Unauthorized");
  // What a server allows before authentication.
  EXPECT_TRUE(d.Run("admin", R"({"ping": 1})").ok);
  EXPECT_TRUE(d.Run("admin", R"({"buildInfo": 1})").ok);
  Outcome status = d.Run("admin", R"({"connectionStatus": 1, "showPrivileges": 0})");
  ASSERT_TRUE(status.ok);
  // The command works without a login and reports that nobody is logged in.
  EXPECT_TRUE(status.reply["authInfo"]["authenticatedUsers"].empty());
}

// Follows an account through its life: created, refused as a duplicate, used with both mechanisms,
// then given a new password. The steps build on each other and must stay in this order.
TEST_P(MongoPeerAuth, CreatedUserLogsInAndUpdateUserChangesItsPassword) {
  {
    Driver root(UserUri(peer_, "root", "s3cret-Pass"));
    Outcome made = root.Run("admin", R"({"createUser": "pellucor", "pwd": "Aa1-Bb2-Cc3-Dd4x",
                                         "roles": ["clusterMonitor", "readAnyDatabase"]})");
    ASSERT_TRUE(made.ok) << made.message;
    Outcome again = root.Run("admin", R"({"createUser": "pellucor", "pwd": "other",
                                          "roles": ["clusterMonitor"]})");
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.code, 51003u);
    EXPECT_EQ(again.message, R"(User "pellucor@admin" already exists)");
    EXPECT_EQ(again.reply["codeName"], "Location51003");
  }
  // createUser named no mechanisms, so the account must work with both; each is requested
  // explicitly to rule out the driver falling back on the other.
  for (const char* mech : {"SCRAM-SHA-256", "SCRAM-SHA-1"}) {
    Driver d(UserUri(peer_, "pellucor", "Aa1-Bb2-Cc3-Dd4x", mech));
    Outcome st = d.Run("admin", R"({"connectionStatus": 1})");
    ASSERT_TRUE(st.ok) << mech << ": " << st.message;
    EXPECT_EQ(st.reply["authInfo"]["authenticatedUsers"][0]["user"], "pellucor");
    EXPECT_EQ(st.reply["authInfo"]["authenticatedUserRoles"].size(), 2u);
  }
  auto users = peer_.Users();
  // The two are root from the command line and the account just created.
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users.dump().find("Aa1-Bb2"), std::string::npos);  // no secret in the listing

  {
    Driver root(UserUri(peer_, "root", "s3cret-Pass"));
    Outcome upd = root.Run("admin", R"({"updateUser": "pellucor", "pwd": "Zz9-Yy8-Xx7-Ww6v",
                                        "roles": ["clusterMonitor", "readAnyDatabase"]})");
    ASSERT_TRUE(upd.ok) << upd.message;
    Outcome missing = root.Run("admin", R"({"updateUser": "nobody", "pwd": "x"})");
    // 11 is MongoDB's UserNotFound; an update must not create the account.
    EXPECT_EQ(missing.code, 11u);
  }
  // New Drivers, so that each one authenticates with the password in its own URI.
  Driver old_pw(UserUri(peer_, "pellucor", "Aa1-Bb2-Cc3-Dd4x"));
  // ping needs no login of its own, but a driver given credentials has to authenticate first and
  // fails there.
  EXPECT_FALSE(old_pw.Run("admin", R"({"ping": 1})").ok);
  Driver new_pw(UserUri(peer_, "pellucor", "Zz9-Yy8-Xx7-Ww6v"));
  EXPECT_TRUE(new_pw.Run("admin", R"({"ping": 1})").ok);
}

TEST(MongoPeerNoAuth, SaslIsRefusedWithoutUsersAndCreatedUsersCanLogIn) {
  MongoPeer peer;
  {
    // Credentials in the URI make the driver authenticate even though this server does not ask for
    // it, and with no users defined that attempt fails, ping included.
    Driver d(UserUri(peer, "someone", "pw"));
    Outcome o = d.Run("admin", R"({"ping": 1})");
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.message.find("Authentication failed"), std::string::npos) << o.message;
  }
  {
    Driver d(peer.Uri(kQuick));
    ASSERT_TRUE(d.Run("admin", R"({"serverStatus": 1})").ok);  // access control off
    ASSERT_TRUE(d.Run("admin", R"({"createUser": "u", "pwd": "pw", "roles": []})").ok);
  }
  // Logging in as the account made a moment ago shows that creating a user at run time makes
  // authentication available, even on a peer started without any.
  Driver d(UserUri(peer, "u", "pw", "SCRAM-SHA-256"));
  EXPECT_TRUE(d.Run("admin", R"({"ping": 1})").ok);
}

// --- TLS --------------------------------------------------------------------------------------

class MongoPeerTls : public ::testing::Test {
 protected:
  // The certificate directory is shared by the suite, so the first peer makes the certificates and
  // the others reuse them. It is deleted only after the last test, when no peer uses it any more.
  static void SetUpTestSuite() { dir_ = new testsupport::TempDir("mongo-tls"); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // `ca` is the authority the client trusts and `client` the certificate it presents, both as file
  // names in the peer's certificate directory. An empty `client` presents none.
  static std::string TlsUri(const MongoPeer& peer, const std::string& ca,
                            const std::string& client = "") {
    std::string q = std::string(kQuick) + "&tls=true&tlsCAFile=" + peer.tls_file(ca);
    if (!client.empty()) q += "&tlsCertificateKeyFile=" + peer.tls_file(client);
    return peer.Uri(q);
  }
  static inline testsupport::TempDir* dir_ = nullptr;
};

// A server that does not demand a client certificate accepts clients with and without one. A
// client trusting the unrelated CA rejects the server's certificate, so that case fails on the
// client's side.
TEST_F(MongoPeerTls, ClientCertificateOptional) {
  MongoPeer peer(WithTls(dir_->path(), false));
  struct Case {
    const char* ca;
    const char* client;
    bool ok;
    const char* subject;
  } cases[] = {
      {"ca.pem", "", true, nullptr},
      {"ca.pem", "client.pem", true, "CN=qx-client"},
      {"other-ca.pem", "", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ca) + " " + c.client);
    Driver d(TlsUri(peer, c.ca, c.client));
    Outcome o = d.Run("admin", R"({"ping": 1})");
    EXPECT_EQ(o.ok, c.ok) << o.message;
    if (!c.ok) {
      // TLS fails while the driver is still discovering the server, so no server ever becomes
      // selectable and the error is one of selection, not of the command.
      EXPECT_EQ(o.code, static_cast<uint32_t>(MONGOC_ERROR_SERVER_SELECTION_FAILURE));
    }
  }
  bool saw_client = false, saw_plain = false;
  // The Drivers of the loop are gone by now, so the listing has to include connections that have
  // ended.
  for (const auto& conn : peer.Connections()) {
    EXPECT_TRUE(conn["tls"].get<bool>());
    // A connection without commands, such as one that broke off during the TLS handshake, is
    // skipped: its missing certificate would otherwise count as an accepted client without one.
    if (conn["commands"] == 0) continue;
    saw_client = saw_client || conn["client_cert"] == "CN=qx-client";
    saw_plain = saw_plain || conn["client_cert"].is_null();
  }
  EXPECT_TRUE(saw_client);
  EXPECT_TRUE(saw_plain);
}

// The trusted CA is right in all three cases, so the outcome depends on the client certificate
// alone: none, one from the server's CA, and one from a CA the server does not trust.
TEST_F(MongoPeerTls, ClientCertificateRequired) {
  MongoPeer peer(WithTls(dir_->path(), true));
  struct Case {
    const char* client;
    bool ok;
  } cases[] = {{"", false}, {"client.pem", true}, {"other-client.pem", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    Driver d(TlsUri(peer, "ca.pem", c.client));
    Outcome o = d.Run("admin", R"({"ping": 1})");
    EXPECT_EQ(o.ok, c.ok) << o.message;
  }
}

TEST_F(MongoPeerTls, PlainClientCannotTalkToTlsServer) {
  MongoPeer peer(WithTls(dir_->path(), false));
  // The URI has no tls option, so the driver speaks plain protocol to a TLS-only port and no
  // command gets through.
  Driver d(peer.Uri(kQuick));
  EXPECT_FALSE(d.Run("admin", R"({"ping": 1})").ok);
}

// --- faults -----------------------------------------------------------------------------------

class MongoPeerFaults : public ::testing::Test {
 protected:
  // Starting a server is slow compared with these tests, so the suite shares one and SetUp
  // restores a clean state.
  static void SetUpTestSuite() { peer_ = new MongoPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // Clear removes scripts and faults, and Reset empties the record. Without the first, a fault
  // that has no "times", like the one in NoReplyTimesOut, would go on into the next test; without
  // the second, the counts of recorded commands would include those of earlier tests.
  void SetUp() override {
    peer_->Clear();
    peer_->Reset();
  }
  static inline MongoPeer* peer_ = nullptr;
};

TEST_F(MongoPeerFaults, ErrorReplyCarriesCodeAndName) {
  peer_->Fault(R"({"command": "serverStatus", "kind": "error", "times": 1,
                   "error": {"code": 13, "codeName": "Unauthorized",
                             "errmsg": "not authorized on admin to execute command"}})");
  Driver d(peer_->Uri(kQuick));
  Outcome o = d.Run("admin", R"({"serverStatus": 1})");
  EXPECT_FALSE(o.ok);
  // The domain shows that the driver took this as an error sent by the server, not as a broken
  // connection.
  EXPECT_EQ(o.domain, static_cast<uint32_t>(MONGOC_ERROR_SERVER));
  EXPECT_EQ(o.code, 13u);
  EXPECT_EQ(o.message, "not authorized on admin to execute command");
  EXPECT_EQ(o.reply["codeName"], "Unauthorized");
  EXPECT_TRUE(d.Run("admin", R"({"serverStatus": 1})").ok);  // times: 1
  auto cmds = peer_->CommandsNamed("serverStatus");
  ASSERT_EQ(cmds.size(), 2u);
  // The record says where each answer came from: first the fault, then the world's own reply once
  // the fault was used up.
  EXPECT_EQ(cmds[0]["answer"], "fault:error");
  EXPECT_EQ(cmds[1]["answer"], "world");
}

TEST_F(MongoPeerFaults, ConnectionClosedMidReply) {
  peer_->Fault(R"({"command": "buildInfo", "kind": "close-mid-reply", "times": 1})");
  Driver d(peer_->Uri(kQuick));
  Outcome o = d.Run("admin", R"({"buildInfo": 1})");
  EXPECT_FALSE(o.ok);
  // A reply cut short is a stream error of the driver; no server code exists, because no complete
  // message arrived.
  EXPECT_EQ(o.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM));
  EXPECT_EQ(o.code, static_cast<uint32_t>(MONGOC_ERROR_STREAM_SOCKET));
  EXPECT_TRUE(d.Run("admin", R"({"buildInfo": 1})").ok) << "the driver reconnects";
}

// The limit is the socketTimeoutMS of 1000 in kQuick: a delay of 200 ms stays below it and
// succeeds, one of 3000 ms goes beyond it and fails.
TEST_F(MongoPeerFaults, DelayedReplyWithinAndBeyondTheSocketTimeout) {
  peer_->Fault(R"({"command": "buildInfo", "kind": "delay", "delay_ms": 200, "times": 1})");
  Driver d(peer_->Uri(kQuick));
  EXPECT_TRUE(d.Run("admin", R"({"buildInfo": 1})").ok);
  peer_->Fault(R"({"command": "buildInfo", "kind": "delay", "delay_ms": 3000, "times": 1})");
  Outcome late = d.Run("admin", R"({"buildInfo": 1})");
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM));
  EXPECT_EQ(late.code, static_cast<uint32_t>(MONGOC_ERROR_STREAM_SOCKET));
  auto cmds = peer_->CommandsNamed("buildInfo");
  // The second command is recorded too, since the server did receive it, although the driver gave
  // up waiting.
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0]["answer"], "fault:delay");
}

TEST_F(MongoPeerFaults, NoReplyTimesOut) {
  // Without "times" the fault stays until it is cleared; SetUp of the next test does that.
  peer_->Fault(R"({"command": "ping", "kind": "no-reply"})");
  Driver d(peer_->Uri(kQuick));
  Outcome o = d.Run("admin", R"({"ping": 1})");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.domain, static_cast<uint32_t>(MONGOC_ERROR_STREAM));
  EXPECT_EQ(o.code, static_cast<uint32_t>(MONGOC_ERROR_STREAM_SOCKET));
  EXPECT_TRUE(d.Run("admin", R"({"buildInfo": 1})").ok) << "other commands still answer";
}

// Each corruption shows up at a different level: in validation, in the conversion to JSON, or as
// an error of the driver. One Driver runs all of them, so each step also shows that the client is
// still usable after the one before.
TEST_F(MongoPeerFaults, CorruptRepliesTheDriverSurvives) {
  Driver d(peer_->Uri(kQuick));
  // An undefined element type: reported as success, caught only by validation.
  peer_->Fault(R"({"command": "serverStatus", "kind": "corrupt", "times": 1})");
  Outcome bad_type = d.Run("admin", R"({"serverStatus": 1})");
  EXPECT_TRUE(bad_type.ok) << bad_type.message;
  EXPECT_FALSE(bad_type.valid);
  // Invalid UTF-8 in a string value: libbson 1.23 checks the UTF-8 of keys only, so nothing
  // but the JSON conversion notices.
  peer_->Fault(R"({"command": "serverStatus", "kind": "corrupt", "how": "utf8", "times": 1})");
  Outcome bad_utf8 = d.Run("admin", R"({"serverStatus": 1})");
  EXPECT_TRUE(bad_utf8.ok) << bad_utf8.message;
  EXPECT_TRUE(bad_utf8.valid_utf8);
  // Run leaves the reply null when the conversion to JSON fails.
  EXPECT_TRUE(bad_utf8.reply.is_null());
  // A message length out of range: the driver's protocol error.
  peer_->Fault(R"({"command": "serverStatus", "kind": "corrupt", "how": "message-length",
                   "times": 1})");
  Outcome bad_len = d.Run("admin", R"({"serverStatus": 1})");
  EXPECT_FALSE(bad_len.ok);
  EXPECT_EQ(bad_len.domain, static_cast<uint32_t>(MONGOC_ERROR_PROTOCOL));
  EXPECT_EQ(bad_len.code, static_cast<uint32_t>(MONGOC_ERROR_PROTOCOL_INVALID_REPLY));
  // All faults are used up and the same client gets a sound reply, so the protocol error did not
  // leave it stuck.
  Outcome fine = d.Run("admin", R"({"serverStatus": 1})");
  EXPECT_TRUE(fine.ok && fine.valid_utf8) << fine.message;
}

TEST_F(MongoPeerFaults, RefusedConnectionsUntilCleared) {
  peer_->Fault(R"({"kind": "refuse"})");
  {
    Driver d(peer_->Uri(kQuick));
    // The driver keeps trying until the 1500 ms for server selection in kQuick are over. The error
    // is therefore one of selection, unlike the stream errors of faults that strike after
    // connecting.
    Outcome o = d.Run("admin", R"({"ping": 1})");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.domain, static_cast<uint32_t>(MONGOC_ERROR_SERVER_SELECTION));
    EXPECT_NE(o.message.find("No suitable servers"), std::string::npos) << o.message;
    EXPECT_NE(o.message.find("Failed to connect"), std::string::npos) << o.message;
  }
  peer_->ClearFaults();
  Driver d(peer_->Uri(kQuick));
  EXPECT_TRUE(d.Run("admin", R"({"ping": 1})").ok);
}

// A fault without a command name applies to all commands except hellos. The driver can therefore
// still connect, and the test sees the injected code; if hellos failed too, it would see a
// selection error.
TEST_F(MongoPeerFaults, WildcardFaultLeavesTheHandshakeAlone) {
  peer_->Fault(R"({"kind": "error", "error": {"code": 11600, "codeName": "InterruptedAtShutdown",
                                              "errmsg": "interrupted at shutdown"}})");
  Driver d(peer_->Uri(kQuick));
  for (const char* cmd : {R"({"ping": 1})", R"({"buildInfo": 1})"}) {
    Outcome o = d.Run("admin", cmd);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.code, 11600u);
  }
}

// Replies from a script are used up one per command: uptime 10, the error, then uptime 12, which
// stays in place for further calls.
TEST_F(MongoPeerFaults, ScriptedReplySequence) {
  peer_->Script(R"({"command": "serverStatus", "replies": [
      {"uptime": 10, "host": "a"},
      {"ok": 0, "errmsg": "boom", "code": 6, "codeName": "HostUnreachable"},
      {"uptime": 12, "host": "a"}]})");
  Driver d(peer_->Uri(kQuick));
  Outcome first = d.Run("admin", R"({"serverStatus": 1})");
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.reply["uptime"], 10);
  Outcome second = d.Run("admin", R"({"serverStatus": 1})");
  EXPECT_EQ(second.code, 6u);
  for (int i = 0; i < 2; ++i) {  // the last one repeats
    Outcome third = d.Run("admin", R"({"serverStatus": 1})");
    EXPECT_EQ(third.reply["uptime"], 12);
  }
  // Replaces the sequence for a single answer. The old sequence does not come back afterwards.
  peer_->SetReply("serverStatus", R"({"uptime": 1})", 1);
  EXPECT_EQ(d.Run("admin", R"({"serverStatus": 1})").reply["uptime"], 1);
  // Spent: the world's reply again.
  EXPECT_TRUE(d.Run("admin", R"({"serverStatus": 1})").reply.contains("wiredTiger"));
}

TEST_F(MongoPeerFaults, ScriptedHelloChangesWhatTheDriverSees) {
  // Scripted before the Driver exists, so the reply is in place from the first connection on. The
  // default world would report wire version 17 and no "msg", so both values checked below can only
  // come from the script.
  peer_->SetReply("isMaster", R"({"ismaster": true, "msg": "isdbgrid", "maxWireVersion": 9})");
  Driver d(peer_->Uri(kQuick));
  Outcome o = d.Run("admin", R"({"isMaster": 1})");
  ASSERT_TRUE(o.ok) << o.message;
  EXPECT_EQ(o.reply["msg"], "isdbgrid");
  EXPECT_EQ(o.reply["maxWireVersion"], 9);
}

}  // namespace
}  // namespace qx::testpeers
