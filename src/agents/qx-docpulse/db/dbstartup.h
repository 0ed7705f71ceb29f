// The database half of the start-up: the connection attempt, the check of the new connection,
// the privileges and role lines, the cluster registration, the server version and the host
// description, and the places where the collectors of each role are started.
//
//   DatabaseHooks hooks;
//   hooks.status_poll = [] { ... start the server-status poll ... };
//   auto db = docpulse::StartDatabase(cancel, exited, hooks, DatabaseSettings::FromOptions());
//   // no database (shutdown cancelled the attempt): the main task idles until the exit
//
// Runs on the main task, once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "agents/qx-docpulse/db/clusterrole.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/version/version.h"

namespace qx::apiclient {
class Client;
}
namespace qx::features {
class Feature;
}

namespace qx::docpulse {

// What every hook is told about the server.
struct RoleWiring {
  ClusterRole role = ClusterRole::kUnknown;
  int32_t max_wire_version = 0;
  std::shared_ptr<mongoconnector::MongoDBConnector> conn;
  // Replica-set state changes, from the replica-set tracker to the balancer status tracker
  // (one slot).
  runtime::Chan<std::string> repl_status_changes;
};

// Where the collectors start; an empty hook is a collector not built (yet). Each is called at
// most once, in this order, under the condition its comment names (checked here).
struct DatabaseHooks {
  std::function<void(const RoleWiring&)> variables;        // always
  std::function<void(const RoleWiring&)> role_trackers;    // roles 2 (balancer) and 3 (pool)
  std::function<void(const RoleWiring&)> status_poll;      // always
  std::function<void(const RoleWiring&)> processlist;      // with enable-processlist
  std::function<void(const RoleWiring&)> sizes;            // unless enable-tablesize is "false"
  std::function<void(const RoleWiring&)> replset_tracker;  // roles 1 and 2, with enable-replset
  // The sample explainer's go-ahead, when explaining is on: told whether the server supports
  // explain (after "Enable Explains" when it does).
  std::function<void(bool supported)> explain;
  std::function<void(const RoleWiring&)> server_info;   // capture-agent mode, roles 1 and 2
  std::function<void(const RoleWiring&)> query_poller;  // role 1 in a polling mode
};

// The settings the database half reads: from the options (FromOptions, unless a test gives
// its own), and what the start-up hands over (the cloud client, the features, the clock, the
// uptime and the cluster-name cache).
struct DatabaseSettings {
  std::shared_ptr<apiclient::Client> api;
  uint64_t host_id = 0;
  bool fetch_config = true;
  bool dry_run = false;
  std::string binding;
  std::string credentials_file;
  bool enable_cluster = true;
  bool enable_replset = true;
  bool enable_processlist = true;
  bool tablesize_off = false;                          // enable-tablesize "false"
  bool explain_auto = true;                            // enable-explains "auto"
  std::string offhost = "false";                       // enable-offhost
  std::string srv_fallback_dns = "8.8.8.8:53";         // srv-fallback-dns; empty: none
  std::shared_ptr<features::Feature> db_feature;       // "DB Connection"
  std::shared_ptr<features::Feature> explain_feature;  // "Explain Query Samples"
  std::shared_ptr<features::Feature> query_feature;    // "Query Metrics"
  runtime::Clock* clock = nullptr;                     // the waits between attempts; required
  std::function<int32_t()> uptime;                     // seconds since start; required
  // Where the registration puts the cluster ids (ClusterNames()); required.
  ClusterNameIDCache* clusters = nullptr;

  static DatabaseSettings FromOptions();
};

// Connects (retrying while `cancel` stays open, with fetch-config), closes `exited` once the
// attempt is over and wires the role. A new connection is checked first ("Connection err: ..."
// when it fails); one that fails its check is a failed connection, tried again on the
// attempt's schedule. Absent when there is no database (cancelled by shutdown).
std::optional<RoleWiring> StartDatabase(const runtime::Chan<runtime::Unit>& cancel,
                                        const runtime::Chan<runtime::Unit>& exited,
                                        const DatabaseHooks& hooks, const DatabaseSettings& s);

// The steps, for tests.
runtime::Status verifyConnection(const mongoconnector::MongoDBConnector& conn);
void logPrivileges(const mongoconnector::MongoDBConnector& conn);
version::Version getMongoVersion(const mongoconnector::MongoDBConnector& conn);
void updateHostDescription(ClusterRole role, const mongoconnector::MongoDBConnector& conn,
                           const DatabaseSettings& s);
void updateClusterRegistration(ClusterRole role,
                               std::shared_ptr<mongoconnector::MongoDBConnector> conn,
                               const DatabaseSettings& s);
// Wires the role once connected (steps after the connection check).
RoleWiring WireRole(std::shared_ptr<mongoconnector::MongoDBConnector> conn,
                    const DatabaseHooks& hooks, const DatabaseSettings& s);

}  // namespace qx::docpulse
