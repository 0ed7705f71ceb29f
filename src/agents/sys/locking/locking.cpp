#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "log/log.h"

namespace qx::locking {
namespace {
int g_lock_fd = -1;  // held until the process ends; never closed
}  // namespace

runtime::Status LockFile_NoBlock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
  if (errno == EWOULDBLOCK) return runtime::Error(kCannotLock);
  return runtime::Error(std::string(kCannotLock) + ": " + std::strerror(errno));
}

runtime::Status LockProcess(const std::string& directory, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) log::Fatalf("error creating locking directory ({}): {}", directory, ec.message());
  std::filesystem::permissions(directory, std::filesystem::perms(0755),
                               std::filesystem::perm_options::replace, ec);
  const std::string path = (std::filesystem::path(directory) / name).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return runtime::Error("open " + path + ": " + std::strerror(errno));
  runtime::Status st = LockFile_NoBlock(fd);
  if (!st.ok()) {
    ::close(fd);
    return st;
  }
  g_lock_fd = fd;
  return {};
}

}  // namespace qx::locking
