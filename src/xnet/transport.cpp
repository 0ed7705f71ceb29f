#include "xnet/transport.h"

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "core/gofmt/gofmt.h"
#include "core/gzip/gzip.h"
#include "core/runtime/mutex.h"
#include "core/runtime/unique_handle.h"
#include "log/log.h"
#include "xnet/policy.h"

namespace qx::xnet {

using runtime::Error;

// ---- headers ----

namespace {

bool ValidHeaderFieldByte(unsigned char c) {
  // RFC 7230 token characters.
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!ValidHeaderFieldByte(c)) return false;
  }
  return true;
}

// A control byte other than the tab that a field value may hold (CR and LF among them).
bool HasControlByte(std::string_view s, bool allow_tab) {
  for (unsigned char c : s) {
    if ((c < 0x20 && !(allow_tab && c == '\t')) || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

runtime::Status CheckMethod(std::string_view method) {
  if (!IsToken(method)) return Error("net/http: invalid method " + gofmt::Quote(method));
  return runtime::OkStatus();
}

std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!ValidHeaderFieldByte(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Header::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Header::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  std::erase_if(entries_, [&](const auto& kv) { return kv.first == key; });
}

std::string Header::Get(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& kv : entries_) {
    if (kv.first == key) return true;
  }
  return false;
}

// ---- the idle handles of a policy ----

namespace internal {

using UniqueEasy = runtime::UniqueHandle<CURL*, runtime::FreeWith<&curl_easy_cleanup>>;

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

namespace {
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
runtime::Mutex g_policy_mu;
std::shared_ptr<const Policy>& PolicySlot() QX_REQUIRES(g_policy_mu) {
  static std::shared_ptr<const Policy> p = [] {
    auto d = std::make_shared<Policy>();
    d->share = NewShare();
    return d;
  }();
  return p;
}
}  // namespace

std::shared_ptr<Share> NewShare() {
  GlobalInit();
  return std::make_shared<Share>();
}

std::shared_ptr<const Policy> CurrentPolicy() {
  runtime::MutexLock l(g_policy_mu);
  return PolicySlot();
}

void InstallPolicy(std::shared_ptr<Policy> p) {
  runtime::MutexLock l(g_policy_mu);
  PolicySlot() = std::move(p);
}

}  // namespace internal

// ---- one exchange ----

namespace {

using internal::Policy;

// Hands the easy handle back to its policy's idle handles when the exchange ends.
struct GiveBack {
  std::shared_ptr<internal::Share> share;
  void operator()(CURL* c) const { share->Give(internal::UniqueEasy(c)); }
};
using LeasedEasy = runtime::UniqueHandle<CURL*, GiveBack>;
using UniqueSlist = runtime::UniqueHandle<curl_slist*, runtime::FreeWith<&curl_slist_free_all>>;
using UniqueURL = runtime::UniqueHandle<CURLU*, runtime::FreeWith<&curl_url_cleanup>>;
// A text libcurl allocated.
using CurlText = runtime::UniqueHandle<char*, runtime::FreeWith<&curl_free>>;

std::string PartOf(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  curl_url_get(u, part, &raw, flags);
  CurlText text(raw);
  return text ? std::string(text.get()) : std::string();
}

// Go's url.Error operation: "Get", "Post", ...
std::string Op(std::string_view method) {
  std::string s(method);
  for (size_t i = 1; i < s.size(); ++i) {
    s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  }
  return s;
}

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
  std::optional<Error> body_error;  // the reply body could not be decoded
  std::optional<Error> dial_error;
  std::optional<std::chrono::steady_clock::time_point> sent_at;
  bool header_timeout = false;
  uint64_t epoch = 0;  // of CancelInFlight when the exchange began
  CURL* easy = nullptr;
  BodyReader* stream = nullptr;
  std::optional<Error> stream_error;
};

// The first byte of the body: every header of the final reply is known by now.
void StartBody(Exchange& x) {
  x.body_started = true;
  if (x.transparent_gzip && gofmt::EqualFold(x.resp.header.Get("Content-Encoding"), "gzip")) {
    x.gunzip.emplace(kMaxReplyBody);
  }
}

size_t OnData(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  if (!x->body_started) StartBody(*x);
  x->wire_bytes += len;
  if (x->wire_bytes > kMaxReplyBody) {
    x->too_large = true;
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

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 1xx, for instance) starts the header anew.
    x->resp.header = Header();
    size_t sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    x->resp.status = std::string(status);
    x->in_headers = true;
    x->headers_done = false;
    return len;
  }
  if (line.empty()) {
    if (x->in_headers) x->headers_done = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    x->resp.header.Add(line.substr(0, colon), v);
  }
  return len;
}

std::atomic<uint64_t> g_cancel_epoch{0};

// Ends an exchange that CancelInFlight has cancelled, and bounds the wait for the reply
// headers once the request is written. libcurl calls it at least once a second, waiting or not.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(ud);
  if (x->epoch != g_cancel_epoch.load(std::memory_order_relaxed)) return 1;  // "context canceled"
  // A streamed body's end is not known here; only bodies of known length are bounded.
  if (x->in_headers || x->stream) return 0;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(x->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer <= 0 || ulnow < ultotal) return 0;
  auto now = std::chrono::steady_clock::now();
  if (!x->sent_at) x->sent_at = now;
  if (now - *x->sent_at > kResponseHeaderTimeout) {
    x->header_timeout = true;
    return 1;
  }
  return 0;
}

