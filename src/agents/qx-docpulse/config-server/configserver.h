// Whether the monitored server is a config server of a sharded cluster: its replica-set
// status says "configsvr".
//
// Stateless; any task.
#pragma once

#include "agents/dbconnectors/mongo-connector/connector.h"

namespace qx::configserver {

// Runs {"replSetGetStatus": 1} on the default database; a server outside a replica set fails
// with a text containing "not running with --replSet".
mongoconnector::DriverResult<bool> IsMongoConfigServer(
    const mongoconnector::MongoDBConnector& conn);

}  // namespace qx::configserver
