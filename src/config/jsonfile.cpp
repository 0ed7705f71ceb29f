// JSON configuration files: one object of option name to value.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "config/config.h"
#include "config/flag.h"
#include "config/jsontext.h"
#include "core/gofmt/gofmt.h"

namespace qx::config {
namespace {

// A configuration file is small; anything larger is not one.
constexpr size_t kMaxFileSize = 64 << 20;

// The whole file; nullopt when it cannot be read.
std::optional<std::string> ReadAll(int fd, bool* too_large) {
  std::string content;
  struct stat st {};
  // Room for the whole file at once, so that reading it never holds two copies.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<size_t>(st.st_size) <= kMaxFileSize) {
    content.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (content.size() + static_cast<size_t>(n) > kMaxFileSize) {
      *too_large = true;
      return std::nullopt;
    }
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

runtime::Status Config::ReadFile(const std::string& path) {
  // The trial pass has read and parsed the file already; the main pass applies the same
  // members again.
  if (auto it = parsed_files_.find(path); it != parsed_files_.end()) {
    return ApplyFileMembers(path, it->second);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (IsSet("config-file")) return runtime::Error("open " + path + ": " + gofmt::ErrnoText(err));
    return runtime::OkStatus();  // a default file that is not there
  }
  bool too_large = false;
  auto content = ReadAll(fd, &too_large);
  ::close(fd);
  if (too_large) {
    return runtime::Error(fmt::format("{}: larger than {} bytes", path, kMaxFileSize));
  }
  if (!content) return runtime::OkStatus();  // opens but cannot be read: skipped
  return ReadJSONBuffer(path, *content);
}

runtime::Status Config::ReadJSONBuffer(const std::string& path, std::string_view content) {
  // Only members that a later step may apply are kept: unknown names and options that an
  // earlier source has set are passed over as they are read.
  auto members = ParseJSONMembers(
      content, [this](std::string_view name) { return Lookup(name) != nullptr && !IsSet(name); });
  if (!members.ok()) return members.error().Wrap(path + ": ");
  auto& kept = parsed_files_[path] = std::move(*members);
  return ApplyFileMembers(path, kept);
}

runtime::Status Config::ApplyFileMembers(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  for (const auto& [name, text] : members) {
    Flag* f = Lookup(name);
    if (f == nullptr || IsSet(name)) continue;
    if (auto st = SetFlag(*f, text); !st.ok()) {
      return runtime::Error(fmt::format("{}: invalid value {}for option {}: {}", path,
                                        RefusedText(*f, text), name, st.error().message()));
    }
    sources_[name] = std::string(kSourceCfgfile);
  }
  return runtime::OkStatus();
}

}  // namespace qx::config
