// The driver layer against the MongoDB test server: commands and their errors as the one error
// type reports them, validated replies, finds and listings, the pool's bounds, TLS and the
// driver's own log lines.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "agents/dbconnectors/mongo-connector/mongo_client.h"
#include "agents/dbconnectors/mongo-connector/reconnect.h"
#include "agents/dbconnectors/mongo-connector/tls.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "peers/mongo_peer.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"
#include "support/wait_until.h"

namespace qx::mongoconnector {
namespace {

using testpeers::MongoPeer;
using testpeers::MongoPeerOptions;

const std::string* TextOf(const bsondoc::Document& d, std::string_view key) {
  const auto* v = d.Get(key);
  return v ? v->get_if<std::string>() : nullptr;
}

class MongoClientPeer : public testsupport::MongoPeerTest<> {
 protected:
  static void SetUpTestSuite() {
    MongoPeerOptions o;
    o.users = {"root:root-Secret1"};
    StartMongoPeer(o);
  }
  void SetUp() override { ResetMongo(); }

  // The clients' back-off before they connect again waits on this clock, which moves only
  // when a test says so.
  static runtime::ManualClock& Clock() {
    static auto* clock = new runtime::ManualClock();
    return *clock;
  }
  // Past any wait of the back-off: the next command may connect again.
  static void PastBackoff() { Clock().Advance(ReconnectBackoff::kLongest); }

  static ClientOptions Opts(std::string user = "root", std::string pass = "root-Secret1") {
    ClientOptions o;
    o.host = "127.0.0.1";
    o.port = mongo_->port();
    o.user = std::move(user);
    o.pass = std::move(pass);
    o.timeout = std::chrono::milliseconds(1500);
    o.clock = &Clock();
    return o;
  }
  static std::shared_ptr<Client> Make(const ClientOptions& o = Opts()) {
    auto c = Client::Create(o);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return *c;
  }
};

TEST_F(MongoClientPeer, CommandsAndTheHandshake) {
  auto c = Make();
  ASSERT_TRUE(c->Ping().ok());
  auto r = c->RunCommand("admin", {{"buildInfo", 1}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto doc = r->Decode();
  ASSERT_TRUE(doc.ok());
  ASSERT_TRUE(TextOf(*doc, "version"));
  EXPECT_EQ(*TextOf(*doc, "version"), mongo_->World()["version"].get<std::string>());
  // The application name and the login reach the server.
  bool saw_app = false;
  for (const auto& conn : mongo_->Connections()) {
    if (conn["app"] == "KJZ" && conn["user"] == "root") saw_app = true;
  }
  EXPECT_TRUE(saw_app);
  auto cmds = mongo_->CommandsNamed("buildInfo");
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0]["db"], "admin");
  EXPECT_EQ(cmds[0]["user"], "root");
}

TEST_F(MongoClientPeer, CommandErrorsCarryCodeAndName) {
  auto c = Make();
  mongo_->Fault(R"({"command": "serverStatus", "kind": "error",
                   "error": {"code": 13, "codeName": "Unauthorized", "errmsg": "not authorized on admin"}})");
  auto r = c->RunCommand("admin", {{"serverStatus", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kCommand);
  EXPECT_EQ(r.error().message(), "(Unauthorized) not authorized on admin");
  EXPECT_EQ(r.error().server_code(), 13);
  EXPECT_EQ(r.error().code(), "13");

  auto unknown = c->RunCommand("admin", {{"noSuchThing", 1}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "(CommandNotFound) no such command: 'noSuchThing'");
  EXPECT_EQ(unknown.error().server_code(), 59);

  // A standalone server is not in a replica set.
  auto rs = c->RunCommand("admin", {{"replSetGetStatus", 1}});
  ASSERT_FALSE(rs.ok());
  EXPECT_EQ(rs.error().code_name(), "NoReplicationEnabled");
  EXPECT_NE(rs.error().message().find("not running with --replSet"), std::string::npos);

  // An {ok: 0} that the driver would pass: scripted raw, without a driver error.
  mongo_->Script(R"({"command": "hostInfo", "reply": {"ok": 0, "errmsg": "nope", "code": 8000,
                   "codeName": "AtlasError"}, "raw": true})");
  auto raw = c->RunCommand("admin", {{"hostInfo", 1}});
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().message(), "(AtlasError) nope");
}

TEST_F(MongoClientPeer, CorruptRepliesAreDecodeErrors) {
  auto c = Make();
  for (const char* how : {"element-type", "utf8", "message-length"}) {
    SCOPED_TRACE(how);
    mongo_->Fault(
        std::string(R"({"command": "serverStatus", "kind": "corrupt", "times": 1, "how": ")") +
        how + "\"}");
    auto r = c->RunCommand("admin", {{"serverStatus", 1}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::kDecode) << r.error().message();
    PastBackoff();  // the message-length error closes the connection
  }
  // A reply without "ok" is not taken for a success either.
  mongo_->Script(R"({"command": "hostInfo", "reply": {"system": {}}, "raw": true})");
  auto r = c->RunCommand("admin", {{"hostInfo", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid reply: no \"ok\" field");
  EXPECT_TRUE(c->RunCommand("admin", {{"serverStatus", 1}}).ok());
}

// A reply read in place: the same bytes, or the same error, as the reply RunCommand returns.
TEST_F(MongoClientPeer, RepliesReadInPlaceAreTheRepliesOrTheirErrors) {
  auto c = Make();
  struct Case {
    const char* name;
    const char* fault;   // for each of the two commands; empty: none
    const char* script;  // the serverStatus reply, raw; empty: none
  };
  const Case cases[] = {
      {"sound", "", R"({"command": "serverStatus", "reply": {"ok": 1, "host": "h", "mem":
                   {"bits": 64, "supported": true}, "asserts": [1, 2.5]}, "raw": true})"},
      {"element-type",
       R"({"command": "serverStatus", "kind": "corrupt", "times": 2, "how": "element-type"})", ""},
      {"utf8", R"({"command": "serverStatus", "kind": "corrupt", "times": 2, "how": "utf8"})", ""},
      {"no ok", "", R"({"command": "serverStatus", "reply": {"uptime": 5}, "raw": true})"},
      {"ok 0", "", R"({"command": "serverStatus", "reply": {"ok": 0, "errmsg": "nope", "code": 8000,
                   "codeName": "AtlasError"}, "raw": true})"},
      {"ok text", "", R"({"command": "serverStatus", "reply": {"ok": "yes"}, "raw": true})"},
      {"database name", "", ""},  // a name that would change the command
  };
  const auto cmd = Command::Encode({{"serverStatus", 1}});
  ASSERT_TRUE(cmd.ok());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    mongo_->Clear();
    if (*k.fault) mongo_->Fault(k.fault);
    if (*k.script) mongo_->Script(k.script);
    const std::string db = std::string_view(k.name) == "database name" ? "a.b" : "admin";
    auto bytes = c->RunCommand(db, {{"serverStatus", 1}});
    std::optional<std::string> read;
    auto st = c->ReadCommand(
        db, *cmd, [&read](std::span<const uint8_t> r) { read.emplace(r.begin(), r.end()); });
    ASSERT_EQ(st.ok(), bytes.ok());
    EXPECT_EQ(read.has_value(), st.ok());  // a reply that fails is not handed out
    if (bytes.ok()) {
      EXPECT_EQ(read, bytes->bytes());
    } else {
      EXPECT_EQ(st.error().kind(), bytes.error().kind());
      EXPECT_EQ(st.error().message(), bytes.error().message());
      EXPECT_EQ(st.error().code_name(), bytes.error().code_name());
    }
    if (db != "admin") {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), "error getting database a.b");
    }
  }
}

