// The MongoDB test server (tests/peers/mongo_peer.py) as a C++ test fixture.
//
//   qx::testpeers::MongoPeerOptions opts;
//   opts.world = "rs-primary";
//   opts.users = {"root:secret"};
//   qx::testpeers::MongoPeer peer(opts);
//   // mongodb://127.0.0.1:<port>/?directConnection=true&...
//   std::string uri = peer.Uri("appname=KJZ&serverSelectionTimeoutMS=2000");
//   peer.SetReply("serverStatus", R"({"ok": 1, "uptime": 5})", /*times=*/1);
//   peer.Fault(R"({"command": "buildInfo", "kind": "error",
//                  "error": {"code": 13, "codeName": "Unauthorized", "errmsg": "not
//                  authorized"}})");
//   nlohmann::json cmds = peer.Commands();   // what the server received, in order
//
// The constructor starts the server and returns once it accepts connections; destruction
// stops it by its pid. The server never outlives the test process (it watches a pipe on its
// standard input). Everything the control port offers is in the header of mongo_peer.py:
//
//   worlds       standalone-4.2 | -4.4 | -5.0 | -6.0 (wire 8, 9, 13, 17), rs-primary-*,
//                rs-secondary-*, configsvr-*, mongos-*; aliases standalone (6.0), rs-primary,
//                rs-secondary, configsvr (4.2), mongos (4.4). Replies come from
//                tests/fixtures/real as tests/peers/mongo/worlds.json says.
//   users        "name:password[:db]" (db admin by default); any user turns access control
//                on (code 13 "command <name> requires authentication" before authenticating).
//                SCRAM-SHA-256 and SCRAM-SHA-1; a wrong password gives code 18
//                "Authentication failed."; createUser/updateUser/dropUser/usersInfo work.
//   TLS          tls = true: TLS only, with certificates made at start-up in tls_dir():
//                ca.pem, server.pem (127.0.0.1, localhost), client.pem (certificate and key),
//                other-ca.pem (an unrelated CA), other-client.pem (a client of that CA).
//                A client certificate is checked when sent; require_client_cert demands one.
//   faults       Fault(body): kind delay | no-reply | close-mid-reply | error | corrupt (how:
//                element-type | utf8 | message-length, or lying lengths inside the message
//                that crash a bare libmongoc: kind0-length-3 | kind0-length-huge |
//                kind1-length-2 | kind1-length-huge | message-length-short | section-kind) |
//                reply-twice | response-to-off-by-one (a sound reply that answers another
//                request) for a command (or all but hellos),
//                "times" n; refuse | drop | clear act on the server at once.
//   record       Commands(): [{"seq", "command", "db", "doc" (canonical extended JSON), "conn",
//                "user", "auth_db", "op", "flags", "answer"}]; the driver's OP_QUERY handshake and
//                heartbeat hellos only with all = true.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "peers/mongo/http_control.h"
#include "peers/mongo/spawn.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace qx::testpeers {

struct MongoPeerOptions {
  std::string world = "standalone-6.0";
  std::vector<std::string> users;  // "name:password[:db]"
  bool tls = false;
  bool require_client_cert = false;
  // With tls: a directory to take the certificates from (made there when missing) and keep;
  // empty: a temporary directory of this peer's own.
  std::string tls_dir;
  std::string fixtures;  // default: the repository's tests/fixtures/real
  bool verbose = false;  // one line per command on standard error
};

