// The check of every document the driver hands out (a command's reply, a cursor's document)
// before anyone reads it: well-formed BSON whose names and texts are valid UTF-8. libmongoc
// returns some corrupt replies as success, and a server's documents hold texts that others
// wrote.
//
// Internal to this package.
#pragma once

#include <bson/bson.h>

#include <cstddef>

#include "agents/dbconnectors/mongo-connector/error.h"

namespace qx::mongoconnector {

// What keeps a document from being read. kText: it is well-formed, so that one document of a
// list can be passed over without losing the rest.
enum class Fault { kNone, kCorrupt, kText };

// kCorrupt with the offset of the fault in `*offset`; kText for a name or a string, code or
// symbol text that is not UTF-8 (zero bytes allowed in texts), or documents nested deeper than
// bsondoc::kMaxDepth.
Fault Check(const bson_t* doc, size_t* offset);

// Check's verdict, a sound document passed in one quicker walk: what the driver's callers use.
Fault Verdict(const bson_t* doc, size_t* offset);

// The error of a fault other than kNone (which has none: asking is a bug).
DriverError FaultError(Fault f, size_t offset);
// Verdict on `doc`: the error of its fault, if it has one.
DriverStatus CheckStatus(const bson_t* doc);

}  // namespace qx::mongoconnector
