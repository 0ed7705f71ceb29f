/*
 * Carries out one HTTP exchange with libcurl and words failures the way Go's HTTP client does.
 * RoundTrip checks the request, leases an easy handle from the current policy, sets its options
 * and blocks in curl_easy_perform. Meanwhile the callbacks fill a shared Exchange: they stop a
 * transfer through their return value and leave the reason in a field. FailureText reads those
 * fields afterwards, because libcurl reports several causes under one code. CancelInFlight reaches
 * running exchanges through a global counter that OnProgress compares.
 */
#include "xnet/transport.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/curl/handles.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/clock.h"
#include "core/runtime/fileopen.h"
#include "core/runtime/unique_handle.h"
#include "log/log.h"
#include "xnet/policy.h"
#include "xnet/transport_internal.h"

namespace qx::xnet {

using runtime::Error;

namespace {

// Each exchange copies this number at its start and is cancelled once the two differ; exchanges
// begun later carry the new number and are not affected. Relaxed order is enough, as the counter
// guards no other data.
std::atomic<uint64_t> g_cancel_epoch{0};

}  // namespace

// ---- the callbacks of one exchange ----

namespace internal {

namespace {

// The first byte of the body: every header of the final reply is known by now.
void StartBody(Exchange& x) {
  x.body_started = true;
  // Decompresses only when this code asked for gzip itself; a caller that sent its own
  // Accept-Encoding gets the bytes as they came.
  if (x.transparent_gzip && gofmt::EqualFold(x.resp.header.Get("Content-Encoding"), "gzip")) {
    // The same limit goes to the decompressor, because a small compressed body can expand far
    // beyond what the wire count would catch.
    x.gunzip.emplace(kMaxReplyBody);
  }
}

}  // namespace

size_t OnData(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  if (!x->body_started) StartBody(*x);
  // Counted across calls and before anything is stored, so the chunk that crosses the limit is not
  // appended.
  x->wire_bytes += len;
  if (x->wire_bytes > kMaxReplyBody) {
    x->too_large = true;
    // Taking fewer bytes than offered makes libcurl fail with CURLE_WRITE_ERROR, for which
    // FailureText checks too_large and body_error.
    return 0;
  }
  if (!x->gunzip) {
    x->resp.body.append(p, len);
    return len;
  }
  auto st = x->gunzip->Write(std::string_view(p, len), x->resp.body);
  if (!st.ok()) {
    if (x->gunzip->too_large()) {
      x->too_large = true;
    } else {
      x->body_error = st.error();
    }
    return 0;
  }
  return len;
}

// libcurl passes one complete header line per call. Each path returns the full length, since any
// other value would abort the transfer.
size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 1xx, for instance) starts the header anew.
    x->resp.header = Header();
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found"; a line without a space leaves an empty
    // status, which RoundTrip fills from the code.
    size_t sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    x->resp.status = std::string(status);
    // Stays set while the body arrives: OnProgress takes it as the end of the header wait, and
    // FailureText as a sign that the time-out fell in the body.
    x->in_headers = true;
    x->headers_done = false;
    return len;
  }
  if (line.empty()) {
    if (x->in_headers) x->headers_done = true;
    return len;
  }
  size_t colon = line.find(':');
  // Lines without a colon are ignored.
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    x->resp.header.Add(line.substr(0, colon), v);
  }
  return len;
}

// Ends an exchange that CancelInFlight has cancelled, and bounds the wait for the reply
// headers once the request is written. libcurl calls it at least once a second, waiting or not.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(ud);
  // Tested before the early returns below, so streamed requests and replies already being read can
  // be cancelled too.
  if (x->epoch != g_cancel_epoch.load(std::memory_order_relaxed)) return 1;  // "context canceled"
  // A streamed body's end is not known here; only bodies of known length are bounded.
  if (x->in_headers || x->stream) return 0;
  // Stays zero until the connection, including TLS, is ready, so slow connecting is not charged to
  // the header wait. Without a request body, ulnow and ultotal are both 0 and the wait starts at
  // once.
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(x->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer <= 0 || ulnow < ultotal) return 0;
  auto now = runtime::SteadyNow();
  // Set on the first call that sees the request written, not at the exact moment; the limit can
  // therefore strike about a second late.
  if (!x->sent_at) x->sent_at = now;
  if (now - *x->sent_at > kResponseHeaderTimeout) {
    x->header_timeout = true;
    return 1;
  }
  return 0;
}

