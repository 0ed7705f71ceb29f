/*
 * Turns a libmongoc failure, with the server's reply when one came, into a DriverError whose kind
 * decides its type name and its prune cause. FromDriver picks the kind from the error's domain,
 * then from its code or text, and for server errors reads the reply's fields. NotSentFor carries
 * such a classification over to a new text.
 */
#include "agents/dbconnectors/mongo-connector/error.h"

#include <mongoc/mongoc.h>

#include <string_view>

#include "agents/proto/mongo/errcodes/errcodes.h"
#include "core/gofmt/gofmt.h"

namespace qx::mongoconnector {
namespace {

constexpr std::string_view kNoReachable = "no reachable servers";

// An absent reply, a missing field and a field of another type all give an empty string, so
// callers need a single test before falling back.
std::string Utf8Field(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (doc == nullptr || !bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) {
    return "";
  }
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

// Accepts the three BSON number types, so {code: 59} and {code: 59.0} both give 59. Zero stands
// for no code.
int32_t NumberField(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (doc == nullptr || !bson_iter_init_find(&it, doc, key)) return 0;
  if (BSON_ITER_HOLDS_INT32(&it)) return bson_iter_int32(&it);
  if (BSON_ITER_HOLDS_INT64(&it)) return static_cast<int32_t>(bson_iter_int64(&it));
  if (BSON_ITER_HOLDS_DOUBLE(&it)) return static_cast<int32_t>(bson_iter_double(&it));
  return 0;
}

// The server's answer to a command it refused.
DriverError CommandError(int32_t code, std::string code_name, const std::string& errmsg) {
  // Filled in before the text is built, so code 13 with the errmsg "not authorized" and no name
  // becomes "(Unauthorized) not authorized".
  if (code_name.empty() && code == errcodes::kUnauthorized) code_name = "Unauthorized";
  std::string text = code_name.empty() ? errmsg : "(" + code_name + ") " + errmsg;
  return DriverError(ErrorKind::kCommand, std::move(text), code, std::move(code_name));
}

}  // namespace

const char* KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kServerSelection:
      return "server selection";
    case ErrorKind::kDnsLookup:
      return "dns lookup";
    case ErrorKind::kConnectionRefused:
      return "connection refused";
    case ErrorKind::kAuthentication:
      return "authentication";
    case ErrorKind::kCommand:
      return "command";
    case ErrorKind::kDecode:
      return "decode";
    case ErrorKind::kOther:
      return "other";
  }
  return "other";
}

// The base class gets the code as decimal text, 76 as "76", but 0 as an empty string, which keeps
// "no server code" apart from a real one.
DriverError::DriverError(ErrorKind kind, std::string message, int32_t code, std::string code_name)
    : runtime::Error(std::move(message), code != 0 ? std::to_string(code) : std::string()),
      kind_(kind),
      server_code_(code),
      code_name_(std::move(code_name)) {}

std::string DriverError::TypeName() const {
  switch (kind_) {
    case ErrorKind::kServerSelection:
      return "mongoconnector.ServerSelectionError";
    case ErrorKind::kDnsLookup:
      return "mongoconnector.DNSError";
    case ErrorKind::kConnectionRefused:
      return "mongoconnector.ConnectionRefusedError";
    case ErrorKind::kAuthentication:
      return "mongoconnector.AuthenticationError";
    case ErrorKind::kCommand:
      return "mongoconnector.CommandError";
    case ErrorKind::kDecode:
      return "mongoconnector.DecodeError";
    case ErrorKind::kOther:
      break;
  }
  return "mongoconnector.Error";
}

common::FailureCause DriverError::PruneCause() const {
  switch (kind_) {
    case ErrorKind::kDnsLookup:
      return common::FailureCause::kDnsLookup;
    case ErrorKind::kConnectionRefused:
      return common::FailureCause::kConnectionRefused;
    default:
      return common::FailureCause::kOther;
  }
}

DriverError DriverError::FromDriver(const bson_error_t& e, const bson_t* reply) {
  const std::string msg = e.message;
  // This starting value covers whatever the switch leaves alone, such as a stream error that is
  // neither a failed lookup nor a failed connect.
  DriverError out(ErrorKind::kOther, msg);
  switch (e.domain) {
    case MONGOC_ERROR_SERVER_SELECTION:
      // The reasons of the servers tried come in brackets: a name that did not resolve
      // fails on every port, anything else only on that host and port.
      if (msg.find("[Failed to resolve") != std::string::npos) {
        out = DriverError(ErrorKind::kDnsLookup, msg);
      } else if (gofmt::ContainsFold(msg, "Authentication failed")) {
        out = DriverError(ErrorKind::kAuthentication, msg);
      } else {
        out = DriverError(ErrorKind::kServerSelection, msg + ": " + std::string(kNoReachable));
      }
      break;
    case MONGOC_ERROR_STREAM:
      if (e.code == MONGOC_ERROR_STREAM_NAME_RESOLUTION) {
        out = DriverError(ErrorKind::kDnsLookup, msg);
      } else if (e.code == MONGOC_ERROR_STREAM_CONNECT ||
                 gofmt::ContainsFold(msg, "connection refused")) {
        out = DriverError(ErrorKind::kConnectionRefused, msg);
      }
      break;
    case MONGOC_ERROR_CLIENT:
      if (e.code == MONGOC_ERROR_CLIENT_AUTHENTICATE)
        out = DriverError(ErrorKind::kAuthentication, msg);
      break;
    case MONGOC_ERROR_SASL:
    case MONGOC_ERROR_SCRAM:
      out = DriverError(ErrorKind::kAuthentication, msg);
      break;
    case MONGOC_ERROR_PROTOCOL:
    case MONGOC_ERROR_BSON:
      out = DriverError(ErrorKind::kDecode, msg);
      break;
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_QUERY:
    case MONGOC_ERROR_WRITE_CONCERN: {
      // The driver's code wins; the reply is read only when that is 0, so 0 with a reply of {code:
      // 59} gives 59.
      const int32_t code = e.code != 0 ? static_cast<int32_t>(e.code) : NumberField(reply, "code");
      std::string errmsg = Utf8Field(reply, "errmsg");
      if (errmsg.empty()) errmsg = msg;
      // Built first even for a failed login, so that code 18 keeps the prefixed text and the code
      // name when its kind becomes kAuthentication.
      out = CommandError(code, Utf8Field(reply, "codeName"), errmsg);
      // A login refused by the server is still a failed login.
      if (code == 18)
        out = DriverError(ErrorKind::kAuthentication, out.message(), code, out.code_name());
      break;
    }
    default:
      break;
  }
  // Set after the switch because its branches replace `out` as a whole, which would put these back
  // to 0.
  out.domain_ = e.domain;
  out.driver_code_ = e.code;
  return out;
}

DriverError DriverError::NotSentFor(std::string message, const DriverError& cause) {
  // The constructor is used directly, so the new text gets no code name in front, while the code
  // name itself is still kept in its field.
  DriverError out(cause.kind_, std::move(message), cause.server_code_, cause.code_name_);
  out.domain_ = cause.domain_;
  out.driver_code_ = cause.driver_code_;
  out.not_sent_ = true;
  return out;
}

}  // namespace qx::mongoconnector
