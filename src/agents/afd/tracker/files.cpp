/*
 * Encodes events as fault files, publishes them by writing a temporary file and renaming it, and
 * lists the directory they are kept in. DirListing wraps ListDir and skips the reading while the
 * directory's inode shows no change. Failures come back as error values that name the operation
 * and the path; nothing is logged here. The last functions only render values as text for log
 * lines.
 */
#include "agents/afd/tracker/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/gofmt/gofmt.h"
#include "core/runtime/fileopen.h"
#include "core/runtime/unique_handle.h"

namespace qx::tracker {

namespace {

using runtime::Error;

// The error number is passed in as a value, because building the message could change errno.
Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + runtime::ErrnoString(err));
}

runtime::Time FromTimespec(const struct timespec& ts) {
  return runtime::Time(std::chrono::duration_cast<runtime::Time::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

bool SameInode(const struct stat& a, const struct stat& b) {
  // The nanoseconds are compared too, so two changes within the same second can still be told
  // apart.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

runtime::Result<std::string> EncodeFaultFile(const apiclient::Event& e) {
  auto json = apiclient::EncodeJson(e);
  if (!json.ok()) return json.error();
  std::string out = std::move(*json);
  out += '\n';
  return out;
}

runtime::Status WriteAtomically(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  // Truncated, so that a longer file left by an earlier failure cannot outlive this write; a
  // link planted in the shared directory is not followed, and anything but a regular file
  // there (a FIFO would take the content and be published in its place) is refused.
  auto opened = runtime::OpenNoFollow(tmp, O_RDWR | O_CREAT | O_TRUNC, 0640);
  if (!opened.ok()) return opened.error();
  runtime::UniqueFd fd = std::move(*opened);
  // A write may take only part of the content: if 100 of 300 bytes go out, the next call starts at
  // offset 100 with 200 left.
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      // Interrupted before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return PathError("write", tmp, errno);
    }
    done += static_cast<size_t>(n);
  }
  // Released before closing, so that the owner's destructor does not close the descriptor a second
  // time. Close can report a delayed write error, and then the rename must not happen.
  if (::close(fd.release()) != 0) return PathError("close", tmp, errno);
  // The rename replaces the target in one step: a reader finds the old file or the complete new
  // one, never a half-written one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error("rename " + tmp + " " + path + ": " + runtime::ErrnoString(errno));
  }
  return runtime::OkStatus();
}

runtime::Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  runtime::UniqueDir d(::opendir(dir.c_str()));
  if (!d) return PathError("open", dir, errno);
  std::vector<DirEntry> out;
  for (;;) {
    // A null from readdir means either the end or an error, and only errno tells which. It is
    // cleared on every round because the calls in the loop body may have set it.
    errno = 0;
    struct dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return PathError("readdirent", dir, errno);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry was removed between being read and being looked at.
      if (errno == ENOENT) continue;
      return PathError("lstat", dir + "/" + name, errno);
    }
    out.push_back({name, FromTimespec(st.st_mtim)});
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

runtime::Result<const std::vector<DirEntry>*> DirListing::Read(const std::string& dir,
                                                               runtime::Time now) {
  // Looked at before the listing, so that a change while it is read shows at the next look.
  struct stat st {};
  const bool looked = ::stat(dir.c_str(), &st) == 0;
  if (looked && kept_ && kept_->settled && kept_->dir == dir && SameInode(kept_->inode, st)) {
    return &kept_->entries;
  }
  // Dropped before the new listing, so a failure leaves nothing old to be served later. The
  // pointer returned by an earlier Read ends here.
  kept_.reset();
  auto entries = ListDir(dir);
  if (!entries.ok()) return entries.error();
  // For a directory changed at 10.4 s, a listing at 11.0 s is not settled and one at 11.4 s is. An
  // unsettled listing is still returned, but the next Read makes a new one.
  const bool settled = looked && FromTimespec(st.st_ctim) + std::chrono::seconds(1) <= now;
  kept_ = Kept{dir, std::move(*entries), settled, st};
  return &kept_->entries;
}

// Unsigned fields are written in hexadecimal (a Start of 26 gives 0x1a) and strings are quoted.
std::string GoSyntax(const apiclient::Event& e) {
  auto hex = [](std::string& out, uint64_t v) { out += fmt::format("{:#x}", v); };
  auto text = [](std::string& out, std::string_view v) { gofmt::AppendQuote(out, v); };
  std::string s = "api.Event{Start:";
  hex(s, e.Start);
  s += ", UUID:";
  text(s, e.UUID);
  s += ", Host:";
  hex(s, e.Host);
  s += ", Type:";
  text(s, e.Type);
  s += ", Category:";
  text(s, e.Category);
  s += ", Group:";
  text(s, e.Group);
  s += ", Metric:";
  text(s, e.Metric);
  s += ", Duration:";
  gofmt::AppendV(s, e.Duration);
  s += ", Level:";
  text(s, e.Level);
  s += ", Score:";
  gofmt::AppendV(s, e.Score);
  s += ", Digest:";
  hex(s, e.Digest);
  s += ", Message:";
  text(s, e.Message);
  s += ", Meta:";
  text(s, e.Meta);
  s += ", Action:";
  text(s, e.Action);
  s += ", Alert:";
  hex(s, e.Alert);
  s += ", Internal:";
  gofmt::AppendV(s, e.Internal);
  s += ", Resolved:";
  gofmt::AppendV(s, e.Resolved);
  s += '}';
  return s;
}

std::string TimeText(const std::optional<runtime::Time>& t) {
  return t ? gofmt::FormatTime(*t) : "0001-01-01 00:00:00 +0000 UTC";
}

}  // namespace qx::tracker
