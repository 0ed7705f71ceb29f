/*
 * Turns a credential map into an open MongoDB database by trying candidate maps in order until one
 * answers a ping. TryConnecting makes the list, from SRV records when "protocolType" is "srv" and
 * from endpoint variations otherwise, and gives each candidate still left to getDB. The text or
 * cause of a failure decides which later candidates are pruned, while the error of the first
 * candidate is the one kept for the caller. SetupUser goes through getDB too, with administrator
 * credentials, and then creates or resets the monitoring user.
 */
#include "agents/dbconnectors/mongo-connector/bootstrap.h"

#include <fmt/format.h>

#include "agents/common/candidates/candidates.h"
#include "agents/dbconnectors/mongo-connector/srv.h"
#include "agents/dbconnectors/mongo-connector/tls.h"
#include "agents/metricagent/password/password.h"
#include "core/gofmt/gofmt.h"
#include "log/log.h"
#include "xnet/xnet.h"

namespace qx::mongoconnector {
namespace {

using common::Get;

// SRV targets are absolute names, so "h1.c.example.com." has to lose its last dot before it serves
// as a host. The root name "." becomes empty, which the caller skips.
std::string TrimDots(std::string s) {
  while (!s.empty() && s.front() == '.') s.erase(s.begin());
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Shared by createUser and updateUser, so a user that is reset ends up with the same roles as a
// new one.
bsondoc::Array Roles() { return bsondoc::Array{"clusterMonitor", "readAnyDatabase"}; }

// The candidates of an SRV name: the first usable record, with "db" "admin" and as given.
DriverResult<std::vector<CredMap>> SRVCandidates(const CredMap& creds, const CancelSignal& cancel) {
  const std::string& host = Get(creds, "host");
  if (host.empty()) return DriverError(ErrorKind::kOther, "SRVProtocol with empty host");
  auto srv = lookupSRV(host, std::chrono::seconds(30), cancel);
  if (!srv.ok()) {
    log::Warnf("LookupSRV({}) failed: {}", gofmt::Quote(host), srv.error().message());
    return srv.error();
  }
  log::Debugf("SRVProtocol for {} returned {} records with cname {}", gofmt::Quote(host),
              srv->records.size(), gofmt::Quote(srv->cname));
  if (srv->records.empty()) {
    return DriverError(ErrorKind::kDnsLookup,
                       fmt::format("SRVProtocol {} has no SRV records", host));
  }
  const SRVRecord* chosen = nullptr;
  std::string target;
  for (const auto& r : srv->records) {
    log::Debugf("{}:{}  priority:{}  weight:{}", r.target, r.port, r.priority, r.weight);
    std::string t = TrimDots(r.target);
    // After a choice the loop runs on only to log the remaining records. Records are taken in the
    // order lookupSRV gives them; priority and weight are logged but not compared here.
    if (chosen || t.empty() || r.port == 0 || r.port == 65535) continue;
    // A seed list may only name servers of the queried domain.
    if (!UnderParentDomain(host, t)) {
      log::Warnf("SRVProtocol {}: skipping target {} outside the domain of the name", host,
                 gofmt::Quote(t));
      continue;
    }
    // Points into srv->records, which stays unchanged and alive until the function returns.
    chosen = &r;
    target = std::move(t);
  }
  if (!chosen) {
    return DriverError(ErrorKind::kDnsLookup,
                       fmt::format("SRVProtocol {} has no valid SRV records (total {})", host,
                                   srv->records.size()));
  }
  log::Printf("SRVProtocol {} selected {}:{} (from {})", host, target, chosen->port,
              srv->records.size());
  // Only host and port are replaced; user, password, TLS keys and time-out setting go along into
  // each candidate.
  CredMap copy = creds;
  copy["host"] = target;
  copy["port"] = std::to_string(chosen->port);
  std::vector<CredMap> out = common::DatabaseVariations(copy, {"admin"});
  out.push_back(std::move(copy));
  return out;
}

}  // namespace

DriverResult<std::shared_ptr<Database>> getDB(CredMap& candidate, runtime::Clock& clock) {
  log::Debugf("trying credentials: {}", common::MapLiteral(common::MaskPass(candidate)));
  ClientOptions o;
  o.host = Get(candidate, "host");
  const std::string& port = Get(candidate, "port");
  // Text that does not parse and a literal "0" both end up as 0, so both are refused before a
  // client is made.
  o.port = xnet::ParsePort(port).value_or(0);
  if (o.port == 0) return DriverError(ErrorKind::kOther, "invalid port " + gofmt::Quote(port));
  o.user = Get(candidate, "user");
  o.pass = Get(candidate, "pass");
  o.clock = &clock;
  if (Get(candidate, "timeoutFast") == "true") o.timeout = std::chrono::seconds(1);
  if (Get(candidate, "sslEnabled") == "true") {
    auto tls = PrepareTLS(Get(candidate, "sslCA"), Get(candidate, "sslKey"));
    // A TLS set-up error fails the candidate here; there is no second try without TLS.
    if (!tls.ok()) return tls.error();
    o.tls = *tls;
  }
  auto client = Client::Create(o);
  if (!client.ok()) return client.error();
  // The ping makes a wrong password or a silent server show up now. It does not prove a login: a
  // candidate without a user can pass it too.
  if (auto st = (*client)->Ping(); !st.ok()) {
    log::Warnln(st.error().message());
    return st.error();
  }
  // Written through the reference, so the caller's map names the database that was opened. It
  // comes after the ping, so a candidate that failed to connect is still logged and pruned with
  // its "db" as given.
  if (Get(candidate, "db").empty()) candidate["db"] = "admin";
  const std::string& db = candidate["db"];
  if (!ValidDatabaseName(db)) return DriverError(ErrorKind::kOther, "error getting database " + db);
  return std::make_shared<Database>(*client, db);
}

metricagent::TryResult Driver::TryConnecting(const CredMap& creds, const std::string& binding,
                                             const runtime::Chan<runtime::Unit>& cancel) {
  std::vector<CredMap> list;
  const bool srv = Get(creds, "protocolType") == "srv";
  if (srv) {
    auto srv = SRVCandidates(creds, cancel);
    if (!srv.ok()) return runtime::Error(srv.error());
    list = std::move(*srv);
  } else {
    list = common::PrioritizedEndpointVariations(creds, binding, {"", "root", "admin"}, {""});
  }
  common::Candidates cands(list.begin(), list.end());
  // Returned as it stands only when there was no candidate to try; otherwise the first candidate's
  // error replaces it, and later failures do not.
  runtime::Error remembered("EOF", metricagent::kNothingToTry);
  const std::string& start_db = Get(creds, "db");
  // A file's credentials are not varied: the one candidate equal to them is the map passed in
  // itself (the others differ in host or port), whose "db" getDB fills in for the caller too.
  const bool from_file = !srv && Get(creds, "source") == "file";
  for (size_t i = 0; i < cands.size(); ++i) {
    // A pruned candidate leaves an empty slot, so the others keep their index and thus their
    // variation number in the log.
    if (!cands[i]) continue;
    CredMap cand = *cands[i];
    // Must be compared before getDB runs: once "db" is filled in, the copy would no longer equal
    // creds.
    const bool passed_map = from_file && cand == creds;
    auto db = getDB(cand, clock_);
    if (i == 0 && !db.ok()) remembered = db.error();
    if (db.ok()) {
      common::LogConnSuccess(cand, i, passed_map ? Get(cand, "db") : start_db, "");
      return metricagent::Connected{*db, std::move(cand)};
    }
    const DriverError& err = db.error();
    // Another login cannot help where no server answers, so everything left for this host and port
    // goes. The test is on the message text and depends on the client's wording.
    if (err.message().find("no reachable servers") != std::string::npos) {
      common::PruneSameHostPort(cands, i);
    } else {
      common::PruneEndpoints(cands, i, err.PruneCause());
    }
    // The count in this line is the list's full size less one, so it includes variations that were
    // pruned just above: six candidates give "up to 5 variations".
    if (i == 0) {
      common::LogConnFailure(
          "connection failed for ",
          fmt::format("; will try up to {} variations to find usable connection parameters",
                      cands.size() - 1),
          cand, err.TypeName(), err.message());
    } else {
      common::LogConnFailure(fmt::format("(variation {}) failed for ", i), "", cand, err.TypeName(),
                             err.message());
    }
  }
  return remembered;
}

runtime::Result<CredMap> Driver::SetupUser(const CredMap& admin, const std::string&) {
  log::Println("received admin credentials, setting up a monitoring user.");
  log::Debugln("SetupUser: connecting with admin credentials");
  CredMap cand = admin;
  auto db = getDB(cand, clock_);
  if (!db.ok()) {
    return runtime::Error("error connecting to DB as admin in SetupUser: " + db.error().message());
  }
  log::Debugln("SetupUser: generating password for monitoring user");
  // Generated once, so the create attempt, a following update and the returned map all carry the
  // same password.
  auto pw = password::Generate(kPasswordLength);
  if (!pw.ok()) {
    return runtime::Error("error generating user password in SetupUser: " + pw.error().message());
  }
  // On "admin": the agent logs in without naming a database, that is against "admin".
  auto& client = *(*db)->client();
  auto r = client.RunCommand(
      "admin",
      bsondoc::Document{{"createUser", kMonitoringUser}, {"pwd", *pw}, {"roles", Roles()}});
  // Other errors skip the update and are reported below, so an administrator without the right to
  // create users does not set off a second command.
  if (!r.ok() && r.error().message().find("already exists") != std::string::npos) {
    // Made by an earlier run whose credentials never reached the cloud: a new password.
    log::Println("monitoring user exists already; setting a new password");
    r = client.RunCommand(
        "admin",
        bsondoc::Document{{"updateUser", kMonitoringUser}, {"pwd", *pw}, {"roles", Roles()}});
  }
  if (!r.ok()) return runtime::Error("error creating user in SetupUser: " + r.error().message());
  log::Debugln("SetupUser: user creation complete, returning credentials.");
  // No "db" is handed back, so getDB falls back to "admin" at the next login, where the user was
  // made.
  return CredMap{{"user", kMonitoringUser},
                 {"pass", *pw},
                 {"host", Get(admin, "host")},
                 {"port", Get(admin, "port")}};
}

}  // namespace qx::mongoconnector
