#include "xnet/transport.h"

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"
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

}  // namespace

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

// libcurl does not support sharing one connection cache between threads that transfer at the
// same time (CURL_LOCK_DATA_CONNECT), so a policy keeps a few idle easy handles instead: each
// owns its connections and TLS sessions, and one exchange at a time uses it.
struct Share {
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu;
  std::vector<CURL*> idle;

  Share() = default;
  ~Share() {
    for (CURL* c : idle) curl_easy_cleanup(c);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // An idle handle (reset when it was given back, its connections kept), or a new one.
  CURL* Take() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* c) {
    if (c == nullptr) return;
    curl_easy_reset(c);  // no pointer into a finished exchange stays behind
    std::lock_guard<std::mutex> l(mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(c);
      return;
    }
    curl_easy_cleanup(c);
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

// Hands the easy handle back to its policy's idle handles.
struct EasyReturn {
  std::shared_ptr<internal::Share> share;
  void operator()(CURL* c) const { share->Give(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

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
  Response resp;
  bool in_headers = false;  // a status line has been seen
  bool headers_done = false;
  bool too_large = false;
  std::optional<Error> dial_error;
  std::optional<std::chrono::steady_clock::time_point> sent_at;
  bool header_timeout = false;
  CURL* easy = nullptr;
  BodyReader* stream = nullptr;
  std::optional<Error> stream_error;
};

size_t OnData(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  size_t len = size * n;
  if (x->resp.body.size() + len > kMaxReplyBody) {
    x->too_large = true;
    return 0;
  }
  x->resp.body.append(p, len);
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

// Bounds the wait for the reply headers once the request is written.
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* x = static_cast<Exchange*>(ud);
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
  char* path = nullptr;
  char* query = nullptr;
  curl_url_get(u, CURLUPART_PATH, &path, 0);
  curl_url_get(u, CURLUPART_QUERY, &query, 0);
  std::string s = path ? path : "/";
  if (query) s += std::string("?") + query;
  curl_free(path);
  curl_free(query);
  return s;
}

// The Go-like text of a failed exchange (without the method and URL).
std::string FailureText(const Exchange& x, CURLcode rc, const char* errbuf) {
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  std::string addr = proxy::JoinHostPort(x.host, x.port);
  char* ip = nullptr;
  long ip_port = 0;
  if (curl_easy_getinfo(x.easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip) {
    curl_easy_getinfo(x.easy, CURLINFO_PRIMARY_PORT, &ip_port);
    addr = proxy::JoinHostPort(ip, std::to_string(ip_port));
  }
  long os_errno = 0;
  curl_easy_getinfo(x.easy, CURLINFO_OS_ERRNO, &os_errno);
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      if (x.dial_error) return x.dial_error->message();
      return "dial tcp " + addr + ": connect: " +
             (os_errno ? gofmt::ErrnoText(static_cast<int>(os_errno))
                       : std::string("connection refused"));
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + x.host + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: dial tcp: lookup proxy: no such host";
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

// Sets the proxy for this request explicitly, so that libcurl never reads proxy variables.
void ApplyProxy(CURL* e, Exchange& x, std::string_view scheme, curl_slist** resolve) {
  const Policy& p = *x.policy;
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
        *resolve = curl_slist_append(*resolve, entry.c_str());
        curl_easy_setopt(e, CURLOPT_RESOLVE, *resolve);
      }
      break;
    }
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
}

}  // namespace

Outcome RoundTrip(const Request& req) {
  Outcome out;
  auto policy = internal::CurrentPolicy();
  std::string op = Op(req.method);
  auto fail = [&](const std::string& msg) {
    out.error = Error(op + " " + gofmt::Quote(req.url) + ": " + msg);
    return out;
  };

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0) != CURLUE_OK) {
    out.error = Error("parse " + gofmt::Quote(req.url) + ": invalid URL");
    return out;
  }
  Exchange x;
  x.req = &req;
  x.policy = policy.get();
  std::string scheme;
  {
    char* scheme_c = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_c, 0);
    curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
    curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    scheme = scheme_c ? scheme_c : "";
    x.host = host ? host : "";
    x.port = port ? port : "";
    curl_free(scheme_c);
    curl_free(host);
    curl_free(port);
    if (x.host.size() >= 2 && x.host.front() == '[') x.host = x.host.substr(1, x.host.size() - 2);
    if (scheme != "http" && scheme != "https") {
      return fail("unsupported protocol scheme " + gofmt::Quote(scheme));
    }
  }

  std::unique_ptr<CURL, EasyReturn> easy(policy->share->Take(), EasyReturn{policy->share});
  CURL* e = easy.get();
  x.easy = e;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // Our own dialer (proxies) bounds the dial itself; libcurl's bound then covers TLS.
  long connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        policy->mode == Policy::Mode::kDialer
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
  ApplyTLS(e, *policy);
  curl_slist* resolve_raw = nullptr;
  ApplyProxy(e, x, scheme, &resolve_raw);
  std::unique_ptr<curl_slist, SlistDeleter> resolve(resolve_raw);

  // Method and body.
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

  // Headers exactly as given; "Expect:" keeps large bodies from waiting for 100-continue.
  curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : req.header.entries()) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  hdrs = curl_slist_append(hdrs, "Expect:");
  if (req.stream) hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
  std::unique_ptr<curl_slist, SlistDeleter> headers(hdrs);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
  bool transparent_gzip = !req.header.Has("Accept-Encoding") && m != "HEAD";
  if (transparent_gzip) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");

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
  if (rc != CURLE_OK) return fail(FailureText(x, rc, errbuf));

  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  x.resp.status_code = static_cast<int>(code);
  if (x.resp.status.empty()) x.resp.status = std::to_string(code);
  curl_off_t cl = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  x.resp.content_length = cl;
  if (transparent_gzip && gofmt::EqualFold(x.resp.header.Get("Content-Encoding"), "gzip")) {
    x.resp.header.Del("Content-Encoding");
    x.resp.header.Del("Content-Length");
    x.resp.content_length = -1;
    x.resp.uncompressed = true;
  }
  if (m == "HEAD") x.resp.body.clear();

  std::string location = x.resp.header.Get("Location");
  if (IsRedirect(x.resp.status_code) && !location.empty()) {
    x.resp.body.clear();
    out.error = Error(op + " " + gofmt::Quote(location) + ": " + req.redirect_refusal);
  }
  out.response = std::move(x.resp);
  return out;
}

}  // namespace qx::xnet