// Whether the server has seen the connection `conn` closed, waited for: the client closes it
// when it refuses a reply, and the server notices when it next reads.
bool ClosedAtServer(MongoPeer& peer, const nlohmann::json& conn) {
  return testsupport::WaitUntil([&] {
    for (const auto& c : peer.Connections()) {
      if (c["conn"] == conn) return !c["open"].get<bool>();
    }
    return false;
  });
}

// Replies whose lengths inside the message lie: libmongoc alone reads past the message and
// crashes. Each fails its command with a decode error that says why, and closes that
// connection; the next command is answered on a new one.
TEST_F(MongoClientPeer, LyingRepliesFailTheCommandAndTheirConnection) {
  struct Case {
    const char* how;
    const char* why;
  };
  const Case cases[] = {
      {"kind0-length-3", "kind-0 section at offset 21: length 3"},
      {"kind0-length-huge", "kind-0 section at offset 21: length 2147483632"},
      {"kind1-length-2", "kind-1 section"},
      {"kind1-length-huge", "kind-1 section"},
      {"message-length-short", "kind-0 section at offset 21"},
      {"section-kind", "kind 7 is not allowed"},
  };
  auto c = Make();
  ASSERT_TRUE(c->Ping().ok());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.how);
    mongo_->Reset();
    mongo_->Fault(
        std::string(R"({"command": "serverStatus", "kind": "corrupt", "times": 1, "how": ")") +
        k.how + "\"}");
    auto bad = c->RunCommand("admin", {{"serverStatus", 1}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::kDecode) << bad.error().message();
    EXPECT_EQ(bad.error().message().rfind("invalid reply: ", 0), 0u) << bad.error().message();
    EXPECT_NE(bad.error().message().find(k.why), std::string::npos) << bad.error().message();
    PastBackoff();
    auto good = c->RunCommand("admin", {{"serverStatus", 1}});
    ASSERT_TRUE(good.ok()) << good.error().message();
    auto sent = mongo_->CommandsNamed("serverStatus");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["answer"], "fault:corrupt");
    EXPECT_NE(sent[0]["conn"], sent[1]["conn"]) << "the lying connection was kept";
    EXPECT_TRUE(ClosedAtServer(*mongo_, sent[0]["conn"])) << "the lying connection is still open";
  }
}