// May only be installed for an exchange with a stream, which it uses unchecked. A result of 0
// bytes tells libcurl that the body is complete.
size_t OnRead(char* buf, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  auto r = x->stream->Read(buf, size * n);
  if (!r.ok()) {
    x->stream_error = r.error();
    // Ends the transfer with CURLE_ABORTED_BY_CALLBACK, the code a stop by OnProgress gives too;
    // stream_error tells them apart.
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

}  // namespace internal

// ---- one exchange ----

namespace {

using internal::ApplyBody;
using internal::ApplyCommonOptions;
using internal::ApplyProxy;
using internal::ApplyTLS;
using internal::CheckHeaders;
using internal::CheckRequestText;
using internal::Exchange;
using internal::HeaderLines;
using internal::UniqueSlist;

// Hands the easy handle back to its policy's idle handles when the exchange ends.
struct GiveBack {
  // Shared ownership keeps the pool alive until the handle is back, even if the policy is replaced
  // during the exchange.
  std::shared_ptr<internal::Share> share;
  void operator()(CURL* c) const { share->Give(internal::UniqueEasy(c)); }
};
using LeasedEasy = runtime::UniqueHandle<CURL*, GiveBack>;

std::string PartOf(CURLU* u, CURLUPart part, unsigned flags = 0) {
  // Stays null when the part is missing, which then yields an empty string; libcurl allocates the
  // text, so the owner below frees it.
  char* raw = nullptr;
  curl_url_get(u, part, &raw, flags);
  curl::UniqueText text(raw);
  return text ? std::string(text.get()) : std::string();
}

// Go's url.Error operation: "Get", "Post", ...
std::string Op(std::string_view method) {
  // Only the letters after the first are lowered: "POST" becomes "Post".
  std::string s(method);
  for (size_t i = 1; i < s.size(); ++i) s[i] = gofmt::LowerAscii(s[i]);
  return s;
}

// The request's path and query, for the cancellation lines.
std::string RequestURI(CURLU* u) {
  std::string s = PartOf(u, CURLUPART_PATH);
  if (s.empty()) s = "/";
  std::string query = PartOf(u, CURLUPART_QUERY);
  if (!query.empty()) s += "?" + query;
  return s;
}

// The address of the last connection libcurl made or tried (the proxy when one is in the path),
// or `fallback`.
std::string ConnectedAddr(CURL* e, const std::string& fallback) {
  char* ip = nullptr;
  long ip_port = 0;
  // libcurl may succeed and still give an empty address when no connection was tried, hence the
  // test of the text itself.
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
    curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &ip_port);
    if (ip_port > 0) return proxy::JoinHostPort(ip, std::to_string(ip_port));
  }
  return fallback;
}

// A failure on the way to an HTTP proxy (connecting to it, its TLS, its CONNECT answer), in
// Go's form: the text names the proxy, never the destination. Empty when the failure is not
// the proxy's.
std::string ProxyFailureText(const Exchange& x, CURLcode rc, const std::string& detail,
                             long os_errno) {
  if (x.proxy_addr.empty()) return "";
  long tunnel = 0;
  curl_easy_getinfo(x.easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  // 0 means that no CONNECT answer came; an answer such as 407 means the proxy refused the tunnel.
  if (tunnel != 0 && (tunnel < 200 || tunnel > 299)) {
    return "proxyconnect tcp " + x.proxy_addr + ": tunnel refused with status " +
           std::to_string(tunnel);
  }
  if (tunnel != 0) return "";  // the tunnel stands: what failed lies beyond the proxy
  const std::string addr = ConnectedAddr(x.easy, x.proxy_addr);
  curl_off_t connected = 0;
  curl_easy_getinfo(x.easy, CURLINFO_CONNECT_TIME_T, &connected);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: dial tcp: lookup " + x.proxy_host + ": no such host";
    case CURLE_COULDNT_CONNECT:
      return "proxyconnect tcp: dial tcp " + addr + ": connect: " +
             (os_errno ? runtime::ErrnoString(static_cast<int>(os_errno))
                       : std::string("connection refused"));
    case CURLE_OPERATION_TIMEDOUT:
      // A nonzero connect time means the TCP connection was made, so the time-out came later and
      // FailureText words it.
      if (connected != 0) return "";
      return "proxyconnect tcp: dial tcp " + addr + ": i/o timeout";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      // No answer to CONNECT yet: the exchange with the proxy itself failed.
      return "proxyconnect tcp " + x.proxy_addr + ": " + detail;
    default:
      return "";
  }
}

