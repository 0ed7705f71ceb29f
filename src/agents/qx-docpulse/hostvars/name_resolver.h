// Name resolution of replica-set members: whether a member's host is an alias, and the names
// of an address. Tests and benchmarks stand in their own resolver for the system's.
//
//   hostvars::NameResolver& r = hostvars::SystemResolver();
//   auto cname = r.LookupCNAME("db1.example.net");  // "db1.example.net." when no alias
//
// The system resolver holds no state; any task.
#pragma once

#include <string>
#include <vector>

#include "core/runtime/result.h"

namespace qx::hostvars {

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // The canonical name of `host` (a trailing "." may be left on).
  virtual runtime::Result<std::string> LookupCNAME(const std::string& host) = 0;
  // The names of an address (reverse resolution).
  virtual runtime::Result<std::vector<std::string>> LookupAddr(const std::string& ip) = 0;
};
// The system resolver (getaddrinfo, getnameinfo).
NameResolver& SystemResolver();

}  // namespace qx::hostvars
