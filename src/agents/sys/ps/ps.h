// The option `binding`: the addresses on which the monitored server listens, optionally under
// a namespace: "ns@(addr:port,addr:port)".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::ps {

class Bindings {
 public:
  Bindings(std::vector<std::string> bind, std::string ns)
      : bind_(std::move(bind)), namespace_(std::move(ns)) {}
  // The entries joined with ",".
  std::string GetBinds() const;
  const std::vector<std::string>& GetRawBinds() const { return bind_; }
  const std::string& GetNamespace() const { return namespace_; }

 private:
  std::vector<std::string> bind_;
  std::string namespace_;
};

// Absent when the text is malformed or an entry is not an address and port.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

}  // namespace qx::ps
