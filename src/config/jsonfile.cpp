// JSON configuration files: one object of option name to value.
#include <fmt/format.h>

#include "config/config.h"
#include "config/flag.h"
#include "config/jsontext.h"
#include "core/runtime/readfile.h"

namespace qx::config {
namespace {

// An option file is a few lines; anything larger is not one. Far above the longest token read
// (kMaxTokenBytes), so that a file holding a longer one gets that error.
constexpr size_t kMaxOptionFile = 64 << 20;

}  // namespace

runtime::Status Config::ReadFile(const std::string& path) {
  // The trial pass has read and parsed the file already; the main pass applies the same
  // members again.
  if (auto it = parsed_files_.find(path); it != parsed_files_.end()) {
    return ApplyFileMembers(path, it->second);
  }
  auto content = runtime::ReadWholeFile(path, kMaxOptionFile);
  if (!content.ok()) {
    const std::string& step = content.error().code();
    // A file of the default list that is not there, or is no file, is passed over; one that
    // opens but cannot be read is skipped whoever named it.
    if (step == runtime::kFileNotRead) return runtime::OkStatus();
    if (step == runtime::kFileNotOpened && !IsSet("config-file")) return runtime::OkStatus();
    return runtime::Error(content.error().message());
  }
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
