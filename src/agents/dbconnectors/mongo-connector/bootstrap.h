// The MongoDB side of the connection bootstrap: turns a credential map into connection
// candidates (or resolves an SRV name), makes a pooled client for one candidate at a time and
// pings it, and creates the monitoring user from administrator credentials.
//
//   mongoconnector::Driver driver(clock);
//   auto r = metricagent::ConnectToDB(driver, std::nullopt, cancel, options);
//   auto db = std::dynamic_pointer_cast<mongoconnector::Database>(r.db);
//   auto conn = mongoconnector::MongoDBConnector::New(db->client(), db->name());
//
// Credential-map keys read here besides host, port, user, pass and db: "protocolType" ("srv":
// the host names an SRV service), "timeoutFast" ("true": 1 s operation time-out instead of
// 10 s), "sslEnabled" ("true": TLS), "sslCA" (CA file), "sslKey" (one PEM with the client
// certificate and key).
//
// Runs on the bootstrap's task. A client that is not chosen is closed when dropped.
#pragma once

#include <memory>
#include <string>

#include "agents/dbconnectors/mongo-connector/mongo_client.h"
#include "agents/metricagent/connect/connect.h"
#include "core/runtime/clock.h"

namespace qx::mongoconnector {

using common::CredMap;

// A connected client and the database it opened.
class Database : public metricagent::Database {
 public:
  Database(std::shared_ptr<Client> client, std::string name)
      : client_(std::move(client)), name_(std::move(name)) {}
  const std::shared_ptr<Client>& client() const { return client_; }
  const std::string& name() const { return name_; }

 private:
  std::shared_ptr<Client> client_;
  std::string name_;
};

inline constexpr const char* kMonitoringUser = "pellucor";
inline constexpr size_t kPasswordLength = 16;

class Driver : public metricagent::Connector {
 public:
  // `clock` times the clients' reconnect back-off; it must outlive the clients made.
  explicit Driver(runtime::Clock& clock) : clock_(clock) {}

  std::string HostType() override { return "mongo"; }
  // Creates the monitoring user (on "admin", where the agent logs in) with a new password;
  // a user of that name that already exists gets the new password and the roles instead.
  runtime::Result<CredMap> SetupUser(const CredMap& admin, const std::string& binding) override;
  metricagent::TryResult TryConnecting(const CredMap& creds, const std::string& binding,
                                       const runtime::Chan<runtime::Unit>& cancel) override;

 private:
  runtime::Clock& clock_;
};

// Connects with one candidate and opens its database (filling in "admin" for an empty "db");
// `clock` times the client's reconnect back-off.
DriverResult<std::shared_ptr<Database>> getDB(CredMap& candidate, runtime::Clock& clock);

}  // namespace qx::mongoconnector