class MongoPeer {
 public:
  explicit MongoPeer(MongoPeerOptions options = {}) : options_(std::move(options)) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     "-B",
                                     qx::testsupport::SourceDir() + "/tests/peers/mongo_peer.py",
                                     "--exit-on-stdin-eof",
                                     "--world",
                                     options_.world};
    if (!options_.fixtures.empty()) argv.insert(argv.end(), {"--fixtures", options_.fixtures});
    for (const auto& u : options_.users) argv.insert(argv.end(), {"--user", u});
    if (options_.tls) {
      if (options_.tls_dir.empty()) {
        own_tls_dir_.emplace("mongo-peer-tls");
        tls_dir_ = own_tls_dir_->path();
      } else {
        tls_dir_ = options_.tls_dir;
      }
      argv.insert(argv.end(), {"--tls-dir", tls_dir_});
      if (options_.require_client_cert) argv.push_back("--tls-require-client-cert");
    }
    if (options_.verbose) argv.push_back("--verbose");
    proc_ = ReadyProcess(argv);
    port_ = proc_.ready().at("port").get<int>();
    control_ = proc_.ready().at("control").get<int>();
  }
  ~MongoPeer() { proc_.Stop(); }
  MongoPeer(const MongoPeer&) = delete;
  MongoPeer& operator=(const MongoPeer&) = delete;

  int port() const { return port_; }
  int control_port() const { return control_; }
  std::string host() const { return "127.0.0.1"; }
  std::string address() const { return host() + ":" + std::to_string(port_); }
  const std::string& tls_dir() const { return tls_dir_; }
  std::string tls_file(const std::string& name) const { return tls_dir_ + "/" + name; }

  // "mongodb://127.0.0.1:<port>/?directConnection=true" followed by "&" + `query` when given.
  std::string Uri(const std::string& query = "") const {
    return "mongodb://" + address() + "/?directConnection=true" +
           (query.empty() ? "" : "&" + query);
  }

  // Scripts the answer to `command` (any database): `ext_json` for `times` answers (0: until
  // replaced or cleared).
  void SetReply(const std::string& command, const std::string& ext_json, int times = 0) {
    Control("POST", "/reply",
            nlohmann::ordered_json{{"command", command},
                                   {"reply", nlohmann::ordered_json::parse(ext_json)},
                                   {"times", times}}
                .dump());
  }
  // The whole /reply body, e.g. {"command": "getLog", "replies": [..., ...], "db": "admin"}.
  void Script(const std::string& body_json) { Control("POST", "/reply", body_json); }
  void Fault(const std::string& body_json) { Control("POST", "/fault", body_json); }
  void ClearFaults() { Control("POST", "/fault", R"({"kind": "clear"})"); }
  // Removes every script and fault.
  void Clear() { Control("POST", "/clear"); }

  nlohmann::json Commands(bool all = false) {
    return Control("GET", all ? "/commands?all=1" : "/commands");
  }
  // The recorded commands named `name` (compared without regard to case).
  std::vector<nlohmann::json> CommandsNamed(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (auto& c : Commands(true)) {
      if (EqualNoCase(c.at("command").get<std::string>(), name)) out.push_back(c);
    }
    return out;
  }
  void Reset() { Control("POST", "/reset"); }

  void SetWorld(const std::string& world) {
    Control("POST", "/world", nlohmann::json{{"world", world}}.dump());
  }
  nlohmann::json World() { return Control("GET", "/world"); }
  // Sets (or extends) the documents of "db.coll"; `docs_ext_json` is a JSON array.
  void SetCollection(const std::string& ns, const std::string& docs_ext_json, bool append = false) {
    // Ordered, so that documents keep their element order (a command's first element names it).
    Control(
        "POST", "/collection",
        nlohmann::ordered_json{
            {"ns", ns}, {"docs", nlohmann::ordered_json::parse(docs_ext_json)}, {"append", append}}
            .dump());
  }
  void AddUser(const std::string& user, const std::string& pwd, const std::string& db = "admin") {
    Control("POST", "/users", nlohmann::json{{"user", user}, {"pwd", pwd}, {"db", db}}.dump());
  }
  nlohmann::json Users() { return Control("GET", "/users"); }
  nlohmann::json Connections() { return Control("GET", "/connections"); }

  nlohmann::json Control(const std::string& method, const std::string& path,
                         const std::string& body = "") {
    return ControlCall(control_, method, path, body);
  }

 private:
  static bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }

  MongoPeerOptions options_;
  std::optional<testsupport::TempDir> own_tls_dir_;
  std::string tls_dir_;
  ReadyProcess proc_;
  int port_ = 0;
  int control_ = 0;
};

}  // namespace qx::testpeers
