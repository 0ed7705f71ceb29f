// The easy handles of the transport: the idle ones each policy keeps, and the options one
// exchange sets on its handle (time-outs and callbacks, TLS roots and checks, the proxy, the
// method and body, the header lines).
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"
#include "xnet/policy.h"
#include "xnet/transport_internal.h"

namespace qx::xnet::internal {

using runtime::Error;

// ---- the idle handles of a policy ----

namespace {
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
runtime::Guarded<std::shared_ptr<const Policy>>& PolicySlot() {
  static runtime::Guarded<std::shared_ptr<const Policy>> p([] {
    auto d = std::make_shared<Policy>();
    d->share = NewShare();
    return std::shared_ptr<const Policy>(std::move(d));
  }());
  return p;
}
}  // namespace

std::shared_ptr<Share> NewShare() {
  GlobalInit();
  return std::make_shared<Share>();
}

std::shared_ptr<const Policy> CurrentPolicy() { return PolicySlot().Get(); }

void InstallPolicy(std::shared_ptr<Policy> p) { PolicySlot().Set(std::move(p)); }

// ---- the options of one exchange ----

namespace {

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

}  // namespace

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

}  // namespace qx::xnet::internal
