#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <string>

#include "core/aggregator/aggregator.h"
#include "core/runtime/task.h"

namespace qx::aggregator {
namespace {

constexpr size_t kHeaderSize = 16;
constexpr size_t kPointFixedSize = 10;
constexpr size_t kMaxNameLength = 255;  // the name length is one byte

void PutBE(char* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

// Plain decimal with the fewest digits that read back as `v`, never with an exponent.
void AppendPlain(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The longest fixed form of a double: the sign, "0." and 324 decimals for the smallest.
  char buf[340];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// The points of [first, last) as `point` reads them (Name, Value and Type), written in one pass
// while they fit; the header goes in front once the size and count are known.
template <class It, class Point>
Packed Pack(uint64_t host, ts::Ts timestamp, It first, It last, Point point,
            std::span<char> buffer) {
  const size_t limit = std::min<size_t>(buffer.size(), 0xffff);  // the length field's range
  size_t size = kHeaderSize;
  size_t count = 0;
  for (It it = first; it != last; ++it) {
    const auto& o = point(*it);
    const size_t n = o.Name.size();
    if (n > kMaxNameLength || size + kPointFixedSize + n > limit) break;
    char* p = buffer.data() + size;
    PutBE(p, std::bit_cast<uint64_t>(o.Value), 8);
    p[8] = o.Type;
    p[9] = static_cast<char>(n);
    o.Name.copy(p + kPointFixedSize, n);
    size += kPointFixedSize + n;
    ++count;
  }
  if (count == 0) return {};
  char* h = buffer.data();
  PutBE(h, size, 2);
  PutBE(h + 2, count, 2);
  PutBE(h + 4, host, 8);
  PutBE(h + 12, timestamp.seconds(), 4);
  return {count, std::string_view(buffer.data(), size)};
}

}  // namespace

Packed encodeObservationsBinbuf(std::span<const telemetry::Observation> observations,
                                std::span<char> buffer) {
  if (observations.empty()) return {};
  const auto& first = observations[0];
  return Pack(
      first.Host, first.Timestamp, observations.begin(), observations.end(),
      [](const telemetry::Observation& o) -> const telemetry::Observation& { return o; }, buffer);
}

Packed encodeObservationsBinbuf(uint64_t host, ts::Ts timestamp,
                                telemetry::PointMap::const_iterator first,
                                telemetry::PointMap::const_iterator last, std::span<char> buffer) {
  return Pack(
      host, timestamp, first, last,
      [](const telemetry::PointMap::value_type& kv) -> const telemetry::Specimen& {
        return kv.second;
      },
      buffer);
}

std::string& encodeObservation(uint64_t host, std::string_view name, char type,
                               ts::Ts /*timestamp*/, std::string& buffer, double value,
                               double /*rate*/) {
  if (type != 'c' && type != 'd' && type != 'g' && type != 't') {
    runtime::Panic(std::string("unimplemented type") + type);
  }
  if (host != 0) {
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, host);
    buffer.append(digits, r.ptr);
    buffer += ' ';
  }
  buffer += name;
  buffer += ' ';
  if (type == 't') {
    AppendPlain(buffer, value / 1000);  // nanoseconds to microseconds
    buffer += "us";
  } else {
    AppendPlain(buffer, value);
  }
  buffer += ' ';
  buffer += type;
  return buffer;
}

}  // namespace qx::aggregator
