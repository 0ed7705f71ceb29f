/*
 * Answers name lookups through the C library's getaddrinfo and getnameinfo, behind one shared
 * instance handed out as the interface type. A failed call becomes an error that names the input
 * and carries the library's text, and a name that is found goes back with a dot appended.
 */
#include "agents/qx-docpulse/hostvars/name_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "core/runtime/unique_handle.h"

namespace qx::hostvars {

namespace {

class System final : public NameResolver {
 public:
  runtime::Result<std::string> LookupCNAME(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    // Ownership is taken before rc is checked, so both returns below release the list.
    const runtime::UniqueAddrinfo owned(res);
    if (rc != 0) return runtime::Error("lookup " + host + ": " + gai_strerror(rc));
    // The host itself stands in when no canonical name came back.
    return std::string(res && res->ai_canonname ? res->ai_canonname : host) + ".";
  }

  runtime::Result<std::vector<std::string>> LookupAddr(const std::string& ip) override {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      len = sizeof(sockaddr_in6);
    } else {
      return runtime::Error("unrecognized address: " + ip);
    }
    char host[NI_MAXHOST];
    // NI_NAMEREQD turns an address without a name into an error; otherwise its numeric text would
    // come back as a name.
    int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                         NI_NAMEREQD);
    if (rc != 0) return runtime::Error("lookup " + ip + ": " + gai_strerror(rc));
    return std::vector<std::string>{std::string(host) + "."};
  }
};

}  // namespace

NameResolver& SystemResolver() {
  static System* s = new System();
  return *s;
}

}  // namespace qx::hostvars
