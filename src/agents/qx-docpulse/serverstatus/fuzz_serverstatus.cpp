// libFuzzer target: raw BSON into the serverStatus decoding and, when it succeeds, the
// flattening into points. The seed corpus holds the real replies converted to raw BSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "agents/qx-docpulse/serverstatus/serverstatus.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  serverstatus::ServerStatus status;
  auto s = status.UnmarshalBSON(data, size);
  if (!s.ok()) return 0;
  auto points = serverstatus::MakeStatusPoints(status);
  for (const auto& [name, p] : *points) {
    if (name != p.Name || (p.Type != 'd' && p.Type != 'g')) {
      std::fprintf(stderr, "bad point %s\n", name.c_str());
      std::abort();
    }
  }
  return 0;
}
