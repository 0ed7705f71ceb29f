/*
 * Sends one status command, hands a command or decoding failure back as the error, and otherwise
 * reads a single flag from the reply.
 */
#include "agents/qx-docpulse/config-server/configserver.h"

#include "agents/dbconnectors/mongo-connector/reply_fields.h"

namespace qx::configserver {

mongoconnector::DriverResult<bool> IsMongoConfigServer(
    const mongoconnector::MongoDBConnector& conn) {
  auto r = conn.RunCommandDefaultDB({{"replSetGetStatus", 1}});
  if (!r.ok()) return r.error();
  auto doc = r->Decode();
  if (!doc.ok()) return doc.error();
  // A flag that yields no value counts as false, not as an error.
  return mongoconnector::BoolOf(doc->Get("configsvr")).value_or(false);
}

}  // namespace qx::configserver