// The handshake and the heartbeats run on the client's own connections, through the same
// checks (their replies are OP_REPLY).
TEST_F(MongoClientPeer, LyingHandshakeRepliesAreRefusedToo) {
  for (const char* how : {"kind0-length-huge", "kind1-length-huge", "section-kind"}) {
    SCOPED_TRACE(how);
    ClientOptions o = Opts();
    o.timeout = std::chrono::milliseconds(600);
    auto c = Make(o);
    mongo_->Fault(std::string(R"({"command": "hello", "kind": "corrupt", "include_hello": true,
                                 "how": ")") +
                  how + "\"}");
    auto r = c->RunCommand("admin", {{"ping", 1}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::kServerSelection) << r.error().message();
    mongo_->ClearFaults();
    PastBackoff();
    auto again = c->RunCommand("admin", {{"ping", 1}});
    EXPECT_TRUE(again.ok()) << again.error().message();
  }
}

// The serverStatus replies scripted as {"served": 1}, {"served": 2}, ...: the n-th request of
// the server gets the n-th.
void ScriptCountedStatus(MongoPeer& peer, int n) {
  std::string replies = "[";
  for (int i = 1; i <= n; ++i) {
    replies += (i > 1 ? ", " : "") + std::string(R"({"served": )") + std::to_string(i) + "}";
  }
  peer.Script(R"({"command": "serverStatus", "replies": )" + replies + "]}");
}

// What a counted serverStatus reply says it is.
int64_t Served(const Reply& r) {
  auto doc = r.Decode();
  if (!doc.ok() || doc->Get("served") == nullptr) return -1;
  const auto& v = *doc->Get("served");
  if (const auto* i = v.get_if<int32_t>()) return *i;
  if (const auto* l = v.get_if<int64_t>()) return *l;
  return -1;
}

// A sound reply that answers another request (the reply before it sent again, or a
// responseTo off by one) fails the command it is read for with the wire error and closes the
// connection; every command after it gets its own reply, the one the server served it.
TEST_F(MongoClientPeer, RepliesThatAnswerAnotherRequestAreRefused) {
  struct Case {
    const char* kind;
    int refused;  // the command that fails: the first after the fault, or the one after it
    const char* why;
  };
  const Case cases[] = {
      {"reply-twice", 2, "invalid reply: responseTo "},
      {"response-to-off-by-one", 1, "invalid reply: responseTo "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind);
    mongo_->Clear();
    mongo_->Reset();
    ScriptCountedStatus(*mongo_, 20);
    auto c = Make();
    auto first = c->RunCommand("admin", {{"serverStatus", 1}});
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(Served(*first), 1);
    mongo_->Fault(std::string(R"({"command": "serverStatus", "times": 1, "kind": ")") + k.kind +
                  "\"}");
    for (int i = 1; i <= 5; ++i) {
      SCOPED_TRACE(i);
      auto r = c->RunCommand("admin", {{"serverStatus", 1}});
      const auto served = mongo_->CommandsNamed("serverStatus");
      if (i == k.refused) {
        ASSERT_FALSE(r.ok()) << "took the reply served " << Served(*r);
        EXPECT_EQ(r.error().kind(), ErrorKind::kDecode) << r.error().message();
        EXPECT_EQ(r.error().message().rfind(k.why, 0), 0u) << r.error().message();
        EXPECT_TRUE(ClosedAtServer(*mongo_, served.back()["conn"]))
            << "the connection of the refused reply is still open";
        PastBackoff();
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().message();
      // The reply the server served to this very request.
      EXPECT_EQ(Served(*r), static_cast<int64_t>(served.size()));
    }
  }
}

// The same on the handshake and the login. The driver numbers the handshake's requests apart
// from the commands': a hello reply sent twice is read by the login's first command, which
// has the same requestID but awaits an OP_MSG (a bare libmongoc 1.23 then crashes).
TEST_F(MongoClientPeer, HandshakeAndLoginRepliesThatAnswerAnotherRequestAreRefused) {
  struct Case {
    const char* command;
    const char* kind;
    ErrorKind error;
    const char* why;  // the start of the text; empty: any
  };
  const Case cases[] = {
      {"hello", "reply-twice", ErrorKind::kDecode, "invalid reply: OP_REPLY answers request"},
      {"hello", "response-to-off-by-one", ErrorKind::kServerSelection, ""},
      {"saslContinue", "reply-twice", ErrorKind::kDecode, "invalid reply: responseTo "},
      {"saslContinue", "response-to-off-by-one", ErrorKind::kDecode, "invalid reply: responseTo "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.command) + " " + k.kind);
    ClientOptions o = Opts();
    o.timeout = std::chrono::milliseconds(600);
    auto c = Make(o);
    mongo_->Fault(std::string(R"({"include_hello": true, "command": ")") + k.command +
                  R"(", "kind": ")" + k.kind + "\"}");
    auto r = c->RunCommand("admin", {{"ping", 1}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), k.error) << r.error().message();
    EXPECT_EQ(r.error().message().rfind(k.why, 0), 0u) << r.error().message();
    mongo_->ClearFaults();
    PastBackoff();
    auto again = c->RunCommand("admin", {{"ping", 1}});
    EXPECT_TRUE(again.ok()) << again.error().message();
  }
}

// No request of the agent's asks for more replies than one (exhaustAllowed), even of a server
// that offers the streaming protocol: a reply with moreToCome is never awaited.
TEST_F(MongoClientPeer, NoRequestAsksForExhaust) {
  auto hello = mongo_->World()["replies"]["hello"];
  hello["topologyVersion"] = {{"processId", {{"$oid", "5f1a2b3c4d5e6f7a8b9c0d1e"}}},
                              {"counter", {{"$numberLong", "0"}}}};
  mongo_->Script(nlohmann::json{{"command", "hello"}, {"reply", hello}}.dump());
  mongo_->SetCollection("shop.items",
                        R"([{"_id": 1}, {"_id": 2}, {"_id": 3}, {"_id": 4}, {"_id": 5}])");
  auto c = Make();
  ASSERT_TRUE(c->Ping().ok());
  ASSERT_TRUE(c->RunCommand("admin", {{"serverStatus", 1}}).ok());
  FindOptions f;
  f.batch_size = 2;
  auto cur = c->Find("shop", "items", f);
  ASSERT_TRUE(cur.ok());
  while (true) {
    auto d = cur->Next();
    ASSERT_TRUE(d.ok()) << d.error().message();
    if (!*d) break;
  }
  EXPECT_EQ(mongo_->CommandsNamed("getMore").size(), 2u);
  // OP_MSG: moreToCome, exhaustAllowed; OP_QUERY: TailableCursor, Exhaust.
  const uint32_t msg_bits = 2U | 1U << 16, query_bits = 2U | 1U << 6;
  for (const auto& cmd : mongo_->Commands(true)) {
    const uint32_t flags = cmd["flags"].is_number() ? cmd["flags"].get<uint32_t>() : 0;
    EXPECT_EQ(flags & (cmd["op"] == "msg" ? msg_bits : query_bits), 0u) << cmd.dump();
  }
}

// The test server sends U+FFFF in a string as bytes that are not UTF-8. Only the texts of the
// array named leave a reply; any other bad text still fails it.
TEST_F(MongoClientPeer, TextsThatAreNotUtf8LeaveOnlyTheirList) {
  auto c = Make();
  struct Case {
    const char* name;
    const char* reply;
    const char* list;  // empty: the strict RunCommand
    bool ok;
    std::vector<std::string> lines;
    uint64_t dropped;
  } cases[] = {
      {"clean", R"({"log": ["a", "b"]})", "log", true, {"a", "b"}, 0},
      {"bad lines left out",
       R"({"log": ["\uffffa", "b", "c\uffff", "d"]})",
       "log",
       true,
       {"b", "d"},
       2},
      {"every line bad", R"({"log": ["\uffff"]})", "log", true, {}, 1},
      {"strict", R"({"log": ["a", "\uffff"]})", "", false, {}, 0},
      {"bad text outside the list", R"({"log": ["a"], "note": "\uffff"})", "log", false, {}, 0},
      {"bad text in another list", R"({"log": ["a"], "other": ["\uffff"]})", "log", false, {}, 0},
      {"bad text in a document of the list", R"({"log": [{"s": "\uffff"}]})", "log", false, {}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    mongo_->Script(std::string(R"({"command": "getLog", "reply": )") + k.reply + "}");
    uint64_t dropped = 0;
    auto r = *k.list ? c->RunCommand("admin", {{"getLog", "global"}}, k.list, &dropped)
                     : c->RunCommand("admin", {{"getLog", "global"}});
    EXPECT_EQ(dropped, k.dropped);
    ASSERT_EQ(r.ok(), k.ok) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), ErrorKind::kDecode);
      continue;
    }
    auto doc = r->Decode();
    ASSERT_TRUE(doc.ok());
    std::vector<std::string> lines;
    for (const auto& v : doc->Get("log")->get<bsondoc::Array>()) {
      lines.push_back(v.get<std::string>());
    }
    EXPECT_EQ(lines, k.lines);
    EXPECT_NE(doc->Get("ok"), nullptr);
  }
}