size_t OnRead(char* buf, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  auto r = x->stream->Read(buf, size * n);
  if (!r.ok()) {
    x->stream_error = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

curl_socket_t OnOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr*) {
  auto* x = static_cast<Exchange*>(ud);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto c = x->policy->dialer->Dial("tcp", proxy::JoinHostPort(x->host, x->port));
  if (!c.ok()) {
    x->dial_error = c.error();
    return CURL_SOCKET_BAD;
  }
  return c->Release();
}

int OnSockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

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
             (os_errno ? gofmt::ErrnoText(static_cast<int>(os_errno))
                       : std::string("connection refused"));
    case CURLE_OPERATION_TIMEDOUT:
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
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  long os_errno = 0;
  curl_easy_getinfo(x.easy, CURLINFO_OS_ERRNO, &os_errno);
  if (std::string t = ProxyFailureText(x, rc, detail, os_errno); !t.empty()) return t;
  const std::string addr = ConnectedAddr(x.easy, proxy::JoinHostPort(x.host, x.port));
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      if (x.dial_error) return x.dial_error->message();
      return "dial tcp " + addr + ": connect: " +
             (os_errno ? gofmt::ErrnoText(static_cast<int>(os_errno))
                       : std::string("connection refused"));
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + x.host + ": no such host";
    case CURLE_OPERATION_TIMEDOUT: {
      if (x.dial_error) return x.dial_error->message();
      curl_off_t connected = 0;
      curl_easy_getinfo(x.easy, CURLINFO_CONNECT_TIME_T, &connected);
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

bool IsRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

void ApplyTLS(CURL* e, const Policy& p) {
  if (p.skip_certs) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (p.builtin_roots) {
    // Only the built-in set: the system file and directory are not consulted.
    std::string_view pem = BuiltinRootsPEM();
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    return;
  }
  std::string file = internal::SystemRootsFile();
  if (!file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, file.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  }
}

// The port a proxy URL without one listens on: the scheme's own (libcurl would take 1080).
long DefaultProxyPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 1080;
}

// Points libcurl at an HTTP(S) proxy (or a SOCKS one from HTTP_PROXY) and notes its address
// for the error texts.
runtime::Status UseProxyURL(CURL* e, Exchange& x, const std::string& proxy) {
  auto u = proxy::ParseURL(proxy);
  if (!u.ok() || u->host.empty()) {
    return Error("proxyconnect tcp: invalid proxy address " +
                 gofmt::Quote(config::RedactURI(proxy)));
  }
  std::string host = u->host;
  std::string port;
  if (auto hp = proxy::SplitHostPort(u->host); hp.ok()) {
    host = hp->first;
    port = hp->second;
  } else {
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    port = std::to_string(DefaultProxyPort(u->scheme));
    curl_easy_setopt(e, CURLOPT_PROXYPORT, DefaultProxyPort(u->scheme));
  }
  x.proxy_host = host;
  x.proxy_addr = proxy::JoinHostPort(host, port);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  return runtime::OkStatus();
}

// Sets the proxy for this request explicitly, so that libcurl never reads proxy variables.
runtime::Status ApplyProxy(CURL* e, Exchange& x, std::string_view scheme, UniqueSlist& resolve) {
  const Policy& p = *x.policy;
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  std::string proxy;
  switch (p.mode) {
    case Policy::Mode::kNone:
      break;
    case Policy::Mode::kHttpProxy:
      proxy = ExplicitProxyFor(p.http_proxy, x.host);
      break;
    case Policy::Mode::kEnvironment:
      proxy = p.Environment().ProxyFor(scheme, x.host, x.port);
      break;
    case Policy::Mode::kDialer: {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
      curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &OnSockopt);
      curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &x);
      if (!proxy::ParseIP(x.host)) {
        // The name is resolved at the far end of the proxy; a placeholder address keeps
        // libcurl from resolving it here.
        std::string entry = x.host + ":" + x.port + ":192.0.2.1";
        resolve.reset(curl_slist_append(resolve.release(), entry.c_str()));
        curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
      }
      break;
    }
  }
  if (proxy.empty()) return runtime::OkStatus();
  return UseProxyURL(e, x, proxy);
}

}  // namespace

