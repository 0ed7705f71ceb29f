// The local link's transport: a Unix-domain stream socket, listening side.
//
//   auto l = LocalListener::Listen("/var/run/pellucor/qx-docpulse_42/ipc");
//   auto c = (*l)->Accept();       // waits for a client of this user (or root)
//   (*c)->Write(bytes); (*c)->Read(buf, n); (*c)->Close();
//   (*l)->Close();                 // a pending Accept fails
//
// Only a peer running as this process's effective user or as root is handed out: the others
// are closed with a warning, and Accept goes on waiting.
//
// Close never frees the descriptor: it shuts the socket down, which wakes a pending accept,
// read or write in another task at once; the descriptor is closed when the last holder lets
// go of the object. So a handler still inside a read never reads from a reused descriptor.
// Every operation may be called from any task.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/gob/gob.h"
#include "core/runtime/result.h"
#include "core/runtime/unique_handle.h"

namespace qx::common {

// A byte stream between the agent and a sibling agent.
class Conn {
 public:
  virtual ~Conn() = default;
  // Some bytes, or 0 at the end of the stream.
  virtual runtime::Result<size_t> Read(char* buf, size_t n) = 0;
  // All of `data`.
  virtual runtime::Status Write(std::string_view data) = 0;
  // Ends the connection: reads and writes, pending or later, fail. A second Close does
  // nothing.
  virtual void Close() = 0;
};

// Reading a record stream from a connection.
class ConnSource final : public gob::Source {
 public:
  explicit ConnSource(Conn& c) : c_(c) {}
  runtime::Result<size_t> Read(char* buf, size_t n) override { return c_.Read(buf, n); }

 private:
  Conn& c_;
};

class LocalConn final : public Conn {
 public:
  LocalConn(runtime::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  LocalConn(const LocalConn&) = delete;
  LocalConn& operator=(const LocalConn&) = delete;

  runtime::Result<size_t> Read(char* buf, size_t n) override;
  runtime::Status Write(std::string_view data) override;
  void Close() override;

 private:
  runtime::Error OpError(const char* op, int err) const;
  const runtime::UniqueFd fd_;
  const std::string path_;
  std::atomic<bool> closed_{false};
};

class LocalListener {
 public:
  // Binds and listens on `path`. Errors read as "listen unix <path>: bind: <reason>".
  static runtime::Result<std::shared_ptr<LocalListener>> Listen(const std::string& path);
  ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // The next client of an allowed user. After Close: "accept unix <path>: use of closed
  // network connection".
  runtime::Result<std::shared_ptr<Conn>> Accept();
  // Makes a pending and every later Accept fail, and removes the socket file while it is
  // still the one this listener made.
  void Close();

  const std::string& path() const { return path_; }

 private:
  LocalListener(runtime::UniqueFd fd, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  const runtime::UniqueFd fd_;
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
  std::atomic<bool> closed_{false};
};

// Whether a peer of user `uid` may use the link: this process's effective user and root.
bool PeerAllowed(uid_t uid);

}  // namespace qx::common