// A document of a find holding a text that is not UTF-8 ends the cursor, unless the find asks
// for such documents to be passed over: then the rest of the batch, and the next, still come;
// the same through every reader of the cursor (bytes, their view, or decoded documents).
TEST_F(MongoClientPeer, FindPassesOverDocumentsWithTextsThatAreNotUtf8) {
  std::string docs = "[";
  for (int i = 0; i < 150; ++i) {
    if (i) docs += ",";
    const bool bad = i == 1 || i == 120;
    docs += R"({"_id": )" + std::to_string(i) + R"(, "s": ")" + (bad ? "\\uffff" : "x") + R"("})";
  }
  mongo_->SetCollection("shop.entries", docs + "]");
  auto c = Make();
  enum Reader { kBytes, kView, kDecoded };
  const std::pair<Reader, bool> readings[] = {{kBytes, false}, {kBytes, true},    {kView, false},
                                              {kView, true},   {kDecoded, false}, {kDecoded, true}};
  for (const auto& [reader, skip] : readings) {
    SCOPED_TRACE(std::string(skip ? "passed over" : "strict") + ", reader " +
                 std::to_string(reader));
    FindOptions o;
    o.skip_invalid_texts = skip;
    auto cur = c->Find("shop", "entries", o);
    ASSERT_TRUE(cur.ok());
    std::vector<int> ids;
    std::optional<DriverError> failed;
    for (;;) {
      std::optional<bsondoc::Document> doc;
      if (reader == kDecoded) {
        auto d = cur->NextDocument();
        if (!d.ok()) failed = d.error();
        if (d.ok() && *d) doc = std::move(**d);
      } else if (reader == kView) {
        auto d = cur->NextView();
        if (!d.ok()) failed = d.error();
        if (d.ok() && *d) doc = *bsondoc::Decode(**d);
      } else {
        auto d = cur->Next();
        if (!d.ok()) failed = d.error();
        if (d.ok() && *d) doc = *(*d)->Decode();
      }
      if (!doc) break;
      ids.push_back(doc->Get("_id")->get<int32_t>());
    }
    if (!skip) {
      EXPECT_EQ(ids, std::vector<int>{0});
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->kind(), ErrorKind::kDecode);
      continue;
    }
    EXPECT_FALSE(failed) << failed->message();
    EXPECT_EQ(ids.size(), 148u);
    EXPECT_EQ(cur->Skipped(), 2u);
  }
}

