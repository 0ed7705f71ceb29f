#include "core/runtime/readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "core/runtime/fileopen.h"

namespace qx::runtime {
namespace {

// What a read may start with when the file's size says nothing (files of /proc say 0).
constexpr size_t kFirstRead = 4096;

Error TooLarge(const std::string& path, size_t limit) {
  return Error("read " + path + ": larger than " + std::to_string(limit) + " bytes", kFileTooLarge);
}

// The content of the file opened as `fd`, at most `limit` bytes of it.
Result<std::string> ReadOpened(const UniqueFd& fd, const std::string& path, size_t limit) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Error("stat " + path + ": " + ErrnoString(errno), kFileNotOpened);
  }
  const auto size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
  if (size > limit) return TooLarge(path, limit);
  // One byte past the limit is room enough to see that a file grew beyond it.
  const size_t cap = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  std::string out;
  // Room for the whole file and one byte more, so that a file that stays as it was is read
  // in one call and its end seen in the next.
  out.resize(std::min(std::max(static_cast<size_t>(size) + 1, kFirstRead), cap));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got >= cap) return TooLarge(path, limit);
      out.resize(std::min(out.size() * 2, cap));
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read " + path + ": " + ErrnoString(errno), kFileNotRead);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return TooLarge(path, limit);
  out.resize(got);
  return out;
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  auto opened = OpenFollow(path, O_RDONLY, 0, FileKind::kRegular, "read");
  if (!opened.ok()) return Error(opened.error().message(), kFileNotOpened);
  return ReadOpened(*opened, path, limit);
}

Result<std::string> ReadWholeFileNoFollow(const std::string& path, size_t limit) {
  // The name is looked at first, so that a device or a FIFO planted there is never opened.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Error("lstat " + path + ": " + ErrnoString(errno), kFileNotOpened);
  }
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file", kFileNotOpened);
  // The name may have been replaced since: the open follows no link and checks the kind again.
  auto opened = OpenNoFollow(path, O_RDONLY, 0, FileKind::kRegular, "read");
  if (!opened.ok()) return Error(opened.error().message(), kFileNotOpened);
  return ReadOpened(*opened, path, limit);
}

}  // namespace qx::runtime
