// Whether the monitored server is a router (mongos): its isMaster reply says "isdbgrid".
//
// Stateless; any task.
#pragma once

#include <cstdint>

#include "agents/dbconnectors/mongo-connector/connector.h"

namespace qx::router {

struct RouterTest {
  bool router = false;
  int32_t max_wire_version = 0;
};

// Runs {"isMaster": 1} on the default database.
mongoconnector::DriverResult<RouterTest> IsMongoRouter(
    const mongoconnector::MongoDBConnector& conn);

}  // namespace qx::router