// The Go-like text of a failed exchange (without the method and URL).
std::string FailureText(const Exchange& x, CURLcode rc, const char* errbuf) {
  // libcurl's buffer has the more specific text but may be empty; the general text for the code
  // then stands in.
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  long os_errno = 0;
  curl_easy_getinfo(x.easy, CURLINFO_OS_ERRNO, &os_errno);
  // Asked first, because the same codes would otherwise be worded as failures of the destination.
  if (std::string t = ProxyFailureText(x, rc, detail, os_errno); !t.empty()) return t;
  const std::string addr = ConnectedAddr(x.easy, proxy::JoinHostPort(x.host, x.port));
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      // An error kept from the dial is more precise than libcurl's code and goes first.
      if (x.dial_error) return x.dial_error->message();
      return "dial tcp " + addr + ": connect: " +
             (os_errno ? runtime::ErrnoString(static_cast<int>(os_errno))
                       : std::string("connection refused"));
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + x.host + ": no such host";
    case CURLE_OPERATION_TIMEDOUT: {
      if (x.dial_error) return x.dial_error->message();
      curl_off_t connected = 0;
      curl_easy_getinfo(x.easy, CURLINFO_CONNECT_TIME_T, &connected);
      // One code covers connect and whole-request time-outs. It is a dial time-out only if no
      // connection was made and the text speaks of connecting; "onnect" matches either case of the
      // first letter. "Operation timed out after" marks the overall limit.
      if (connected == 0 && detail.find("onnect") != std::string::npos &&
          detail.find("Operation timed out after") == std::string::npos) {
        return "dial tcp " + addr + ": i/o timeout";
      }
      if (x.in_headers) {
        return "context deadline exceeded (Client.Timeout or context cancellation while reading "
               "body)";
      }
      return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    }
    case CURLE_ABORTED_BY_CALLBACK:
      // Three causes share this code. The first two leave a mark in the exchange; what remains is
      // a cancellation.
      if (x.stream_error) return x.stream_error->message();
      if (x.header_timeout) return "net/http: timeout awaiting response headers";
      return "context canceled";
    case CURLE_WRITE_ERROR:
      if (x.too_large) return "reply body larger than " + std::to_string(kMaxReplyBody) + " bytes";
      if (x.body_error) return x.body_error->message();
      return detail;
    case CURLE_READ_ERROR:
      if (x.stream_error) return x.stream_error->message();
      return detail;
    case CURLE_PEER_FAILED_VERIFICATION:
      // The texts come from the TLS library, so both spellings of "self-signed" are looked for.
      if (detail.find("unable to get local issuer") != std::string::npos ||
          detail.find("self-signed") != std::string::npos ||
          detail.find("self signed") != std::string::npos) {
        return "tls: failed to verify certificate: x509: certificate signed by unknown authority";
      }
      return "tls: failed to verify certificate: " + detail;
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PROXY:
      return "proxyconnect tcp: " + detail;
    default:
      return detail;
  }
}

// Other 3xx codes, such as 304, count as ordinary replies even with a Location header.
bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

// Returns without waiting: a running exchange notices at its next OnProgress call.
void CancelInFlight() { g_cancel_epoch.fetch_add(1, std::memory_order_relaxed); }

