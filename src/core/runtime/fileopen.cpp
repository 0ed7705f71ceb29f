/*
 * Opens a path and hands back the descriptor only when fstat shows the kind asked for. Both public
 * openers share one helper and differ only in O_NOFOLLOW. The kind is read from the open
 * descriptor, not the name, so replacing the name later cannot change what was checked.
 */
#include "core/runtime/fileopen.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace qx::runtime {

std::string ErrnoString(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

namespace {

Result<UniqueFd> OpenChecked(const std::string& path, int flags, mode_t mode, FileKind kind,
                             std::string_view op) {
  // Without O_NONBLOCK, opening a FIFO would wait for its other end.
  flags |= O_NONBLOCK | O_CLOEXEC;
  if (kind == FileKind::kDirectory) flags |= O_DIRECTORY;
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    // A FIFO without a reader or a socket, opened for writing without waiting.
    if (err == ENXIO) return Error(std::string(op) + " " + path + ": not a regular file");
    return Error("open " + path + ": " + ErrnoString(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error("stat " + path + ": " + ErrnoString(errno));
  const bool fits = kind == FileKind::kRegular ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
  if (!fits) {
    // A directory gets the text that open(2) gives it when opened for writing.
    const char* why = kind == FileKind::kDirectory ? "not a directory"
                      : S_ISDIR(st.st_mode)        ? "is a directory"
                                                   : "not a regular file";
    return Error(std::string(op) + " " + path + ": " + why);
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  // F_SETFL replaces the status flags as a whole, so the current ones are read first and only
  // O_NONBLOCK is dropped; an O_APPEND from the caller survives.
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return Error("fcntl " + path + ": " + ErrnoString(errno));
  }
  return fd;
}

}  // namespace

Result<UniqueFd> OpenNoFollow(const std::string& path, int flags, mode_t mode, FileKind kind,
                              std::string_view op) {
  return OpenChecked(path, flags | O_NOFOLLOW, mode, kind, op);
}

Result<UniqueFd> OpenFollow(const std::string& path, int flags, mode_t mode, FileKind kind,
                            std::string_view op) {
  return OpenChecked(path, flags, mode, kind, op);
}

}  // namespace qx::runtime
