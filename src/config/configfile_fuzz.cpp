// The configuration-file reader on any input: it must give members or an error, never crash,
// and keep only the names it was asked to keep, each once.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "config/jsontext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  auto keep = [](std::string_view name) { return !name.empty() && name[0] < 'n'; };
  auto members = qx::config::ParseJSONMembers(content, keep);
  if (!members.ok()) return 0;
  std::set<std::string_view> seen;
  for (const auto& [name, text] : *members) {
    if (!keep(name) || !seen.insert(name).second) std::abort();
  }
  return 0;
}
