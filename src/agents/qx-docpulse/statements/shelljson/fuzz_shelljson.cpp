// libFuzzer target: any bytes into the shell-form reader; a document it accepts that encodes
// must decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/qx-docpulse/statements/shelljson/shelljson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = qx::shelljson::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc.ok()) return 0;
  // Whatever it accepts is within the depth that the encoder and the digester take.
  auto enc = qx::bsondoc::Encode(*doc);
  if (enc.ok() && !qx::bsondoc::Decode(*enc).ok()) std::abort();
  return 0;
}
