#include "agents/dbconnectors/mongo-connector/uri.h"

#include <arpa/inet.h>
#include <mongoc/mongoc.h>

#include <map>
#include <utility>

#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"

namespace qx::mongoconnector {
namespace {

struct Aliases {
  runtime::Mutex mu;
  std::map<std::string, std::string> map QX_GUARDED_BY(mu);
};
Aliases& TestAliases() {
  static Aliases* a = new Aliases();
  return *a;
}
std::string Alias(const std::string& host) {
  runtime::MutexLock l(TestAliases().mu);
  auto it = TestAliases().map.find(host);
  return it == TestAliases().map.end() ? host : it->second;
}

}  // namespace

namespace testing {
void SetHostAliases(std::map<std::string, std::string> aliases) {
  runtime::MutexLock l(TestAliases().mu);
  TestAliases().map = std::move(aliases);
}
}  // namespace testing

bool ValidHost(std::string_view host, std::string* ipv6) {
  if (host.empty() || host.size() > 253) return false;
  in6_addr a6;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    const std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
    if (ipv6) *ipv6 = inner;
    return true;
  }
  if (host.find(':') != std::string_view::npos) {
    const std::string s(host);
    if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
    if (ipv6) *ipv6 = s;
    return true;
  }
  // A host name (an IPv4 literal reads as one): labels of letters, digits, "-" and "_",
  // separated by single dots, optionally with a final dot.
  std::string_view name = host;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool ValidDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name) {
    if (c == '\0' || c == '/' || c == '\\' || c == '.' || c == ' ' || c == '"' || c == '$') {
      return false;
    }
  }
  return true;
}

DriverResult<UniqueUri> ClientUri(const ClientOptions& o, std::string* address) {
  std::string ipv6;
  if (!ValidHost(o.host, &ipv6))
    return DriverError(ErrorKind::kOther, "invalid host " + gofmt::Quote(o.host));
  if (o.port < 1 || o.port > 65535) {
    return DriverError(ErrorKind::kOther, "invalid port " + std::to_string(o.port));
  }
  const std::string host = ipv6.empty() ? Alias(o.host) : "[" + ipv6 + "]";
  *address = host + ":" + std::to_string(o.port);
  bson_error_t err;
  // Only a checked host and a number reach the text of the URI; everything else is set below.
  UniqueUri uri(mongoc_uri_new_with_error(("mongodb://" + *address + "/").c_str(), &err));
  if (!uri) {
    return DriverError(ErrorKind::kOther,
                       "invalid address " + gofmt::Quote(*address) + ": " + err.message);
  }
  mongoc_uri_t* u = uri.get();
  const int32_t ms = static_cast<int32_t>(o.timeout.count());
  bool ok = mongoc_uri_set_option_as_bool(u, MONGOC_URI_DIRECTCONNECTION, true) &&
            // A single client gives up after one scan by default; this one tries until the
            // time-out.
            mongoc_uri_set_option_as_bool(u, MONGOC_URI_SERVERSELECTIONTRYONCE, false) &&
            mongoc_uri_set_option_as_int32(u, MONGOC_URI_SOCKETTIMEOUTMS, ms) &&
            mongoc_uri_set_option_as_int32(u, MONGOC_URI_CONNECTTIMEOUTMS, ms) &&
            mongoc_uri_set_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms) &&
            mongoc_uri_set_appname(u, o.app_name.c_str());
  if (!ok) return DriverError(ErrorKind::kOther, "cannot set the client options");
  if (!o.user.empty()) {
    if (!mongoc_uri_set_username(u, o.user.c_str())) {
      return DriverError(ErrorKind::kOther, "invalid user name " + gofmt::Quote(o.user));
    }
    if (!mongoc_uri_set_password(u, o.pass.c_str())) {
      return DriverError(ErrorKind::kOther, "invalid password (not UTF-8)");
    }
  }
  if (o.tls) {
    ok = mongoc_uri_set_option_as_bool(u, MONGOC_URI_TLS, true);
    if (ok && !o.tls->ca_file.empty()) {
      ok = mongoc_uri_set_option_as_utf8(u, MONGOC_URI_TLSCAFILE, o.tls->ca_file.c_str());
    }
    if (ok && !o.tls->pem_file.empty()) {
      ok = mongoc_uri_set_option_as_utf8(u, MONGOC_URI_TLSCERTIFICATEKEYFILE,
                                         o.tls->pem_file.c_str());
    }
    if (!ok) return DriverError(ErrorKind::kOther, "cannot set the TLS options");
  }
  return uri;
}

}  // namespace qx::mongoconnector
