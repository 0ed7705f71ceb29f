// Internal: the transport policy NetSetup installs and every exchange reads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "xnet/proxy/proxy.h"
#include "xnet/xnet.h"

namespace qx::xnet::internal {

struct Share;  // the idle easy handles (with their connections) of one policy

struct Policy {
  enum class Mode { kNone, kHttpProxy, kEnvironment, kDialer };
  Mode mode = Mode::kNone;
  std::string http_proxy;                 // kHttpProxy
  std::shared_ptr<proxy::Dialer> dialer;  // kDialer
  bool skip_certs = false;
  bool builtin_roots = false;
  std::shared_ptr<Share> share;

  // kEnvironment: the variables are read at the first request.
  const EnvProxySelector& Environment() const {
    std::call_once(env_once_, [this] { env_.emplace(EnvProxySelector::FromEnvironment()); });
    return *env_;
  }

 private:
  mutable std::once_flag env_once_;
  mutable std::optional<EnvProxySelector> env_;
};

std::shared_ptr<Share> NewShare();
std::shared_ptr<const Policy> CurrentPolicy();
void InstallPolicy(std::shared_ptr<Policy> p);
// The roots file standing in for the system's (tests), "" for the default.
std::string SystemRootsFile();

}  // namespace qx::xnet::internal
