// The server's command-line options ({"getCmdLineOpts": 1}), read once after connecting to
// learn whether the connection is usable, and by the host-variables collector.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "core/runtime/result.h"

namespace qx::docpulse {

struct CmdLineOpts {
  std::vector<std::string> Argv;  // "argv"
  bsondoc::Document Parsed;       // "parsed"
  int64_t Ok = 0;                 // "ok"
};

// On the default database (on "admin", where the command lives). "error running
// getCmdLineOpts, ok=N" for an "ok" other than 1.
runtime::Result<CmdLineOpts> ReadOptions(const mongoconnector::MongoDBConnector& conn);

}  // namespace qx::docpulse
