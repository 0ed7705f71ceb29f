// Who the agent is logged in as on the monitored server, and with which roles: the
// `connectionStatus` reply, read on the connection's default database.
//
//   privileges::Log(*conn);   // "privileges: privileges.AuthInfoData{AuthUsers: ...}"
//
// Stateless; any task.
#pragma once

#include <string>
#include <vector>

#include "agents/dbconnectors/mongo-connector/connector.h"

namespace qx::privileges {

struct AuthUsersData {
  std::string User;
  std::string Db;
};
struct AuthUserRolesData {
  std::string Role;
  std::string Db;
};
struct AuthInfoData {
  std::vector<AuthUsersData> AuthUsers;          // "authenticatedUsers"
  std::vector<AuthUserRolesData> AuthUserRoles;  // "authenticatedUserRoles"
};
struct ConnStatusData {
  int64_t Ok = 0;  // "ok"
  AuthInfoData AuthInfo;
};

// {"connectionStatus": 1, "showPrivileges": 0}, decoded.
mongoconnector::DriverResult<ConnStatusData> GetStatus(
    const mongoconnector::MongoDBConnector& conn);
// The "authInfo" of a status whose "ok" is 1 ("status not ok" otherwise).
mongoconnector::DriverResult<AuthInfoData> Get(const mongoconnector::MongoDBConnector& conn);
// INFO "privileges: <record>", or WARN "connectionStatus failed: <error>".
void Log(const mongoconnector::MongoDBConnector& conn);

// The record as the pretty printer writes it on one line.
std::string Pretty(const AuthInfoData& info);
// The status as a plain value: {1 {[{pellucor admin}] [{clusterMonitor admin}]}}.
std::string String(const ConnStatusData& status);

}  // namespace qx::privileges
