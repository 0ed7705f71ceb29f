// One HTTP exchange over the process-wide transport (libcurl underneath), for the cloud API
// and security-gateway clients. Safe to call from any number of threads at once.
//
//   xnet::Request req{"GET", "https://api.example/v2/ping"};
//   req.header.Set("Accept", "application/json");
//   xnet::Outcome out = xnet::RoundTrip(req);
//   if (!out.ok()) ... out.error() ... else use out.response()->status_code, ->body
//
// The transport speaks HTTP/1.1 with keep-alive, asks for and undoes gzip replies when the
// request names no Accept-Encoding (and is not a HEAD), never follows redirects and never
// reads proxy variables on its own: the proxy comes from NetSetup. It refuses to send a method,
// URL or header holding control bytes (nothing a caller passes can add a header line), reads at
// most kMaxReplyBody bytes of a reply (before and after undoing gzip), and writes URLs into its
// errors with their password masked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/result.h"

namespace qx::xnet {

// "content-type" -> "Content-Type"; keys with bytes a header name may not hold stay as they
// are.
std::string CanonicalHeaderKey(std::string_view key);

// Header fields under canonical names, in order.
class Header {
 public:
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A request body of unknown length, sent chunked.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes into buf; 0 at the end.
  virtual runtime::Result<size_t> Read(char* buf, size_t n) = 0;
};

struct Request {
  std::string method;
  std::string url;
  Header header;
  const std::string* body = nullptr;  // a body of known length
  BodyReader* stream = nullptr;       // or one of unknown length
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // The error text of a refused redirect ("api-client does not follow HTTP redirects").
  std::string redirect_refusal = "stopped after redirect";
};

struct Response {
  int status_code = 0;
  std::string status;  // as received: "404 Not Found"
  Header header;
  std::string body;
  int64_t content_length = -1;  // -1: not declared (or undone compression)
  bool uncompressed = false;
  int64_t request_content_length = 0;  // length of the body sent, when known
};

// A response, an error, or both (a refused redirect comes back with its response).
class [[nodiscard]] Outcome {
 public:
  Outcome() = default;
  Outcome(runtime::Error error) : status_(std::move(error)) {}  // NOLINT: implicit by design
  Outcome(runtime::Status status, Response response)
      : status_(std::move(status)), response_(std::move(response)) {}

  bool ok() const { return status_.ok(); }
  const runtime::Error& error() const { return status_.error(); }
  const runtime::Status& status() const { return status_; }
  std::optional<Response>& response() { return response_; }
  const std::optional<Response>& response() const { return response_; }

 private:
  runtime::Status status_;
  std::optional<Response> response_;
};

// Replies larger than this, as sent or once gzip is undone, fail the exchange: the cloud's
// largest replies (configuration maps, host lists) are a few kilobytes, and a peer must not be
// able to fill memory.
inline constexpr size_t kMaxReplyBody = 4u << 20;

Outcome RoundTrip(const Request& req);

// Ends every exchange in flight, within about a second, with the error "context canceled";
// exchanges begun afterwards are not touched. Shutdown calls it before it sends its own event,
// so that no task waits on a peer that has stopped answering.
void CancelInFlight();

// "net/http: invalid method \"G T\"" unless `method` is an HTTP token.
runtime::Status CheckMethod(std::string_view method);

}  // namespace qx::xnet