Outcome RoundTrip(const Request& req) {
  if (auto st = CheckRequestText(req); !st.ok()) return st.error();
  // Held until the function returns, because x.policy is a plain pointer into it.
  auto policy = internal::CurrentPolicy();
  const std::string op = Op(req.method);
  auto fail = [&](const std::string& msg) {
    return Error(op + " " + gofmt::Quote(config::RedactURI(req.url)) + ": " + msg);
  };

  curl::UniqueUrl url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK) {
    return Error("parse " + gofmt::Quote(config::RedactURI(req.url)) + ": invalid URL");
  }
  Exchange x;
  // Taken before the handle is set up, so a cancellation during the setup still ends this
  // exchange.
  x.epoch = g_cancel_epoch.load(std::memory_order_relaxed);
  x.req = &req;
  x.policy = policy.get();
  const std::string scheme = PartOf(url.get(), CURLUPART_SCHEME);
  x.host = PartOf(url.get(), CURLUPART_HOST);
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL has none, such as 443 for https.
  x.port = PartOf(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // An IPv6 host comes with brackets; they are taken off so that the host is kept bare.
  if (x.host.size() >= 2 && x.host.front() == '[') x.host = x.host.substr(1, x.host.size() - 2);
  if (scheme != "http" && scheme != "https") {
    return fail("unsupported protocol scheme " + gofmt::Quote(scheme));
  }
  if (auto st = CheckHeaders(req.header); !st.ok()) return fail(st.error().message());

  // release() passes ownership to the lease, so each return below hands the handle back to the
  // pool.
  LeasedEasy easy(policy->share->Take().release(), GiveBack{policy->share});
  CURL* e = easy.get();
  x.easy = e;
  char errbuf[CURL_ERROR_SIZE] = {0};
  ApplyCommonOptions(e, req, *policy, x, errbuf);
  ApplyTLS(e, *policy);
  UniqueSlist resolve;
  if (auto st = ApplyProxy(e, x, scheme, resolve); !st.ok()) return fail(st.error().message());
  ApplyBody(e, req, x);
  // A caller that names its own encodings wants the raw body, and a HEAD reply has no body to
  // decompress.
  x.transparent_gzip = !req.header.Has("Accept-Encoding") && req.method != "HEAD";
  UniqueSlist headers = HeaderLines(req, x.transparent_gzip);
  // libcurl does not copy the list, so `headers` must live until curl_easy_perform has returned.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  auto started = runtime::SteadyNow();
  CURLcode rc = curl_easy_perform(e);
  // A connect time-out gives the same code, so the elapsed time decides: with a limit of 30 s,
  // 29.95 s or more counts as the client's own time-out. The 50 ms allow for a timer that fires
  // slightly early.
  if (rc == CURLE_OPERATION_TIMEDOUT &&
      runtime::SteadyNow() - started >= req.timeout - std::chrono::milliseconds(50)) {
    // The client's time-out cancelled the request.
    std::string uri = RequestURI(url.get());
    auto t0 = runtime::SteadyNow();
    log::Warnf("Cancelling request with uri {}", gofmt::Quote(uri));
    log::Warnf("Request with uri {} successfully cancelled after {}", gofmt::Quote(uri),
               gofmt::FormatDuration(runtime::SteadyNow() - t0));
  }
  // Finish runs only after a successful transfer; after a failed one, its error would hide the
  // real cause.
  if (rc == CURLE_OK && x.gunzip) {
    if (auto st = x.gunzip->Finish(); !st.ok()) return fail(st.error().message());
  }
  if (rc != CURLE_OK) return fail(FailureText(x, rc, errbuf));

  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  x.resp.status_code = static_cast<int>(code);
  if (x.resp.status.empty()) x.resp.status = std::to_string(code);
  // libcurl gives -1 when the length is unknown.
  curl_off_t cl = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  x.resp.content_length = cl;
  // These headers describe the compressed bytes, while the caller gets the decompressed body. The
  // test reads the header and not x.gunzip, so a reply with an empty body is treated alike.
  if (x.transparent_gzip && gofmt::EqualFold(x.resp.header.Get("Content-Encoding"), "gzip")) {
    x.resp.header.Del("Content-Encoding");
    x.resp.header.Del("Content-Length");
    x.resp.content_length = -1;
    x.resp.uncompressed = true;
  }
  if (req.method == "HEAD") x.resp.body.clear();

  runtime::Status status;
  std::string location = x.resp.header.Get("Location");
  // A redirect is reported instead of followed: the error names the target, and the outcome still
  // carries status and headers. Without a Location it passes as an ordinary reply.
  if (IsRedirect(x.resp.status_code) && !location.empty()) {
    x.resp.body.clear();
    status =
        Error(op + " " + gofmt::Quote(config::RedactURI(location)) + ": " + req.redirect_refusal);
  }
  return Outcome(std::move(status), std::move(x.resp));
}

}  // namespace qx::xnet
