// Internal to the package: what the files of the transport share. The state of one exchange
// and its callbacks (transport.cpp), the easy handles and the options an exchange sets on one
// (transport_easy.cpp), and the checks of a request's text (transport_header.cpp).
// transport.h is the interface.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/curl/handles.h"
#include "core/gzip/gzip.h"
#include "core/runtime/mutex.h"
#include "core/runtime/result.h"
#include "xnet/policy.h"
#include "xnet/transport.h"

namespace qx::xnet::internal {

using curl::UniqueEasy;
using curl::UniqueSlist;

// libcurl does not support sharing one connection cache between threads that transfer at the
// same time (CURL_LOCK_DATA_CONNECT), so a policy keeps a few idle easy handles instead: each
// owns its connections and TLS sessions, and one exchange at a time uses it.
struct Share {
  static constexpr size_t kMaxIdle = 4;
  runtime::Mutex mu;
  std::vector<UniqueEasy> idle QX_GUARDED_BY(mu);

  // An idle handle (reset when it was given back, its connections kept), or a new one.
  UniqueEasy Take() {
    {
      runtime::MutexLock l(mu);
      if (!idle.empty()) {
        UniqueEasy c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    return UniqueEasy(curl_easy_init());
  }
  void Give(UniqueEasy c) {
    if (!c) return;
    curl_easy_reset(c.get());  // no pointer into a finished exchange stays behind
    runtime::MutexLock l(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(c));
  }
};

struct Exchange {
  const Request* req = nullptr;
  const Policy* policy = nullptr;
  std::string host;  // without brackets
  std::string port;
  std::string proxy_addr;  // host:port of the HTTP proxy in the path, "" for none
  std::string proxy_host;
  Response resp;
  bool in_headers = false;  // a status line has been seen
  bool headers_done = false;
  bool transparent_gzip = false;  // we asked for gzip: undo it when the reply uses it
  std::optional<gzip::Decoder> gunzip;
  bool body_started = false;
  size_t wire_bytes = 0;
  bool too_large = false;
  std::optional<runtime::Error> body_error;  // the reply body could not be decoded
  std::optional<runtime::Error> dial_error;
  std::optional<std::chrono::steady_clock::time_point> sent_at;
  bool header_timeout = false;
  uint64_t epoch = 0;  // of CancelInFlight when the exchange began
  CURL* easy = nullptr;
  BodyReader* stream = nullptr;
  std::optional<runtime::Error> stream_error;
};

// The exchange's callbacks (transport.cpp); each takes the Exchange as its user data.
size_t OnData(char* p, size_t size, size_t n, void* ud);
size_t OnHeader(char* p, size_t size, size_t n, void* ud);
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow);
size_t OnRead(char* buf, size_t size, size_t n, void* ud);

// The options of one exchange's easy handle (transport_easy.cpp).
void ApplyCommonOptions(CURL* e, const Request& req, const Policy& policy, Exchange& x,
                        char* errbuf);
void ApplyTLS(CURL* e, const Policy& p);
// Sets the proxy for this request explicitly, so that libcurl never reads proxy variables.
runtime::Status ApplyProxy(CURL* e, Exchange& x, std::string_view scheme, UniqueSlist& resolve);
// Sets the method and the body.
void ApplyBody(CURL* e, const Request& req, Exchange& x);
// The header lines exactly as given (checked by CheckHeaders); "Expect:" keeps large bodies
// from waiting for 100-continue. Gzip is asked for here, not through libcurl, so that its
// decoding stays within kMaxReplyBody.
UniqueSlist HeaderLines(const Request& req, bool ask_gzip);

// Refuses what would let a caller's text reach the peer as a line of its own: a method that is
// not a token, a URL with control bytes, a header name that is not a token, a header value with
// a control byte other than the tab. The texts name the field, never its value.
runtime::Status CheckRequestText(const Request& req);
runtime::Status CheckHeaders(const Header& header);

}  // namespace qx::xnet::internal
