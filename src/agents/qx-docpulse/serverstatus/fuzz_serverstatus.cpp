// libFuzzer target: raw BSON into the serverStatus decoding and, when it succeeds, the
// flattening into points, by MakeStatusPoints and by a StatusPoints kept across inputs. The
// seed corpus holds the real replies converted to raw BSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  // Kept across inputs, reusing the map of the input before when it names the same points: the
  // same points as MakeStatusPoints, in the same order.
  static serverstatus::StatusPoints reused;
  auto again = reused.Make(status);
  auto a = points->begin();
  for (const auto& [name, p] : *again) {
    if (a == points->end() || a->first != name || a->second.Name != p.Name ||
        a->second.Type != p.Type || std::memcmp(&a->second.Value, &p.Value, sizeof p.Value) != 0) {
      std::fprintf(stderr, "reused map differs at %s\n", name.c_str());
      std::abort();
    }
    ++a;
  }
  if (a != points->end()) std::abort();
  return 0;
}
