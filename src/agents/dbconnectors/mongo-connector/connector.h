// The shared handle on the connected database: the pooled client of the connection that
// worked and its default database. Every collector runs its commands through it.
//
//   auto conn = mongoconnector::GetConnector();       // set once by the start-up
//   auto r = conn->RunCommandDefaultDB({{"serverStatus", 1}});
//
// Commands that exist only on "admin" (serverStatus is not one of them, getCmdLineOpts is)
// always run on "admin", whatever database the credentials named, so that a monitoring user
// whose credentials name an application database still gets its server commands answered.
//
// Safe for concurrent use by any number of tasks (the client holds at most 3 connections and
// makes a task wait for a free one no longer than its operation time-out; after a lost
// connection, its back-off before connecting again is shared by every task).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agents/dbconnectors/mongo-connector/mongo_client.h"

namespace qx::mongoconnector {

class MongoDBConnector {
 public:
  // None when the client is absent or the name is not a usable database name.
  static std::shared_ptr<MongoDBConnector> New(std::shared_ptr<Client> client, std::string db);

  // Runs `command` on `db` (on "admin" for an admin-only command) and returns the reply.
  DriverResult<Reply> RunCommand(std::string_view db, const bsondoc::Document& command) const;
  // The same on the default database.
  DriverResult<Reply> RunCommandDefaultDB(const bsondoc::Document& command) const;
  // The same with the texts of the reply's array `text_list` that are not UTF-8 left out and
  // counted (Client::RunCommand).
  DriverResult<Reply> RunCommandDefaultDB(const bsondoc::Document& command,
                                          std::string_view text_list, uint64_t* dropped) const;
  // A command encoded once, on the default database, its reply read in place
  // (Client::ReadCommand).
  DriverStatus ReadCommandDefaultDB(const Command& command, const ReplyReader& read) const;

  const std::shared_ptr<Client>& client() const { return client_; }
  const std::string& DefaultDB() const { return db_; }

 private:
  MongoDBConnector(std::shared_ptr<Client> client, std::string db)
      : client_(std::move(client)), db_(std::move(db)) {}
  // "admin" for an admin-only command (named `name`), else `db`.
  static std::string_view DatabaseFor(std::string_view name, std::string_view db);
  static std::string_view DatabaseFor(const bsondoc::Document& command, std::string_view db);
  std::shared_ptr<Client> client_;
  std::string db_;
};

// Commands the server answers on "admin" only (compared without regard to case).
bool IsAdminOnlyCommand(std::string_view name);

// The process-wide connector: published once by the main task after connecting, read by the
// tasks started after that.
void SetConnector(std::shared_ptr<MongoDBConnector> connector);
std::shared_ptr<MongoDBConnector> GetConnector();

}  // namespace qx::mongoconnector
