/*
 * Chooses the database a command runs on, then hands the command to the pooled client. The run and
 * read methods all go through DatabaseFor, which puts "admin" in place of the caller's or default
 * database for the names in a fixed list. The methods here leave the connector's fields as New set
 * them, so they take no lock. One mutex-guarded slot holds the process-wide connector, which
 * SetConnector replaces and GetConnector copies out.
 */
#include "agents/dbconnectors/mongo-connector/connector.h"

#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"

namespace qx::mongoconnector {
namespace {

constexpr std::string_view kAdminOnly[] = {
    "_configsvrBalancerStatus",
    "balancerStatus",
    "connPoolSync",
    "currentOp",
    "fsync",
    "getCmdLineOpts",
    "getDefaultRWConcern",
    "getLog",
    "getParameter",
    "getShardMap",
    "killOp",
    "listDatabases",
    "listShards",
    "logRotate",
    "replSetGetConfig",
    "replSetGetStatus",
    "setParameter",
    "shardingState",
    "top",
};

struct Global {
  runtime::Mutex mu;
  std::shared_ptr<MongoDBConnector> conn QX_GUARDED_BY(mu);
};
// Never deleted, so a task still running at process exit cannot meet a destroyed mutex.
Global& G() {
  static Global* g = new Global();
  return *g;
}

}  // namespace

bool IsAdminOnlyCommand(std::string_view name) {
  for (auto c : kAdminOnly) {
    if (gofmt::EqualFold(c, name)) return true;
  }
  return false;
}

// The result views either a literal or the caller's `db`, so `db` must outlive it.
std::string_view MongoDBConnector::DatabaseFor(std::string_view name, std::string_view db) {
  return IsAdminOnlyCommand(name) ? "admin" : db;
}

std::string_view MongoDBConnector::DatabaseFor(const bsondoc::Document& command,
                                               std::string_view db) {
  // The first field names the command: {getLog: "global"} sent to "app" goes to "admin". An empty
  // document has no command[0] to read.
  return command.empty() ? db : DatabaseFor(command[0].name, db);
}

std::shared_ptr<MongoDBConnector> MongoDBConnector::New(std::shared_ptr<Client> client,
                                                        std::string db) {
  // Refusing a null client here lets the other methods use client_ without a test.
  if (!client || !ValidDatabaseName(db)) return nullptr;
  return std::shared_ptr<MongoDBConnector>(new MongoDBConnector(std::move(client), std::move(db)));
}

DriverResult<Reply> MongoDBConnector::RunCommand(std::string_view db,
                                                 const bsondoc::Document& command) const {
  return client_->RunCommand(DatabaseFor(command, db), command);
}

DriverResult<Reply> MongoDBConnector::RunCommandDefaultDB(const bsondoc::Document& command) const {
  return RunCommand(db_, command);
}

DriverStatus MongoDBConnector::ReadCommandDefaultDB(const Command& command,
                                                    const ReplyReader& read) const {
  return client_->ReadCommand(DatabaseFor(command.name(), db_), command, read);
}

DriverResult<Reply> MongoDBConnector::RunCommandDefaultDB(const bsondoc::Document& command,
                                                          std::string_view text_list,
                                                          uint64_t* dropped) const {
  return client_->RunCommand(DatabaseFor(command, db_), command, text_list, dropped);
}

void SetConnector(std::shared_ptr<MongoDBConnector> connector) {
  runtime::MutexLock l(G().mu);
  // Tasks that already hold the earlier connector keep it alive through their own copies.
  G().conn = std::move(connector);
}

std::shared_ptr<MongoDBConnector> GetConnector() {
  runtime::MutexLock l(G().mu);
  // Copied while the lock is held; null until SetConnector has run.
  return G().conn;
}

}  // namespace qx::mongoconnector
