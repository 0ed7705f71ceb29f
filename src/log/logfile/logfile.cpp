#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/runtime/fileopen.h"

namespace qx::logfile {
namespace {

runtime::Error ErrnoError(const std::string& op, const std::string& path, int err) {
  return runtime::Error(op + " " + path + ": " + runtime::ErrnoString(err));
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The rest of a backup's name after "<file>.": "dddddddd.dddd" with an optional ".index".
std::optional<BackupInfo> ParseSuffix(std::string_view rest) {
  if (rest.size() < 13 || rest[8] != '.' || !AllDigits(rest.substr(0, 8)) ||
      !AllDigits(rest.substr(9, 4))) {
    return std::nullopt;
  }
  BackupInfo b{std::string(rest.substr(0, 13)), 0, {}};
  if (rest.size() == 13) return b;
  if (rest[13] != '.' || !AllDigits(rest.substr(14))) return std::nullopt;
  std::string_view idx = rest.substr(14);
  auto [end, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
  if (ec != std::errc() || end != idx.data() + idx.size()) return std::nullopt;  // too large
  return b;
}

bool NewestFirst(const BackupInfo& a, const BackupInfo& b) {
  return a.ts != b.ts ? a.ts > b.ts : a.index > b.index;
}

std::string UtcStamp(runtime::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace

runtime::Result<std::unique_ptr<LogFileWriter>> New(const std::string& file_name,
                                                    const Options& options, runtime::Clock& clock) {
  std::unique_ptr<LogFileWriter> w(new LogFileWriter(file_name, options, clock));
  runtime::Status st = w->Open();
  if (!st.ok()) return st.error();
  return w;
}

LogFileWriter::LogFileWriter(std::string name, Options opts, runtime::Clock& clock)
    : name_(std::move(name)), opts_(opts), clock_(clock) {}

runtime::Status LogFileWriter::Open() {
  // The log directory may be shared with other accounts: a link or a FIFO planted at the name
  // is refused, never appended to or waited on.
  auto fd = runtime::OpenNoFollow(name_, O_WRONLY | O_APPEND | O_CREAT, 0640);
  if (!fd.ok()) return fd.error();
  fd_ = std::move(*fd);
  // Captured streams follow the current file, also after a rotation.
  if (opts_.CaptureStderr) ::dup2(fd_.get(), STDERR_FILENO);
  if (opts_.CaptureStdout) ::dup2(fd_.get(), STDOUT_FILENO);
  return {};
}

runtime::Status LogFileWriter::CheckFile(size_t n) {
  if (fd_) {
    // The name itself, not what a link there points at: a name that is no longer a regular
    // file is gone, and the open that follows refuses whatever took its place.
    struct stat st {};
    if (::lstat(name_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      fd_.reset();  // deleted or moved away: start a new file, no rotation
    } else if (opts_.MaxSize > 0 &&
               static_cast<int64_t>(st.st_size) + static_cast<int64_t>(n) > opts_.MaxSize) {
      fd_.reset();
      (void)Rotate();  // a failed move keeps appending to the same file
    }
  }
  if (!fd_) return Open();
  return {};
}

runtime::Result<size_t> LogFileWriter::Write(std::string_view data) {
  runtime::Status st = CheckFile(data.size());
  if (!st.ok()) return st.error();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t k = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", name_, errno);
    }
    done += static_cast<size_t>(k);
  }
  return done;
}

runtime::Status LogFileWriter::Close() {
  if (!fd_) return runtime::Error("close " + name_ + ": invalid argument");
  fd_.reset();
  return {};
}

std::string LogFileWriter::Dir() const {
  std::string path = name_;
  std::replace(path.begin(), path.end(), '\\', '/');
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  return dir.empty() ? "/" : dir;
}

std::vector<BackupInfo> LogFileWriter::Backups() const {
  std::string path = name_;
  std::replace(path.begin(), path.end(), '\\', '/');
  auto slash = path.rfind('/');
  const std::string dir = Dir();
  std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  std::vector<BackupInfo> out;
  const runtime::UniqueDir d(::opendir(dir.c_str()));
  if (!d) return out;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n.size() <= prefix.size() || n.substr(0, prefix.size()) != prefix) continue;
    // In a shared directory, a link, FIFO or another user's file under a backup's name is no
    // backup: counting it would have real backups removed to make room.
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    if (auto b = ParseSuffix(n.substr(prefix.size()))) {
      b->name.assign(n);
      out.push_back(std::move(*b));
    }
  }
  std::sort(out.begin(), out.end(), NewestFirst);
  return out;
}

runtime::Status LogFileWriter::Rotate() {
  std::optional<std::vector<BackupInfo>> listed;
  if (opts_.MaxBackups >= 1) {
    listed = Backups();
    if (static_cast<int>(listed->size()) >= opts_.MaxBackups) {
      // By the name listed: one rebuilt from the index would miss "x.0" and "x.007".
      const std::string dir = Dir();
      for (size_t i = static_cast<size_t>(opts_.MaxBackups) - 1; i < listed->size(); ++i) {
        (void)::unlink((dir + "/" + (*listed)[i].name).c_str());
      }
    }
  }
  const std::string ts = UtcStamp(clock_.Now());
  if (!last_) {
    if (!listed) listed = Backups();
    last_ = listed->empty() ? BackupInfo{} : listed->front();
  }
  if (ts != last_->ts) {
    last_->ts = ts;
    last_->index = 0;
  } else {
    ++last_->index;
  }
  // Never replace an existing file: move on to the next free index instead.
  for (int attempts = 0; attempts < 1000; ++attempts) {
    std::string backup =
        name_ + "." + ts + (last_->index ? "." + std::to_string(last_->index) : "");
    if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    if (errno != EEXIST) return ErrnoError("rename", name_, errno);
    ++last_->index;
  }
  return runtime::Error("rename " + name_ + ": no free backup name");
}

}  // namespace qx::logfile
