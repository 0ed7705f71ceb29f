/*
 * Serves a Unix stream socket with blocking calls: Listen binds it, Accept hands out connections
 * from permitted users, and each connection reads and writes until closed. Close, on either type,
 * sets an atomic flag and then shuts the socket down, which wakes calls blocked in other threads;
 * the descriptor itself stays open until its owner is destroyed.
 */
#include "agents/common/link/localsocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/runtime/fileopen.h"
#include "log/log.h"

namespace qx::common {
namespace {

constexpr int kBacklog = 255;

}  // namespace

bool PeerAllowed(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

runtime::Error LocalConn::OpError(const char* op, int err) const {
  // The flag comes before errno, so a call that fails after our own Close names the close as its
  // cause.
  if (closed_.load()) {
    return runtime::Error(std::string(op) + " unix " + path_ +
                          ": use of closed network connection");
  }
  return runtime::Error(std::string(op) + " unix " + path_ + ": " + runtime::ErrnoString(err));
}

runtime::Result<size_t> LocalConn::Read(char* buf, size_t n) {
  if (closed_.load()) return OpError("read", 0);
  for (;;) {
    ssize_t r = ::recv(fd_.get(), buf, n, 0);
    if (r >= 0) {
      // After our own Close the socket reads as ended; say why.
      if (r == 0 && closed_.load()) return OpError("read", 0);
      return static_cast<size_t>(r);
    }
    if (errno != EINTR) return OpError("read", errno);
  }
}

runtime::Status LocalConn::Write(std::string_view data) {
  while (!data.empty()) {
    if (closed_.load()) return OpError("write", 0);
    ssize_t r = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return OpError("write", errno);
    }
    // send may take part of the data: with 4 of 10 bytes taken, the loop goes on with the other 6.
    data.remove_prefix(static_cast<size_t>(r));
  }
  return runtime::OkStatus();
}

void LocalConn::Close() {
  // The flag is set before the shutdown, so a read woken by it already sees the connection as
  // closed.
  if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

runtime::Result<std::shared_ptr<LocalListener>> LocalListener::Listen(const std::string& path) {
  auto fail = [&](const char* step, int err) {
    return runtime::Error("listen unix " + path + ": " + step + ": " + runtime::ErrnoString(err));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero: with Linux's 108-byte sun_path, 107 characters pass and
  // 108 give EINVAL.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return fail("bind", EINVAL);
  std::memcpy(addr.sun_path, path.data(), path.size());
  runtime::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket", errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return fail("bind", errno);
  }
  struct stat st {};
  // The lstat notes the socket's device and inode, by which Close recognises it.
  if (::listen(fd.get(), kBacklog) != 0 || ::lstat(path.c_str(), &st) != 0) {
    return fail("listen", errno);
  }
  return std::shared_ptr<LocalListener>(
      new LocalListener(std::move(fd), path, st.st_dev, st.st_ino));
}

LocalListener::~LocalListener() { Close(); }

runtime::Result<std::shared_ptr<Conn>> LocalListener::Accept() {
  for (;;) {
    if (closed_.load()) {
      return runtime::Error("accept unix " + path_ + ": use of closed network connection");
    }
    runtime::UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Back to the top of the loop, which returns the error for a closed listener.
      if (closed_.load()) continue;
      return runtime::Error("accept unix " + path_ + ": " + runtime::ErrnoString(errno));
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        !PeerAllowed(cred.uid)) {
      log::Warnf(
          "capture-agent link: refused a connection from uid {} (pid {}): not this "
          "agent's user",
          cred.uid, cred.pid);
      // Leaving the scope closes the refused descriptor.
      continue;
    }
    return std::shared_ptr<Conn>(std::make_shared<LocalConn>(std::move(fd), path_));
  }
}

void LocalListener::Close() {
  // The destructor calls Close too; a second call does nothing.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  struct stat st {};
  // Removes the name only while it still stands for the socket bound here; a file or newer socket
  // put there since is kept.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
      st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace qx::common