namespace {

// Refuses what would let a caller's text reach the peer as a line of its own: a method that is
// not a token, a URL with control bytes, a header name that is not a token, a header value with
// a control byte other than the tab. The texts name the field, never its value.
runtime::Status CheckRequestText(const Request& req) {
  QX_RETURN_IF_ERROR(CheckMethod(req.method));
  if (HasControlByte(req.url, false)) {
    return Error("parse " + gofmt::Quote(config::RedactURI(req.url)) +
                 ": net/url: invalid control character in URL");
  }
  return runtime::OkStatus();
}

runtime::Status CheckHeaders(const Header& header) {
  for (const auto& [k, v] : header.entries()) {
    if (!IsToken(k)) return Error("net/http: invalid header field name " + gofmt::Quote(k));
    if (HasControlByte(v, true)) {
      return Error("net/http: invalid header field value for " + gofmt::Quote(k));
    }
  }
  return runtime::OkStatus();
}

// Sets the method and the body.
void ApplyBody(CURL* e, const Request& req, Exchange& x) {
  const std::string& m = req.method;
  if (req.stream) {
    x.stream = req.stream;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &x);
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (req.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    x.resp.request_content_length = static_cast<int64_t>(req.body->size());
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

// The header lines exactly as given (checked by CheckHeaders); "Expect:" keeps large bodies
// from waiting for 100-continue. Gzip is asked for here, not through libcurl, so that its
// decoding stays within kMaxReplyBody.
UniqueSlist HeaderLines(const Request& req, bool ask_gzip) {
  UniqueSlist list;
  auto add = [&](const std::string& line) {
    list.reset(curl_slist_append(list.release(), line.c_str()));
  };
  for (const auto& [k, v] : req.header.entries()) add(v.empty() ? k + ";" : k + ": " + v);
  add("Expect:");
  if (req.stream) add("Transfer-Encoding: chunked");
  if (ask_gzip) add("Accept-Encoding: gzip");
  return list;
}

void ApplyCommonOptions(CURL* e, const Request& req, const Policy& policy, Exchange& x,
                        char* errbuf) {
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // Our own dialer (proxies) bounds the dial itself; libcurl's bound then covers TLS.
  long connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        policy.mode == Policy::Mode::kDialer
                            ? kDialTimeout + kTLSHandshakeTimeout + std::chrono::seconds(1)
                            : std::chrono::seconds(kDialTimeout))
                        .count();
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 23L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 23L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnTimeout.count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
}

}  // namespace

void CancelInFlight() { g_cancel_epoch.fetch_add(1, std::memory_order_relaxed); }

Outcome RoundTrip(const Request& req) {
  if (auto st = CheckRequestText(req); !st.ok()) return st.error();
  auto policy = internal::CurrentPolicy();
  const std::string op = Op(req.method);
  auto fail = [&](const std::string& msg) {
    return Error(op + " " + gofmt::Quote(config::RedactURI(req.url)) + ": " + msg);
  };

  UniqueURL url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK) {
    return Error("parse " + gofmt::Quote(config::RedactURI(req.url)) + ": invalid URL");
  }
  Exchange x;
  x.epoch = g_cancel_epoch.load(std::memory_order_relaxed);
  x.req = &req;
  x.policy = policy.get();
  const std::string scheme = PartOf(url.get(), CURLUPART_SCHEME);
  x.host = PartOf(url.get(), CURLUPART_HOST);
  x.port = PartOf(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (x.host.size() >= 2 && x.host.front() == '[') x.host = x.host.substr(1, x.host.size() - 2);
  if (scheme != "http" && scheme != "https") {
    return fail("unsupported protocol scheme " + gofmt::Quote(scheme));
  }
  if (auto st = CheckHeaders(req.header); !st.ok()) return fail(st.error().message());

  LeasedEasy easy(policy->share->Take().release(), GiveBack{policy->share});
  CURL* e = easy.get();
  x.easy = e;
  char errbuf[CURL_ERROR_SIZE] = {0};
  ApplyCommonOptions(e, req, *policy, x, errbuf);
  ApplyTLS(e, *policy);
  UniqueSlist resolve;
  if (auto st = ApplyProxy(e, x, scheme, resolve); !st.ok()) return fail(st.error().message());
  ApplyBody(e, req, x);
  x.transparent_gzip = !req.header.Has("Accept-Encoding") && req.method != "HEAD";
  UniqueSlist headers = HeaderLines(req, x.transparent_gzip);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  auto started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OPERATION_TIMEDOUT &&
      std::chrono::steady_clock::now() - started >= req.timeout - std::chrono::milliseconds(50)) {
    // The client's time-out cancelled the request.
    std::string uri = RequestURI(url.get());
    auto t0 = std::chrono::steady_clock::now();
    log::Warnf("Cancelling request with uri {}", gofmt::Quote(uri));
    log::Warnf("Request with uri {} successfully cancelled after {}", gofmt::Quote(uri),
               gofmt::FormatDuration(std::chrono::steady_clock::now() - t0));
  }
  if (rc == CURLE_OK && x.gunzip) {
    if (auto st = x.gunzip->Finish(); !st.ok()) return fail(st.error().message());
  }
  if (rc != CURLE_OK) return fail(FailureText(x, rc, errbuf));

  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  x.resp.status_code = static_cast<int>(code);
  if (x.resp.status.empty()) x.resp.status = std::to_string(code);
  curl_off_t cl = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  x.resp.content_length = cl;
  if (x.transparent_gzip && gofmt::EqualFold(x.resp.header.Get("Content-Encoding"), "gzip")) {
    x.resp.header.Del("Content-Encoding");
    x.resp.header.Del("Content-Length");
    x.resp.content_length = -1;
    x.resp.uncompressed = true;
  }
  if (req.method == "HEAD") x.resp.body.clear();

  runtime::Status status;
  std::string location = x.resp.header.Get("Location");
  if (IsRedirect(x.resp.status_code) && !location.empty()) {
    x.resp.body.clear();
    status =
        Error(op + " " + gofmt::Quote(config::RedactURI(location)) + ": " + req.redirect_refusal);
  }
  return Outcome(std::move(status), std::move(x.resp));
}

}  // namespace qx::xnet
