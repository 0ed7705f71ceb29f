// Fuzz target: any bytes under any flags and settings. The first four bytes choose the flags;
// their unused high bits choose the length limit and the settings. The digest must stay a prefix
// of the buffer and never grow past the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/limits.h"
#include "core/digest/settings.h"

namespace {

// Applies the settings chosen by bits 27 to 31, touching only those that changed.
void ChooseSettings(uint32_t bits) {
  static uint32_t current = 0;
  const uint32_t changed = bits ^ current;
  current = bits;
  using namespace qx::digest;
  if (changed & 0x3) {
    const char* preserve[] = {"", "*", "[a-z]+_[0-9]+", "(?i)tab"};
    (void)SetPreserveLiteralRegexp(preserve[bits & 0x3]);
  }
  if (changed & 0x4) {
    SetStopwords(bits & 0x4 ? std::vector<std::string>{"where", "?;"} : std::vector<std::string>{});
  }
  if (changed & 0x8) (void)SetColumnStripRegexp(bits & 0x8 ? "[a-z]" : "");
  if (changed & 0x10) {
    SetAllowlistedTags(bits & 0x10 ? std::vector<std::string>{"app", "a"}
                                   : std::vector<std::string>{});
    SetDenylistedTags(bits & 0x10 ? std::vector<std::string>{"b"} : std::vector<std::string>{});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t flags;
  std::memcpy(&flags, data, 4);
  data += 4;
  size -= 4;
  const int limits[] = {2147483583, 2147483583, 2147483583, 40, 12, 1, 0, 300};
  qx::digest::SetMaxDigestLength(limits[(flags >> 24) & 7]);
  ChooseSettings(flags >> 27);
  std::vector<char> buf(data, data + size);
  auto r = qx::digest::Digest(std::span<char>(buf.data(), buf.size()), flags);
  if (r.Digest.size() > size || (size > 0 && r.Digest.data() != buf.data())) std::abort();
  for (const auto& t : r.Tags) {
    if (t.Name.empty() || t.Value.empty()) std::abort();
  }
  return 0;
}
