/*
 * Sends isMaster and decodes the reply. A msg other than "isdbgrid", or none, gives a plain false,
 * while a failed command, decode or maxWireVersion read is returned as the error.
 */
#include "agents/qx-docpulse/router/router.h"

#include "agents/dbconnectors/mongo-connector/reply_fields.h"

namespace qx::router {

mongoconnector::DriverResult<RouterTest> IsMongoRouter(
    const mongoconnector::MongoDBConnector& conn) {
  auto r = conn.RunCommandDefaultDB({{"isMaster", 1}});
  if (!r.ok()) return r.error();
  auto doc = r->Decode();
  if (!doc.ok()) return doc.error();
  auto wire = mongoconnector::IntegerField(*doc, "maxWireVersion");
  if (!wire.ok()) return wire.error();
  const std::string* msg = mongoconnector::TextOf(doc->Get("msg"));
  return RouterTest{msg != nullptr && *msg == "isdbgrid", static_cast<int32_t>(*wire)};
}

}  // namespace qx::router
