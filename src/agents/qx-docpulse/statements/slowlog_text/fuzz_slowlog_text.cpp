// libFuzzer target: any bytes as one text server-log line. An event comes only with a timestamp
// text and the is-new flag; durations are at least 1 us.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/qx-docpulse/statements/slowlog_text/slowlog_text.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    qx::log::SetLevel(qx::log::ERROR);
    return true;
  }();
  (void)quiet;
  auto r =
      qx::slowlog_text::ParseLogLine(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.event) {
    if (r.ts.empty() || !r.is_new || r.event->Qduration < 1000 || r.event->Qdigest.empty())
      std::abort();
  }
  if (!r.ts.empty() && !r.is_new) std::abort();
  return 0;
}