TEST_F(MongoClientPeer, LostRepliesAndLogins) {
  auto c = Make();
  ASSERT_TRUE(c->Ping().ok());
  mongo_->Fault(R"({"command": "serverStatus", "kind": "no-reply", "times": 1})");
  auto r = c->RunCommand("admin", {{"serverStatus", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kOther) << r.error().message();
  PastBackoff();
  mongo_->Fault(R"({"command": "serverStatus", "kind": "close-mid-reply", "times": 1})");
  r = c->RunCommand("admin", {{"serverStatus", 1}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kOther) << r.error().message();
  EXPECT_EQ(mongo_->CommandsNamed("serverStatus").back()["answer"], "fault:close-mid-reply");

  auto wrong = Make(Opts("root", "wrong-password"));
  auto st = wrong->Ping();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::kAuthentication) << st.error().message();
  EXPECT_EQ(st.error().message().find("wrong-password"), std::string::npos);
}

// The connections made to the test server so far, and those that logged in.
struct Made {
  size_t connections = 0;
  size_t logins = 0;
};
Made MadeSoFar(MongoPeer& peer) {
  Made n;
  for (const auto& conn : peer.Connections()) {
    ++n.connections;
    if (!conn["user"].is_null()) ++n.logins;
  }
  return n;
}

// After a connection is lost, connecting again waits on the back-off: until the clock moves,
// every command that would need a new connection fails at once, with an error that names its
// own command, the wait and the error that lost the connection, whose kind it keeps; nothing
// connects or logs in. Once the server answers soundly and the wait is over, the next command
// connects and succeeds.
TEST_F(MongoClientPeer, ConnectingAgainWaitsOnTheBackoff) {
  struct Case {
    const char* name;
    const char* fault;
    const char* why;  // the start of the error
  };
  const Case cases[] = {
      {"refused replies",
       R"({"command": "currentOp", "kind": "corrupt", "how": "kind0-length-huge"})",
       "invalid reply: OP_MSG kind-0 section"},
      {"replies answering another request",
       R"({"command": "currentOp", "kind": "response-to-off-by-one"})",
       "invalid reply: responseTo "},
      {"connections closed mid-reply", R"({"command": "currentOp", "kind": "close-mid-reply"})",
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    mongo_->Reset();
    auto c = Make();
    ASSERT_TRUE(c->Ping().ok());
    const Made before = MadeSoFar(*mongo_);
    mongo_->Fault(k.fault);
    auto lost = c->RunCommand("admin", {{"currentOp", 1}});
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().message().rfind(k.why, 0), 0u) << lost.error().message();
    for (int i = 0; i < 25; ++i) {
      for (const char* name : {"currentOp", "serverStatus"}) {
        auto r = c->RunCommand("admin", {{name, 1}});
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().message(), "Failed to send \"" + std::string(name) +
                                           "\" command with database \"admin\": not connecting "
                                           "again for 100ms after: " +
                                           lost.error().message());
        EXPECT_EQ(r.error().kind(), lost.error().kind());
        EXPECT_TRUE(r.error().NotSent());
      }
    }
    const std::string why = ": not connecting again for 100ms after: " + lost.error().message();
    auto listed = c->ListCollectionNames("shop");
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message(),
              "Failed to send \"listCollections\" command with database \"shop\"" + why);
    auto found = c->Find("local", "oplog.rs", FindOptions{});
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message(),
              "Failed to send \"find\" command with database \"local\"" + why);
    const Made during = MadeSoFar(*mongo_);
    EXPECT_EQ(during.connections, before.connections);
    EXPECT_EQ(during.logins, before.logins);
    EXPECT_EQ(mongo_->CommandsNamed("currentOp").size(), 1u);
    EXPECT_TRUE(mongo_->CommandsNamed("serverStatus").empty());

    mongo_->ClearFaults();
    Clock().Advance(ReconnectBackoff::kFirst);
    auto again = c->RunCommand("admin", {{"currentOp", 1}});
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(c->RunCommand("admin", {{"serverStatus", 1}}).ok());
    const Made after = MadeSoFar(*mongo_);
    EXPECT_EQ(after.connections, before.connections + 1);
    EXPECT_EQ(after.logins, before.logins + 1);
  }
}

