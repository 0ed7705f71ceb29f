// libFuzzer target: any bytes into the ISO 8601 parser; a success must be a well-formed time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/qx-docpulse/iso8601/iso8601.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = qx::iso8601::Parse(text, qx::iso8601::UTC());
  if (r.ok()) {
    if (r->nsec < 0 || r->nsec > 999'999'999) std::abort();
    (void)r->Local();
    (void)r->UnixNano();
  } else if (r.error().message().empty()) {
    std::abort();
  }
  return 0;
}
