// What kind of server the agent monitors (data server, config server, router) and where the
// host sits in the cloud's cluster hierarchy: a replica-set member under its replica set, the
// replica set (or a router) under the sharded cluster.
//
//   auto [role, wire] = docpulse::GetClusterRole(*conn);        // once, at start-up
//   ClusterIDManager m(conn, api, host_id, dry_run);
//   if (auto st = setClusterID(role, m); !st.ok()) log::Warnln("Unable to set cluster ID:", ...);
//
// The names of replica sets and clusters map to cloud cluster ids in one process-wide cache
// (`ClusterNames()`), written by the registration and read by the variables collector.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "core/runtime/mutex.h"
#include "core/runtime/result.h"

namespace qx::apiclient {
class Client;
}

namespace qx::docpulse {

enum class ClusterRole : int {
  kUnknown = 0,
  kMongod = 1,
  kConfigServer = 2,
  kMongos = 3,
};

bool Known(ClusterRole r);
// "mongod", "config-server", "mongos"; "unknown cluster role: N" for any other value (naming is
// total, so a log line never fails on a role that could not be determined).
std::string String(ClusterRole r);
// "MongoDB", "MongoCS", "MongoS"; "unknown cluster role: N" otherwise.
std::string NameForHostDescription(ClusterRole r);

struct RoleResult {
  ClusterRole role = ClusterRole::kUnknown;
  int32_t max_wire_version = 0;  // 0 when the router test failed
};
// The router test, then the config-server test; logs the outcome.
RoleResult GetClusterRole(const mongoconnector::MongoDBConnector& conn);

// What the registration reads of the server.
struct ServerStatusBasics {
  std::string version;
  std::string host;
  std::string repl_set_name;  // "repl" -> "setName"
};
// Reads {"serverStatus": 1} through the status decoding (serverstatus::ServerStatus), with
// its errors ("bad version: <text>" when the version text up to its first "-" is not a
// version, ...).
runtime::Result<ServerStatusBasics> ReadServerStatus(const mongoconnector::MongoDBConnector& conn);

struct ConfigVersion {
  std::string ClusterID;  // "clusterId"; an object id as its 24 hex digits
};
struct ShardingState {
  bool Enabled = false;
  std::string ConfigServer, ShardName, ShardHost, ClusterID;
  std::map<std::string, int64_t> Versions;
  int64_t Ok = 0;
};

// The queries the registration needs.
class ClusterInfo {
 public:
  virtual ~ClusterInfo() = default;
  virtual runtime::Result<ConfigVersion> GetConfigVersion() = 0;
  virtual runtime::Result<ServerStatusBasics> GetServerStatus() = 0;
  virtual runtime::Result<ShardingState> GetShardingState() = 0;
  // Registers `id` under the cluster `name` in the cloud; the cluster's id.
  virtual runtime::Result<uint64_t> SetAPICluster(uint64_t id, const std::string& name) = 0;
};

// Cluster names to cloud cluster ids; only grows.
class ClusterNameIDCache {
 public:
  void SetID(const std::string& name, uint64_t id);
  std::optional<uint64_t> GetID(const std::string& name);

 private:
  runtime::Mutex lock_;
  std::map<std::string, uint64_t> cache_ QX_GUARDED_BY(lock_);
};
ClusterNameIDCache& ClusterNames();

class ClusterIDManager : public ClusterInfo {
 public:
  ClusterIDManager(std::shared_ptr<mongoconnector::MongoDBConnector> conn,
                   std::shared_ptr<apiclient::Client> api, uint64_t host_id, bool dry_run,
                   ClusterNameIDCache& cache);
  runtime::Result<ConfigVersion> GetConfigVersion() override;
  runtime::Result<ServerStatusBasics> GetServerStatus() override;
  runtime::Result<ShardingState> GetShardingState() override;
  runtime::Result<uint64_t> SetAPICluster(uint64_t id, const std::string& name) override;

 private:
  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
  std::shared_ptr<apiclient::Client> api_;
  uint64_t host_id_;
  bool dry_run_;
  ClusterNameIDCache* cache_;
};

// Registers the host (roles 1 and 2: under its replica set; role 1 also the set under the
// sharded cluster; roles 2 and 3 under the cluster of the config servers).
runtime::Status setClusterID(ClusterRole role, uint64_t host_id, ClusterInfo& info);

}  // namespace qx::docpulse