// The back-off is the client's, shared by every task using it: after each wait one of them
// connects, and while that attempt fails the wait doubles, up to its cap; the first command
// that succeeds ends it, so that the next loss waits the shortest time again.
TEST_F(MongoClientPeer, OneAttemptAfterEachWaitWhichDoublesUntilACommandSucceeds) {
  using std::chrono::milliseconds;
  auto c = Make();
  ASSERT_TRUE(c->Ping().ok());
  const Made base = MadeSoFar(*mongo_);
  mongo_->Fault(R"({"command": "serverStatus", "kind": "corrupt", "how": "section-kind"})");
  ASSERT_FALSE(c->RunCommand("admin", {{"serverStatus", 1}}).ok());
  const milliseconds waits[] = {milliseconds(100),  milliseconds(200),  milliseconds(400),
                                milliseconds(800),  milliseconds(1600), milliseconds(3200),
                                milliseconds(5000), milliseconds(5000)};
  size_t attempts = 0;
  for (milliseconds wait : waits) {
    SCOPED_TRACE(wait.count());
    Clock().Advance(wait - milliseconds(1));
    EXPECT_FALSE(c->RunCommand("admin", {{"serverStatus", 1}}).ok());
    EXPECT_EQ(MadeSoFar(*mongo_).connections, base.connections + attempts) << "connected early";
    Clock().Advance(milliseconds(1));
    std::atomic<int> failed{0};
    {
      std::vector<runtime::Thread> tasks;
      for (int i = 0; i < 6; ++i) {
        tasks.emplace_back("status" + std::to_string(i), [&] {
          if (!c->RunCommand("admin", {{"serverStatus", 1}}).ok()) ++failed;
        });
      }
    }
    ++attempts;
    EXPECT_EQ(failed.load(), 6);
    const Made now = MadeSoFar(*mongo_);
    EXPECT_EQ(now.connections, base.connections + attempts);
    EXPECT_EQ(now.logins, base.logins + attempts);
    EXPECT_EQ(mongo_->CommandsNamed("serverStatus").size(), 1 + attempts);
  }
  mongo_->ClearFaults();
  Clock().Advance(ReconnectBackoff::kLongest);
  ASSERT_TRUE(c->RunCommand("admin", {{"serverStatus", 1}}).ok());
  mongo_->Fault(R"({"command": "serverStatus", "kind": "corrupt", "how": "section-kind",
                   "times": 1})");
  ASSERT_FALSE(c->RunCommand("admin", {{"serverStatus", 1}}).ok());
  Clock().Advance(ReconnectBackoff::kFirst);
  EXPECT_TRUE(c->RunCommand("admin", {{"serverStatus", 1}}).ok());
}

TEST_F(MongoClientPeer, NothingListening) {
  testsupport::CapturedLog log(log::DEBUG);
  auto c = Make();
  mongo_->Fault(R"({"kind": "refuse"})");
  auto st = c->Ping();
  mongo_->ClearFaults();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::kServerSelection);
  const std::string& m = st.error().message();
  EXPECT_EQ(m.substr(m.size() - 20), "no reachable servers") << m;
  // The driver's own lines reach the log at their level.
  bool driver_line = false;
  for (const auto& l : log.Lines()) driver_line = driver_line || l.rfind("[DEBUG] mongoc ", 0) == 0;
  EXPECT_TRUE(driver_line) << log.Text();
}

