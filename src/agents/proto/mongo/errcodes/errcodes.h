// The MongoDB error classifier: maps an error from the driver to a server error
// code, so that pollers can stop for good when the server refuses them for lack of privileges
// (13, Unauthorized) and retry after any other error.
//
//   if (errcodes::getMgoErrCode(err) == errcodes::kUnauthorized) stop();
//
// libmongoc's messages do not carry the server's code names, so besides the test of the text
// ("unauthorized" anywhere in the lower-cased text) an error is also recognised by its code:
// a `runtime::Error` whose code is "13", or a driver `bson_error_t` of a server reply
// (domain MONGOC_ERROR_SERVER or MONGOC_ERROR_QUERY) with code 13.
//
// Stateless; never fails; any task.
#pragma once

#include <optional>
#include <string_view>

#include "core/runtime/result.h"

struct _bson_error_t;  // libbson's bson_error_t, kept out of this header

namespace qx::errcodes {

inline constexpr int kUnauthorized = 13;

// No error (nullptr): -1; 13 for a refusal for lack of privileges; else -1.
int getMgoErrCode(const runtime::Error* error);
int getMgoErrCode(const std::optional<runtime::Error>& error);
int getMgoErrCode(const runtime::Status& status);
// A driver error as libmongoc fills it; nullptr, or a zeroed error, is no error.
int getMgoErrCode(const _bson_error_t* error);
// The text test alone: 13 when the lower-cased text contains "unauthorized", else -1.
int getMgoErrCodeFromText(std::string_view text);

}  // namespace qx::errcodes
