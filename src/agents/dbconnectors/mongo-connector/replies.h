// Documents and errors between libmongoc and this package's callers: commands encoded for the
// driver, command replies checked (well-formed, valid UTF-8, "ok" 1) before they become
// `Reply`s, and the driver's errors with the reply that came with them.
//
// Internal to this package. Stateless; any task.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/dbconnectors/mongo-connector/handles.h"
#include "agents/dbconnectors/mongo-connector/mongo_client.h"
#include "agents/proto/mongo/bsondoc/bsondoc.h"

namespace qx::mongoconnector {

// A command, a filter or options as libbson's document.
DriverResult<UniqueBson> ToBson(const bsondoc::Document& d);
// The same as bytes, failing alike: a command to read in place (bson_init_static).
DriverResult<std::string> EncodeCommand(const bsondoc::Document& d);

// A command reply that may be used: valid, with "ok" 1.
DriverResult<Reply> CheckedReply(const bson_t* doc);

// Why a command reply may not be used, as CheckedReply tells it; ok when it may.
DriverStatus CheckUsable(const bson_t* doc);

// CheckedReply, with the texts of the top-level array `text_list` that are not UTF-8 left out
// and counted in `*dropped`.
DriverResult<Reply> CheckedReplyDropping(const bson_t* doc, std::string_view text_list,
                                         uint64_t* dropped);

// The libmongoc error, with the reply that came with it when that reply can be read.
DriverError DriverFailure(const bson_error_t& e, const bson_t* reply);

}  // namespace qx::mongoconnector
