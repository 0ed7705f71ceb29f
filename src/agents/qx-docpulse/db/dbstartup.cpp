/*
 * Takes the agent from its settings to a checked MongoDB connection, then starts the collectors
 * that suit the server's role. StartDatabase gives the connect loop a callback that builds and
 * checks a connector, and the loop's outcome decides whether WireRole runs. WireRole asks the
 * server for its role and wire version, then calls the hooks in a set order, with the cloud calls
 * and log lines in between. Failed cloud calls at that stage are logged or dropped, so they do not
 * stop the wiring.
 */
#include "agents/qx-docpulse/db/dbstartup.h"

#include <fmt/format.h>

#include "agents/dbagent/options/options.h"
#include "agents/dbconnectors/mongo-connector/bootstrap.h"
#include "agents/dbconnectors/mongo-connector/srv.h"
#include "agents/features/features.h"
#include "agents/metricagent/connect/connect.h"
#include "agents/metricagent/options/options.h"
#include "agents/mongo/privileges/privileges.h"
#include "agents/qx-docpulse/db/cmdlineopts.h"
#include "agents/qx-docpulse/options/options.h"
#include "api-client/apiclient.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/require.h"
#include "log/log.h"

namespace qx::docpulse {
namespace {

// Calling an empty std::function throws, so an unset hook is skipped here.
void Call(const std::function<void(const RoleWiring&)>& hook, const RoleWiring& w) {
  if (hook) hook(w);
}

// Explaining needs MongoDB 3.0.0 and wire version 3.
void ExplainCheck(const version::Version& v, int32_t wire, const DatabaseHooks& hooks,
                  const DatabaseSettings& s) {
  const version::Version min = version::Must("3.0.0");
  bool supported = true;
  // Either limit alone is enough to refuse: version 2.6.12 with wire version 17 fails on the
  // version, and the text still prints both comparisons. With explain_auto off nothing is compared
  // and supported stays true.
  if (s.explain_auto && (v.LessThan(min) || wire < 3)) {
    supported = false;
    const std::string text = fmt::format(
        "explain() not supported: MongoDB version {} < {} or wire protocol version {} < {}",
        v.String(), min.String(), wire, 3);
    log::Println(text);
    if (s.explain_feature) {
      s.explain_feature->SetStateExtra(features::ServiceState::kUnsupported,
                                       features::ServiceStateSeverity::kInfo, text);
    }
  } else {
    log::Println("MongoDB version", v.String());
  }
  // The hook is also called with false, so the receiver learns of a refusal; the go-ahead line is
  // logged only when there is a hook to act on it.
  if (!hooks.explain) return;
  if (supported) log::Warnln("Enable Explains");
  hooks.explain(supported);
}

// The connector of a new connection, published once the connection passed its check. A
// failed check is a failed connection attempt: the bootstrap tries again on its schedule.
runtime::Status CheckNewConnection(metricagent::Database& db,
                                   std::shared_ptr<mongoconnector::MongoDBConnector>& out) {
  // The connect loop passes its general database type; the cast yields null for any other kind,
  // which becomes an ordinary failed check.
  auto* mdb = dynamic_cast<mongoconnector::Database*>(&db);
  if (!mdb) return runtime::Error("not a MongoDB connection");
  auto conn = mongoconnector::MongoDBConnector::New(mdb->client(), mdb->name());
  // A null connector must not be dereferenced, so it turns into an error naming the database.
  runtime::Status st =
      conn ? verifyConnection(*conn)
           : runtime::Status(runtime::Error("error getting database " + mdb->name()));
  if (!st.ok()) {
    log::Warnf("Connection err: {}\n", st.error().message());
    return st;
  }
  // Both steps come after the check, so a failed one leaves the published connector and the
  // caller's pointer as they were. Publishing comes first because the move empties conn.
  mongoconnector::SetConnector(conn);
  out = std::move(conn);
  return {};
}

}  // namespace

// Merges three option sets. The cloud client, features, clock, uptime and cluster cache are not
// options and keep their defaults, so the caller must fill in the required ones before
// StartDatabase.
DatabaseSettings DatabaseSettings::FromOptions() {
  DatabaseSettings s;
  const auto& m = metricagent::Opts();
  const auto& p = Opts();
  s.host_id = dbagent::Opts().host_id;
  s.fetch_config = m.fetch_config;
  s.dry_run = dbagent::Opts().dry_run;
  s.binding = m.binding;
  s.credentials_file = m.credentials_file;
  s.enable_cluster = p.enable_cluster;
  s.enable_replset = p.enable_replset;
  s.enable_processlist = p.enable_processlist;
  s.tablesize_off = p.enable_tablesize.Is("false");
  s.explain_auto = p.enable_explains.Is("auto");
  s.offhost = p.enable_offhost.String();
  s.srv_fallback_dns = p.srv_fallback_dns;
  return s;
}

// Only the options read decides the result. The privileges are logged before it, so they are in
// the log even when that read is refused.
runtime::Status verifyConnection(const mongoconnector::MongoDBConnector& conn) {
  privileges::Log(conn);
  auto opts = ReadOptions(conn);
  if (!opts.ok()) return opts.error();
  return {};
}

void logPrivileges(const mongoconnector::MongoDBConnector& conn) {
  auto st = privileges::GetStatus(conn);
  if (!st.ok()) {
    log::Warnln("connectionStatus failed:", st.error().message());
    return;
  }
  // This line is reached only without an error, hence the constant in the err place.
  log::Printf("privileges: {} err: {}\n", privileges::String(*st), "<nil>");
}

version::Version getMongoVersion(const mongoconnector::MongoDBConnector& conn) {
  auto st = ReadServerStatus(conn);
  // A failed serverStatus becomes an empty text and takes the same path as an unreadable version:
  // a warning, then 0.0.0. That is below 3.0.0, so the automatic explain check then reports
  // explain as unsupported.
  const std::string text = st.ok() ? std::string(gofmt::TrimAsciiSpace(st->version)) : "";
  auto v = version::NewGeneric(text);
  if (v.ok()) return *v;
  log::Warnf("can't parse MongoDB version [{}]: {}", text, v.error().message());
  return version::Must("0.0.0");
}

void updateHostDescription(ClusterRole role, const mongoconnector::MongoDBConnector& conn,
                           const DatabaseSettings& s) {
  if (s.dry_run || !s.api) return;
  if (!Known(role)) {
    log::Warnln("not updating the host description:", String(role));
    return;
  }
  auto hosts = s.api->Hosts.List({{{"id", std::to_string(s.host_id)}}});
  if (!hosts.ok()) {
    log::Debugf("can't get host {} from API: {}", s.host_id, hosts.error().message());
    return;
  }
  if (hosts.StatusCode() != 200 && hosts.response()) {
    log::Debugf("can't get host {} from API: {}", s.host_id, hosts.StatusCode());
    return;
  }
  // The first entry must be this very host; an empty list or another id ends the update silently.
  if (hosts.value().empty() || hosts.value()[0].ID != s.host_id) return;
  const apiclient::Host& host = hosts.value()[0];
  const std::string& d = host.Description;
  // Only generated descriptions are replaced: "Discovered:" may stand anywhere, while rfind at
  // position 0 accepts "MongoDB on " only as a prefix. The server is queried after this test, so a
  // description in the user's own words costs no command.
  if (d.find("Discovered:") == std::string::npos && d.rfind("MongoDB on ", 0) != 0) return;
  auto status = ReadServerStatus(conn);
  if (!status.ok() || status->version.empty()) {
    log::Debugln("can't get MongoDB version:",
                 status.ok() ? std::string("<nil>") : status.error().message());
    return;
  }
  // The server's own host name wins; the cloud's name stands in when the server reports none.
  const std::string where = status->host.empty() ? host.Name : status->host;
  const std::string description = NameForHostDescription(role) + " version " + status->version +
                                  " on " + where + " listening on " + s.binding;
  auto r =
      s.api->Hosts.ModifyProperties(s.host_id, apiclient::StringMap{{"Description", description}});
  // A request can fail outright or be answered with a status other than 200; the two are told
  // apart here, and both are only logged at debug level.
  if (!r.ok()) {
    log::Debugln("can't update host description:", r.error().message());
  } else if (r.response() && r.StatusCode() != 200) {
    log::Debugln("can't update host description: http status code", r.StatusCode());
  } else {
    log::Println("updated host's description with MongoDB version information");
  }
}

void updateClusterRegistration(ClusterRole role,
                               std::shared_ptr<mongoconnector::MongoDBConnector> conn,
                               const DatabaseSettings& s) {
  ClusterIDManager m(std::move(conn), s.api, s.host_id, s.dry_run,
                     *runtime::Require(s.clusters, "DatabaseSettings", "clusters"));
  // A failed registration is a warning, so the collectors start without a cluster id.
  if (auto st = setClusterID(role, s.host_id, m); !st.ok()) {
    log::Warnln("Unable to set cluster ID:", st.error().message());
  }
}

RoleWiring WireRole(std::shared_ptr<mongoconnector::MongoDBConnector> conn,
                    const DatabaseHooks& hooks, const DatabaseSettings& s) {
  logPrivileges(*conn);
  const RoleResult rr = GetClusterRole(*conn);
  RoleWiring w{rr.role, rr.max_wire_version, conn, runtime::Chan<std::string>(1)};
  Call(hooks.variables, w);
  log::Println("Mongo Role ", String(w.role));
  if (w.role == ClusterRole::kConfigServer || w.role == ClusterRole::kMongos) {
    Call(hooks.role_trackers, w);
  }
  // With clusters enabled, an unknown role leaves the cloud's registration untouched. With them
  // disabled, an empty name is sent and its result ignored.
  if (s.enable_cluster) {
    if (Known(w.role)) updateClusterRegistration(w.role, conn, s);
  } else if (s.api) {
    (void)s.api->Hosts.SetCluster(s.host_id, "");
  }
  Call(hooks.status_poll, w);
  if (s.enable_processlist) Call(hooks.processlist, w);
  if (!s.tablesize_off) Call(hooks.sizes, w);
  if (s.enable_replset) {
    if (Known(w.role) && s.api) {
      // The role reaches the cloud only inside this branch, so turning replica-set tracking off
      // also stops the role from being stored.
      auto r = s.api->Hosts.PutConfig(s.host_id, {{"role", String(w.role)}});
      if (!r.ok()) log::Debugln("can't put the host's role:", r.error().message());
    }
    if (w.role == ClusterRole::kMongod || w.role == ClusterRole::kConfigServer) {
      Call(hooks.replset_tracker, w);
    } else if (w.role == ClusterRole::kMongos) {
      log::Println("Cannot track replica set status for role", "MongoS");
    } else {
      log::Println("Cannot track replica set status, unknown role");
    }
  } else {
    log::Println("Tracking replica set status is disabled");
  }
  ExplainCheck(getMongoVersion(*conn), w.max_wire_version, hooks, s);
  // Exactly "false" means capture-agent mode, and any other value is a polling mode. Hence
  // server_info and query_poller are never both called in one run.
  const bool capture_agent = s.offhost == "false";
  if (capture_agent && (w.role == ClusterRole::kMongod || w.role == ClusterRole::kConfigServer)) {
    Call(hooks.server_info, w);
  }
  if (Known(w.role)) updateHostDescription(w.role, *conn, s);
  if (!capture_agent) {
    if (w.role == ClusterRole::kMongod) {
      Call(hooks.query_poller, w);
    } else {
      // The roles are logged as numbers: a mongos prints [3] against the required [1].
      log::Warnf("MongoDB role is [{}], [{}] required for off-host query metrics",
                 static_cast<int>(w.role), 1);
      if (s.query_feature) s.query_feature->SetState(features::ServiceState::kUnsupported);
    }
  }
  return w;
}

std::optional<RoleWiring> StartDatabase(const runtime::Chan<runtime::Unit>& cancel,
                                        const runtime::Chan<runtime::Unit>& exited,
                                        const DatabaseHooks& hooks, const DatabaseSettings& s) {
  // The clock and the cluster cache are demanded before any connection attempt, so a missing one
  // shows up at once and not after a long wait.
  mongoconnector::Driver driver(runtime::RequireClock(s.clock, "DatabaseSettings"));
  (void)runtime::Require(s.clusters, "DatabaseSettings", "clusters");
  mongoconnector::SetFallbackNameServer(s.srv_fallback_dns);
  metricagent::ConnectOptions o;
  o.api = s.api;
  o.host_id = s.host_id;
  o.fetch_config = s.fetch_config;
  o.binding = s.binding;
  o.credentials_file = s.credentials_file;
  o.db_feature = s.db_feature;
  o.clock = s.clock;
  o.uptime = s.uptime;
  std::shared_ptr<mongoconnector::MongoDBConnector> conn;
  // The callback writes through a reference to conn, which is declared outside it so that the
  // connector of the successful check outlives the attempt.
  o.verify = [&conn](metricagent::Database& db) { return CheckNewConnection(db, conn); };
  auto attempt = metricagent::ConnectToDB(driver, std::nullopt, cancel, o);
  // Closed on success and on cancellation alike, and before the wiring, so whoever waits on it is
  // not held up by the hooks and cloud calls.
  exited.Close();
  if (!attempt.db || !conn) return std::nullopt;
  return WireRole(conn, hooks, s);
}

}  // namespace qx::docpulse
