#include "core/uuid/uuid.h"

#include <openssl/rand.h>

#include <vector>

namespace qx::uuid {

std::string Rand(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // A failing random source is not reported; the bytes then stay zero.
  (void)RAND_bytes(buf.data(), static_cast<int>(buf.size()));
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buf) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace qx::uuid
