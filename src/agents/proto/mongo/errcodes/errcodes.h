// The MongoDB error classifier: tells a refusal for lack of privileges, after which pollers stop
// for good, from any other error, after which they retry. Every caller asks it.
//
//   if (errcodes::IsMgoErrUnauthorized(err)) stop();
//   if (errcodes::getMgoErrCode(&err) == errcodes::kUnauthorized) stop();  // the same test
//
// An error is a refusal when its code is the server's 13, or when its text contains
// "unauthorized" in any case: the code name the driver layer writes in parentheses ahead of the
// server's message, which also marks a refusal that comes with another code (8000 from a hosted
// server). The explain reads a refused reply more widely, as any text about authorisation
// (kAuthorizationText, which "not authorized" holds too).
//
// Stateless; never fails; any task.
#pragma once

#include <string_view>

#include "core/runtime/result.h"

namespace qx::errcodes {

// The server's code for an operation refused for lack of privileges.
inline constexpr int kUnauthorized = 13;
inline constexpr std::string_view kUnauthorizedText = "unauthorized";
inline constexpr std::string_view kAuthorizationText = "authoriz";

// A refusal for lack of privileges: code 13 (runtime::Error::code() "13"), or `text` in the
// error's text in any case.
bool IsMgoErrUnauthorized(const runtime::Error& error, std::string_view text = kUnauthorizedText);

// 13 for a refusal (IsMgoErrUnauthorized); -1 for any other error and for none (nullptr).
int getMgoErrCode(const runtime::Error* error);

}  // namespace qx::errcodes
