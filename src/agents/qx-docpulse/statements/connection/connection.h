// Where each client connection of the monitored server comes from and which user it
// authenticated as, so that query events read from the server log can name both: a
// slow-operation line names only its connection.
//
//   connection::AddConnectionOrigin(" connection accepted from 127.0.0.1:53960 #12 (1 connection
//   now open)"); connection::AddConnectionUserCooked("12", "alice"); auto [origin, user] =
//   connection::GetConnData("12");   // "127.0.0.1:53960", "alice"
//
// The process-wide table is bounded to kCapacity ids; recording a new id when it is full forgets
// the one least recently recorded. Reading does not count as recording.
//
// Thread safety: every operation takes the table's one lock for its whole length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "agents/proto/utils/stringlru/stringlru.h"
#include "core/runtime/mutex.h"

namespace qx::connection {

inline constexpr uint32_t kCapacity = 16000;

struct OriginAndUser {
  std::string origin;  // host:port of the client
  std::string user;    // authenticated user name
};

// The table itself; the process-wide functions below use one instance of it. Tests make their
// own.
class Table {
 public:
  explicit Table(uint32_t capacity = kCapacity);

  // From a listener message " connection accepted from <host:port> #<id> (...)".
  void AddOrigin(std::string_view message) QX_EXCLUDES(mu_);
  // From an authentication message " Successfully authenticated as principal <user> on <db> ...".
  void AddUser(const std::string& id, std::string_view message) QX_EXCLUDES(mu_);
  // Sets the user (also an empty one), keeping the origin.
  void AddUserCooked(const std::string& id, std::string user) QX_EXCLUDES(mu_);
  // From the server's list of running operations: the origin always replaces, the user only
  // when not empty.
  void AddMetaFromProcesslist(int64_t id, std::string origin, std::string user) QX_EXCLUDES(mu_);
  void Remove(const std::string& id) QX_EXCLUDES(mu_);
  // (origin, user), or two empty texts for an unknown id.
  OriginAndUser Get(const std::string& id) const QX_EXCLUDES(mu_);
  size_t Size() const QX_EXCLUDES(mu_);

 private:
  void RecordLocked(const std::string& id) QX_REQUIRES(mu_);

  mutable runtime::Mutex mu_;
  std::unordered_map<std::string, OriginAndUser> table_ QX_GUARDED_BY(mu_);
  stringlru::Lru lru_ QX_GUARDED_BY(mu_);
};

// The process-wide table.
Table& Global();

inline void AddConnectionOrigin(std::string_view message) { Global().AddOrigin(message); }
inline void AddConnectionUser(const std::string& id, std::string_view message) {
  Global().AddUser(id, message);
}
inline void AddConnectionUserCooked(const std::string& id, std::string user) {
  Global().AddUserCooked(id, std::move(user));
}
inline void AddConnectionMetaFromProcesslist(int64_t id, std::string origin, std::string user) {
  Global().AddMetaFromProcesslist(id, std::move(origin), std::move(user));
}
inline void RemoveConnectionData(const std::string& id) { Global().Remove(id); }
inline OriginAndUser GetConnData(const std::string& id) { return Global().Get(id); }

// The principal read from an authentication message, or "" when the message does not fit
// " Successfully authenticated as principal %s on %s" (each pattern space matches any run of
// spaces, or none).
std::string ScanAuthenticatedPrincipal(std::string_view message);

}  // namespace qx::connection
