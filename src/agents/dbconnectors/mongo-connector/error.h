// The one error type of everything the MongoDB driver layer reports.
//
// Every failure of this package (a command the server refused, a server that cannot be
// reached, a failed login, a reply that is not valid BSON, ...) is a `DriverError`: a kind, the
// server's error code and code name when the server gave them, and a text; its functions return
// `DriverResult<T>` and `DriverStatus`. It is a `runtime::Error` too, so it can be returned from
// any function that returns a `runtime::Status` or `runtime::Result<T>` (QX_RETURN_IF_ERROR
// works), and the shared helpers
// that read `runtime::Error::code()` (the error memory, errcodes::IsMgoErrUnauthorized) see the
// server code in decimal.
//
//   auto r = conn->RunCommandDefaultDB({{"replSetGetStatus", 1}});
//   if (!r.ok()) {
//     const DriverError& e = r.error();
//     if (e.kind() == ErrorKind::kCommand && e.code_name() == "NoReplicationEnabled") ...
//     if (errcodes::IsMgoErrUnauthorized(e)) ...  // stop for good
//     return e;                    // as a runtime::Error: text and code "76"
//   }
//
// Kinds, and the texts that callers may rely on:
//
//   kServerSelection   no usable server within the time-out (nothing listens, the handshake
//                      fails, TLS fails). The text ends in "no reachable servers".
//   kDnsLookup         the server's host name did not resolve. The text does not contain
//                      "no reachable servers" (every port of that host is then as bad).
//   kConnectionRefused a connection to the server could not be opened.
//   kAuthentication    the server refused the credentials (login failed).
//   kCommand           the server answered {ok: 0}: code() is its "code", code_name() its
//                      "codeName" (code 13 is named "Unauthorized" when the server gave no name),
//                      and the text is "(CodeName) errmsg", or the errmsg alone without a name.
//   kDecode            the reply is not valid BSON (or not valid UTF-8), has no "ok", or does not
//                      have the shape the caller decodes.
//   kOther             everything else: a time-out reading a reply, a connection closed
//                      mid-reply, a client that cannot be made (an invalid host, say), no
//                      pooled connection free within the time-out.
//
// A command refused while connecting again waits on the back-off (reconnect.h) fails with an
// error of the kind, codes and driver domain of the connection failure that began the wait, so
// that an unreachable server is still recognised as one; its text names the command, the wait
// and that failure, and NotSent() tells it apart.
//
// A plain value; any task.
#pragma once

#include <cstdint>
#include <string>

#include "agents/common/candidates/candidates.h"
#include "core/runtime/result.h"

struct _bson_error_t;  // libbson's bson_error_t, kept out of this header
struct _bson_t;

namespace qx::mongoconnector {

enum class ErrorKind {
  kServerSelection,
  kDnsLookup,
  kConnectionRefused,
  kAuthentication,
  kCommand,
  kDecode,
  kOther,
};

// "server selection", "dns lookup", "connection refused", "authentication", "command",
// "decode", "other".
const char* KindName(ErrorKind kind);

class DriverError : public runtime::Error {
 public:
  // `code` 0: no server code.
  DriverError(ErrorKind kind, std::string message, int32_t code = 0, std::string code_name = {});

  ErrorKind kind() const { return kind_; }
  // The server's error code; 0 when there is none.
  int32_t server_code() const { return server_code_; }
  // The server's code name ("Unauthorized", "NoReplicationEnabled", ...); empty when none.
  const std::string& code_name() const { return code_name_; }
  // The command was not sent: connecting again waits on the back-off.
  bool NotSent() const { return not_sent_; }

  // The name of the error's type in failure lines (what "%T" shows):
  // "mongoconnector.CommandError", "mongoconnector.ServerSelectionError", ...
  std::string TypeName() const;
  // What the failure means for the remaining connection candidates.
  common::FailureCause PruneCause() const;

  // libmongoc's error domain and code, for diagnostics (0 when the error is our own).
  uint32_t driver_domain() const { return domain_; }
  uint32_t driver_code() const { return driver_code_; }

  // Classifies a libmongoc error. `reply` is the server's reply that came with it (may be
  // null or empty); it gives the code name and the message of an {ok: 0} answer.
  static DriverError FromDriver(const _bson_error_t& error, const _bson_t* reply);
  // `message` for a command not sent because of `cause`, with the kind, codes and driver
  // domain of `cause`.
  static DriverError NotSentFor(std::string message, const DriverError& cause);

 private:
  ErrorKind kind_;
  int32_t server_code_ = 0;
  std::string code_name_;
  uint32_t domain_ = 0;
  uint32_t driver_code_ = 0;
  bool not_sent_ = false;
};

// A value, or a DriverError (its kind and code name kept). Named apart from the runtime's
// Result and Status, whose error is a plain runtime::Error.
template <class T>
using DriverResult = runtime::Result<T, DriverError>;
using DriverStatus = runtime::Result<void, DriverError>;

}  // namespace qx::mongoconnector
