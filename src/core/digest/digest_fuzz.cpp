// Fuzz target: any bytes under any flags. The first four bytes choose the flags; the digest
// must stay a prefix of the buffer and never grow past the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/limits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t flags;
  std::memcpy(&flags, data, 4);
  data += 4;
  size -= 4;
  // Exercise the length limit now and then, from a byte of the flags.
  const int limits[] = {2147483583, 2147483583, 2147483583, 40, 12, 1, 0, 300};
  qx::digest::SetMaxDigestLength(limits[(flags >> 24) & 7]);
  std::vector<char> buf(data, data + size);
  auto r = qx::digest::Digest(std::span<char>(buf.data(), buf.size()), flags);
  if (r.Digest.size() > size || (size > 0 && r.Digest.data() != buf.data())) std::abort();
  for (const auto& t : r.Tags) {
    if (t.Name.empty() || t.Value.empty()) std::abort();
  }
  return 0;
}
