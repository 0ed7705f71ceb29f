// What a client connects to: its options checked and made into libmongoc's URI. Only a host
// that is a host name or an IP literal, and the port's number, reach the text of the URI; the
// credentials, time-outs, application name and TLS files go through libmongoc's setters, so that
// no value can change what the client connects to or how.
//
// Internal to this package. Any task.
#pragma once

#include <string>

#include "agents/dbconnectors/mongo-connector/handles.h"
#include "agents/dbconnectors/mongo-connector/mongo_client.h"

namespace qx::mongoconnector {

// The URI of `options`; "host:port" as connected to (IPv6 bracketed) in `*address`.
DriverResult<UniqueUri> ClientUri(const ClientOptions& options, std::string* address);

}  // namespace qx::mongoconnector
