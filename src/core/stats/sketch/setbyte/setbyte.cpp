/*
 * Byte strings become CRC-64 keys of the underlying set sketch, and a refused size returns its
 * error unchanged.
 */
#include "core/stats/sketch/setbyte/setbyte.h"

#include "core/crc64/crc64.h"

namespace qx::setbyte {

set::Result Sketch::Update(std::string_view bytes) { return s_.Update(crc64::Checksum(bytes)); }

runtime::Result<Sketch> NewSketch(int64_t n) {
  auto s = set::NewSketch(n);
  if (!s.ok()) return s.error();
  return Sketch(std::move(*s));
}

}  // namespace qx::setbyte