TEST_F(MongoClientPeer, FindWithFilterProjectionSortAndLimit) {
  std::string docs = "[";
  for (int i = 0; i < 150; ++i) {
    if (i) docs += ",";
    docs += R"({"_id": )" + std::to_string(i) + R"(, "n": )" + std::to_string(i % 10) +
            R"(, "pad": "x"})";
  }
  mongo_->SetCollection("shop.orders", docs + "]");
  auto c = Make();
  FindOptions o;
  o.filter = {{"n", bsondoc::Document{{"$gt", 7}}}};
  o.projection = bsondoc::Document{{"pad", 0}};
  o.sort = bsondoc::Document{{"_id", -1}};
  o.limit = 5;
  auto cur = c->Find("shop", "orders", o);
  ASSERT_TRUE(cur.ok());
  std::vector<int> ids;
  for (;;) {
    auto d = cur->Next();
    ASSERT_TRUE(d.ok()) << d.error().message();
    if (!*d) break;
    auto doc = (*d)->Decode();
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->Get("pad"), nullptr);
    ids.push_back(doc->Get("_id")->get<int32_t>());
  }
  EXPECT_EQ(ids, (std::vector<int>{149, 148, 139, 138, 129}));

  // Every document, over several batches.
  auto all = c->Find("shop", "orders", FindOptions{});
  ASSERT_TRUE(all.ok());
  int n = 0;
  for (;;) {
    auto d = all->Next();
    ASSERT_TRUE(d.ok()) << d.error().message();
    if (!*d) break;
    ++n;
  }
  EXPECT_EQ(n, 150);
  EXPECT_FALSE(mongo_->CommandsNamed("getMore").empty());

  // A failure the server reports on a later batch ends the cursor with that error.
  mongo_->Fault(R"({"command": "getMore", "kind": "error",
                   "error": {"code": 43, "codeName": "CursorNotFound", "errmsg": "cursor id 7 not found"}})");
  auto broken = c->Find("shop", "orders", FindOptions{});
  ASSERT_TRUE(broken.ok());
  std::optional<DriverError> err;
  for (int i = 0; i < 1000 && !err; ++i) {
    auto d = broken->Next();
    if (!d.ok())
      err = d.error();
    else if (!*d)
      break;
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "(CursorNotFound) cursor id 7 not found");
  EXPECT_FALSE(broken->Next().value());  // finished

  mongo_->ClearFaults();
  auto one = c->FindOne("shop", "orders", {{"_id", 3}});
  ASSERT_TRUE(one.ok()) << one.error().message();
  ASSERT_TRUE(*one);
  auto none = c->FindOne("shop", "orders", {{"_id", 1000}});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  auto dbs = c->ListDatabaseNames();
  ASSERT_TRUE(dbs.ok()) << dbs.error().message();
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), "admin"), dbs->end());
  auto colls = c->ListCollectionNames("shop");
  ASSERT_TRUE(colls.ok()) << colls.error().message();
  EXPECT_NE(std::find(colls->begin(), colls->end(), "orders"), colls->end());
  auto idx = c->ListIndexes("shop", "orders");
  ASSERT_TRUE(idx.ok());
  EXPECT_TRUE(idx->Next().ok());
  EXPECT_FALSE(c->RunCommand("a.b", {{"ping", 1}}).ok());
}

TEST_F(MongoClientPeer, PoolBoundsAndAFullPoolNeverBlocksForEver) {
  // Eight tasks at once share at most three connections.
  mongo_->Fault(R"({"command": "serverStatus", "kind": "delay", "delay_ms": 100})");
  // Waiting for a connection is bounded by the time-out; under a sanitizer on a busy machine
  // three SCRAM log-ins alone can take longer than the fixture's 1.5 s.
  ClientOptions roomy = Opts();
  roomy.timeout = std::chrono::seconds(30);
  auto c = Make(roomy);
  std::atomic<int> ok{0};
  {
    std::vector<runtime::Thread> tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.emplace_back("status" + std::to_string(i), [&] {
        if (c->RunCommand("admin", {{"serverStatus", 1}}).ok()) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 8);
  std::set<int64_t> conns;
  for (const auto& cmd : mongo_->CommandsNamed("serverStatus"))
    conns.insert(cmd["conn"].get<int64_t>());
  EXPECT_GE(conns.size(), 1u);
  EXPECT_LE(conns.size(), 3u);
  mongo_->ClearFaults();

  // With its only connection lent to a cursor, a command gives up once the time-out has passed
  // on the client's clock.
  ClientOptions one = Opts();
  one.max_pool_size = 1;
  one.timeout = std::chrono::milliseconds(300);
  auto small = Make(one);
  auto held = small->Find("admin", "system.version", FindOptions{});
  ASSERT_TRUE(held.ok());
  const size_t pending = Clock().Pending();
  std::optional<DriverResult<Reply>> r;
  {
    runtime::Thread ping("ping", [&] { r.emplace(small->RunCommand("admin", {{"ping", 1}})); });
    Clock().WaitForPending(pending + 1);  // the command waits for a connection
    Clock().Advance(one.timeout);
  }
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().message(), "timed out waiting for a free connection of the pool");
}

TEST_F(MongoClientPeer, AdminOnlyCommandsGoToAdmin) {
  auto c = Make();
  auto conn = MongoDBConnector::New(c, "shop");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->RunCommandDefaultDB({{"getCmdLineOpts", 1}}).ok());
  ASSERT_TRUE(conn->RunCommandDefaultDB({{"connectionStatus", 1}}).ok());
  ASSERT_TRUE(conn->RunCommand("shop", {{"listDatabases", 1}}).ok());
  EXPECT_EQ(mongo_->CommandsNamed("getCmdLineOpts")[0]["db"], "admin");
  EXPECT_EQ(mongo_->CommandsNamed("listDatabases")[0]["db"], "admin");
  EXPECT_EQ(mongo_->CommandsNamed("connectionStatus")[0]["db"], "shop");
  EXPECT_FALSE(MongoDBConnector::New(c, ""));
  EXPECT_FALSE(MongoDBConnector::New(nullptr, "admin"));
}

class MongoClientTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new testsupport::TempDir("conn-tls"); }
  static void TearDownTestSuite() { delete dir_; }
  static MongoPeerOptions Options(bool require) {
    MongoPeerOptions o;
    o.tls = true;
    o.require_client_cert = require;
    o.tls_dir = dir_->path();
    return o;
  }
  static DriverStatus PingWith(const MongoPeer& peer, const std::string& ca,
                               const std::string& key) {
    auto tls =
        PrepareTLS(ca.empty() ? "" : peer.tls_file(ca), key.empty() ? "" : peer.tls_file(key));
    if (!tls.ok()) return tls.error();
    auto c = Client::Create(TlsOptions(peer, *tls));
    if (!c.ok()) return c.error();
    return (*c)->Ping();
  }
  static ClientOptions TlsOptions(const MongoPeer& peer, const TLSOptions& tls) {
    ClientOptions o;
    o.host = "127.0.0.1";
    o.port = peer.port();
    o.timeout = std::chrono::milliseconds(1500);
    o.tls = tls;
    o.clock = &Clock();
    return o;
  }
  static runtime::ManualClock& Clock() {
    static auto* clock = new runtime::ManualClock();
    return *clock;
  }
  static inline testsupport::TempDir* dir_ = nullptr;
};

// The replies are checked as decrypted: good ones pass, a lying one is refused.
TEST_F(MongoClientTls, RepliesAreCheckedAboveTheEncryption) {
  MongoPeer peer(Options(false));
  auto tls = PrepareTLS(peer.tls_file("ca.pem"), "");
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  auto c = Client::Create(TlsOptions(peer, *tls));
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE((*c)->RunCommand("admin", {{"serverStatus", 1}}).ok());
  peer.Fault(R"({"command": "serverStatus", "kind": "corrupt", "how": "kind0-length-huge",
                 "times": 1})");
  auto bad = (*c)->RunCommand("admin", {{"serverStatus", 1}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::kDecode) << bad.error().message();
  EXPECT_NE(bad.error().message().find("kind-0 section"), std::string::npos)
      << bad.error().message();
  Clock().Advance(ReconnectBackoff::kLongest);  // past the wait before connecting again
  auto good = (*c)->RunCommand("admin", {{"serverStatus", 1}});
  EXPECT_TRUE(good.ok()) << good.error().message();
}

TEST_F(MongoClientTls, CertificateMatrix) {
  testsupport::CapturedLog log;
  MongoPeer optional(Options(false));
  MongoPeer required(Options(true));
  struct Case {
    bool require;
    std::string ca, key;
    bool ok;
  } cases[] = {
      {false, "ca.pem", "", true},
      {false, "ca.pem", "client.pem", true},
      {false, "other-ca.pem", "", false},  // the server's certificate is not trusted
      {false, "", "", false},              // the system's authorities do not know the test CA
      {false, "ca.pem", "ca.pem", true},   // swapped files: warned, no client certificate
      {true, "ca.pem", "client.pem", true},
      {true, "ca.pem", "", false},
      {true, "ca.pem", "other-client.pem", false},
      {true, "ca.pem", "ca.pem", false},
      {false, "missing.pem", "", false},  // never falls back to the system's authorities
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca + " " + c.key + (c.require ? " required" : ""));
    DriverStatus st = PingWith(c.require ? required : optional, c.ca, c.key);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().message());
  }
  EXPECT_TRUE(log.Has("[INFO] TLS enabled but no tlsCAFile"));
  EXPECT_TRUE(log.Has("[INFO] TLS enabled but no tlsCertificateKeyFile"));
  EXPECT_TRUE(log.Has("[WARN] Possible reason: swapping tlsCertificateKeyFile and tlsCAFile"));
  bool saw_client = false;
  for (const auto& conn : optional.Connections()) {
    saw_client = saw_client || !conn["client_cert"].is_null();
  }
  EXPECT_TRUE(saw_client);
}

}  // namespace
}  // namespace qx::mongoconnector
