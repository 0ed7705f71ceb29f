/*
 * Works out a server's role from two probes, then registers the host in the cloud's cluster
 * hierarchy. The role from GetClusterRole selects the steps of setClusterID, which reaches the
 * server and the cloud only through the ClusterInfo interface. ClusterIDManager implements that
 * interface with database commands and the API client, and stores the id of each successful
 * registration in the name cache. The replica set has to be registered first, because the id it
 * returns is what then joins the sharded cluster.
 */
#include "agents/qx-docpulse/db/clusterrole.h"

#include <fmt/format.h>

#include "agents/dbconnectors/mongo-connector/reply_fields.h"
#include "agents/qx-docpulse/config-server/configserver.h"
#include "agents/qx-docpulse/router/router.h"
#include "agents/qx-docpulse/serverstatus/serverstatus.h"
#include "api-client/apiclient.h"
#include "core/gofmt/gofmt.h"
#include "log/log.h"

namespace qx::docpulse {
namespace {

using mongoconnector::DocOf;
using mongoconnector::TextOf;
using runtime::Error;

std::string Unknown(ClusterRole r) {
  return "unknown cluster role: " + std::to_string(static_cast<int>(r));
}

// Formats the state on one line for the log, with the versions in key order. Versions {a: 1, b: 2}
// come out as map[a:1 b:2], and the doubled braces in the format print one literal pair around the
// fields.
std::string PlainShardingState(const ShardingState& s) {
  std::string versions = "map[";
  bool first = true;
  for (const auto& [k, v] : s.Versions) {
    if (!first) versions += ' ';
    first = false;
    versions += k + ":" + std::to_string(v);
  }
  versions += "]";
  return fmt::format("{{{} {} {} {} {} {} {}}}", s.Enabled ? "true" : "false", s.ConfigServer,
                     s.ShardName, s.ShardHost, s.ClusterID, versions, s.Ok);
}

}  // namespace

// Lists the roles explicitly, so a role added to the enum stays unknown here until it is added
// too.
bool Known(ClusterRole r) {
  return r == ClusterRole::kMongod || r == ClusterRole::kConfigServer || r == ClusterRole::kMongos;
}

std::string String(ClusterRole r) {
  switch (r) {
    case ClusterRole::kMongod:
      return "mongod";
    case ClusterRole::kConfigServer:
      return "config-server";
    case ClusterRole::kMongos:
      return "mongos";
    default:
      return Unknown(r);
  }
}

std::string NameForHostDescription(ClusterRole r) {
  switch (r) {
    case ClusterRole::kMongod:
      return "MongoDB";
    case ClusterRole::kConfigServer:
      return "MongoCS";
    case ClusterRole::kMongos:
      return "MongoS";
    default:
      return Unknown(r);
  }
}

// A failed router test does not end the detection: out keeps kUnknown and wire version 0, and the
// config-server test still runs and can settle the role. A router returns at once, so it is never
// asked for its replica-set status.
RoleResult GetClusterRole(const mongoconnector::MongoDBConnector& conn) {
  RoleResult out;
  auto router = router::IsMongoRouter(conn);
  if (!router.ok()) {
    log::Warnln("Error determining mongod/s instance type:", router.error().message());
  } else if (router->router) {
    log::Println("Connected to a mongos instance. Max wire version", router->max_wire_version);
    return {ClusterRole::kMongos, router->max_wire_version};
  } else {
    out = {ClusterRole::kMongod, router->max_wire_version};
  }
  auto config = configserver::IsMongoConfigServer(conn);
  if (!config.ok()) {
    // This one error only means the server is in no replica set, so it falls through and the
    // router test's outcome stands. Any other error leaves the role undecided, though the wire
    // version already read is kept. The match is on the message text, so it depends on the
    // server's wording.
    if (config.error().message().find("not running with --replSet") == std::string::npos) {
      log::Warnln("Error determining mongod instance type:", config.error().message());
      return {ClusterRole::kUnknown, out.max_wire_version};
    }
  } else if (*config) {
    log::Println("Connected to a mongo config-server instance. Max wire version",
                 out.max_wire_version);
    return {ClusterRole::kConfigServer, out.max_wire_version};
  }
  log::Println("Connected to a mongod. Max wire version", out.max_wire_version, " ,role ",
               String(out.role));
  return out;
}

// Reads the same reply twice: the typed decoding supplies version and host, the generic one the
// set name. A reply without "repl" or "setName" is no error; the name stays empty, which
// setClusterID takes as a standalone server.
runtime::Result<ServerStatusBasics> ReadServerStatus(const mongoconnector::MongoDBConnector& conn) {
  auto r = conn.RunCommandDefaultDB({{"serverStatus", 1}});
  if (!r.ok()) return runtime::Error(r.error());
  serverstatus::ServerStatus status;
  if (auto st = status.UnmarshalBSON(r->data(), r->size()); !st.ok()) return st.error();
  ServerStatusBasics out{status.Version, status.Host, ""};
  auto doc = r->Decode();
  if (!doc.ok()) return runtime::Error(doc.error());
  if (const auto* repl = DocOf(doc->Get("repl"))) {
    if (const auto* s = TextOf(repl->Get("setName"))) out.repl_set_name = *s;
  }
  return out;
}

// Registering a name again replaces its id.
void ClusterNameIDCache::SetID(const std::string& name, uint64_t id) {
  runtime::MutexLock l(lock_);
  cache_[name] = id;
}

// Returns a copy made under the lock. An unseen name gives nullopt, which keeps it distinct from a
// stored id of 0.
std::optional<uint64_t> ClusterNameIDCache::GetID(const std::string& name) {
  runtime::MutexLock l(lock_);
  auto it = cache_.find(name);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

// The cache is allocated once and never destroyed, so it stays usable while other static objects
// are torn down at exit.
ClusterNameIDCache& ClusterNames() {
  static ClusterNameIDCache* c = new ClusterNameIDCache();
  return *c;
}

// Only the address of the cache is kept, so the cache must outlive the manager.
ClusterIDManager::ClusterIDManager(std::shared_ptr<mongoconnector::MongoDBConnector> conn,
                                   std::shared_ptr<apiclient::Client> api, uint64_t host_id,
                                   bool dry_run, ClusterNameIDCache& cache)
    : conn_(std::move(conn)),
      api_(std::move(api)),
      host_id_(host_id),
      dry_run_(dry_run),
      cache_(&cache) {}

runtime::Result<ConfigVersion> ClusterIDManager::GetConfigVersion() {
  // The empty filter matches any document, so this takes whichever one the server returns first.
  auto doc = conn_->client()->FindOne("config", "version", bsondoc::Document{});
  std::optional<Error> err;
  if (!doc.ok()) {
    err = runtime::Error(doc.error());
  } else if (!*doc) {
    err = Error("no documents in result");
  }
  if (err) {
    log::Warnf("GetConfigVersion err: {}\n", err->message());
    return *err;
  }
  ConfigVersion out;
  auto d = (*doc)->Decode();
  // A field that does not decode leaves the id empty; the registration goes on without it.
  if (d.ok()) out.ClusterID = mongoconnector::TextOrObjectId(d->Get("clusterId")).value_or("");
  log::Printf("ServerVersion: {{{}}}\n", out.ClusterID);
  return out;
}

runtime::Result<ServerStatusBasics> ClusterIDManager::GetServerStatus() {
  auto s = ReadServerStatus(*conn_);
  if (!s.ok()) {
    log::Warnf("ServerStatus command err: {}\n", s.error().message());
    return s.error();
  }
  log::Debugf("ServerStatus: {{{} {} {{{}}}}}\n", s->version, s->host, s->repl_set_name);
  return s;
}

runtime::Result<ShardingState> ClusterIDManager::GetShardingState() {
  // Gives every failing step the same log line before its error is passed on.
  auto fail = [](const runtime::Error& e) -> runtime::Result<ShardingState> {
    log::Printf("ShardingState err: {}\n", e.message());
    return e;
  };
  auto r = conn_->RunCommandDefaultDB({{"shardingState", 1}});
  if (!r.ok()) return fail(r.error());
  auto doc = r->Decode();
  if (!doc.ok()) return fail(doc.error());
  ShardingState s;
  s.Enabled = mongoconnector::BoolOf(doc->Get("enabled")).value_or(false);
  // Pairs each reply key with the member it fills. A field that is absent or not text leaves its
  // member empty.
  for (auto [key, field] :
       {std::pair{"configServer", &s.ConfigServer}, std::pair{"shardName", &s.ShardName},
        std::pair{"shardHost", &s.ShardHost}}) {
    if (const auto* t = TextOf(doc->Get(key))) *field = *t;
  }
  // Servers send the cluster id as an object id; its hexadecimal form names the cluster.
  s.ClusterID = mongoconnector::TextOrObjectId(doc->Get("clusterId")).value_or("");
  if (const auto* v = DocOf(doc->Get("versions"))) {
    for (const auto& e : *v) {
      // Entries that are not numbers are skipped and do not fail the whole reply.
      if (auto n = mongoconnector::NumberOf(&e.value))
        s.Versions[e.name] = static_cast<int64_t>(*n);
    }
  }
  // Unlike the fields above, "ok" is required: if it cannot be read, everything decoded so far is
  // dropped and the error returned.
  auto ok = mongoconnector::IntegerField(*doc, "ok");
  if (!ok.ok()) return fail(ok.error());
  s.Ok = *ok;
  log::Printf("ShardingState: {}\n", PlainShardingState(s));
  return s;
}

runtime::Result<uint64_t> ClusterIDManager::SetAPICluster(uint64_t id, const std::string& name) {
  // A dry run returns before the client or the cache is touched, so it works without a client.
  // Callers see id 0, which setClusterID treats as having no set id.
  if (dry_run_) return uint64_t{0};
  if (!api_) return Error("no API client");
  auto r = api_->Hosts.SetCluster(id, name);
  if (!r.ok()) return r.error();
  const uint64_t cluster = static_cast<uint64_t>(r.value());
  // Cached only after the cloud has accepted the registration, so a failed call leaves an earlier
  // id for the name in place.
  cache_->SetID(name, cluster);
  return cluster;
}

// For a replica-set member with host id 42, the first registration might return 100, and 100 is
// then registered under the sharded cluster. A router skips the first block and registers 42
// directly. For kUnknown neither block applies, so nothing is sent and the status is OK.
runtime::Status setClusterID(ClusterRole role, uint64_t host_id, ClusterInfo& info) {
  uint64_t replset_id = 0;
  if (role == ClusterRole::kMongod || role == ClusterRole::kConfigServer) {
    auto status = info.GetServerStatus();
    if (!status.ok()) return status.error();
    // Trimming makes a name of only whitespace count as no replica set.
    const std::string set(gofmt::TrimAsciiSpace(status->repl_set_name));
    if (set.empty()) {
      // The result of this registration is dropped, so its failure does not stop the sharding
      // step. replset_id stays 0 and the host id is used there instead.
      log::Println("no replica set (standalone)");
      (void)info.SetAPICluster(host_id, "");
    } else {
      log::Printf("detected replica set {}", set);
      auto id = info.SetAPICluster(host_id, set);
      if (!id.ok()) return id.error();
      replset_id = *id;
      log::Printf("set replica set to {} (ID {})", set, replset_id);
    }
  }
  if (role == ClusterRole::kMongod) {
    auto sharding = info.GetShardingState();
    if (!sharding.ok()) return sharding.error();
    // A data server that reports no cluster id is not registered under a sharded cluster, and that
    // counts as success.
    if (sharding->ClusterID.empty()) return {};
    log::Printf("detected cluster ID {}", sharding->ClusterID);
    // A shard outside a replica set (or a dry run) has no set id: the host itself joins.
    auto id = info.SetAPICluster(replset_id != 0 ? replset_id : host_id, sharding->ClusterID);
    if (!id.ok()) return id.error();
    log::Printf("set cluster to {} (ID {})", sharding->ClusterID, *id);
  } else if (role == ClusterRole::kConfigServer || role == ClusterRole::kMongos) {
    // These roles take the cluster id from the config database, where data servers take it from
    // their sharding state.
    auto config = info.GetConfigVersion();
    if (!config.ok()) return config.error();
    log::Printf("detected cluster ID {}", config->ClusterID);
    auto id = info.SetAPICluster(replset_id != 0 ? replset_id : host_id, config->ClusterID);
    if (!id.ok()) return id.error();
    log::Printf("set cluster to {} (ID {})", config->ClusterID, *id);
  }
  return {};
}

}  // namespace qx::docpulse
