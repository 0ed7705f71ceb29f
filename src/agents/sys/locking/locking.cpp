#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/runtime/fileopen.h"
#include "log/log.h"

namespace qx::locking {
namespace {

int g_lock_fd = -1;  // held until the process ends; never closed

// Creates `dir` and every missing parent with mode 0755 (less the umask). A directory that
// exists is left as it is: a shared 1777 or a private 0700 one keeps its mode. 0 or an errno.
int MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::string parent = dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    parent.resize(slash);
    if (int err = MkdirAll(parent); err != 0) return err;
  }
  if (::mkdir(dir.c_str(), 0755) == 0) return 0;
  const int err = errno;
  // Made meanwhile by someone else.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

}  // namespace

runtime::Status LockFile_NoBlock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK) return runtime::Error(kCannotLock);
  return runtime::Error(std::string(kCannotLock) + ": " + runtime::ErrnoString(errno));
}

runtime::Status LockProcess(const std::string& directory, const std::string& name) {
  if (int err = MkdirAll(directory); err != 0) {
    log::Fatalf("error creating locking directory ({}): {}", directory, runtime::ErrnoString(err));
  }
  const std::string path = (std::filesystem::path(directory) / name).string();
  // The lock directory may be shared: a link planted at the name would create its target
  // elsewhere, and a FIFO would hold the open until a writer came.
  auto fd = runtime::OpenNoFollow(path, O_RDONLY | O_CREAT, 0400);
  if (!fd.ok()) return fd.error();
  QX_RETURN_IF_ERROR(LockFile_NoBlock(fd->get()));
  g_lock_fd = fd->release();
  return {};
}

}  // namespace qx::locking
