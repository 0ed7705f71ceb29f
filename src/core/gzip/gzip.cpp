#include "core/gzip/gzip.h"

#include <zlib.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace qx::gzip {

using runtime::Error;
using runtime::Result;
using runtime::Status;

namespace {

constexpr int kGzipWindow = 15 + 16;  // 32 KiB window, gzip wrapper

// Go's texts for zlib's failures.
Error InflateError(const z_stream& z) {
  const char* msg = z.msg != nullptr ? z.msg : "";
  for (const char* header : {"incorrect header check", "unknown compression method",
                             "unknown header flags set", "header crc mismatch"}) {
    if (std::strcmp(msg, header) == 0) return Error("gzip: invalid header");
  }
  if (std::strcmp(msg, "incorrect data check") == 0 ||
      std::strcmp(msg, "incorrect length check") == 0) {
    return Error("gzip: invalid checksum");
  }
  return Error("flate: corrupt input");
}

// One compressor's allocations, taken from one block. zlib asks for four 64 KiB buffers, which
// the allocator would keep in the cache of whichever thread sent the body, each sending thread
// holding its own set; one block above the allocator's largest cached size goes back to its
// shared free pages instead, and serves the next body from any thread.
class DeflateArena {
 public:
  // The state (about 6 KiB) and the four buffers of a 32 KiB window at memory level 8.
  static constexpr size_t kBytes = size_t{272} << 10;

  DeflateArena() : block_(new unsigned char[kBytes]) {}

  void Bind(z_stream& z) {
    z.zalloc = &Alloc;
    z.zfree = &Free;
    z.opaque = this;
  }

 private:
  static constexpr size_t kAlign = alignof(std::max_align_t);

  // A request the block cannot hold (another zlib's layout) falls back to malloc.
  static voidpf Alloc(voidpf opaque, uInt items, uInt size) {
    auto* a = static_cast<DeflateArena*>(opaque);
    const size_t bytes = size_t{items} * size;
    const size_t at = (a->used_ + kAlign - 1) & ~(kAlign - 1);
    if (bytes > kBytes || at > kBytes - bytes) return std::malloc(bytes);
    a->used_ = at + bytes;
    return a->block_.get() + at;
  }

  // The block's parts go with the block.
  static void Free(voidpf opaque, voidpf address) {
    auto* a = static_cast<DeflateArena*>(opaque);
    const auto* p = static_cast<const unsigned char*>(address);
    const auto* begin = a->block_.get();
    if (std::less_equal<>()(begin, p) && std::less<>()(p, begin + kBytes)) return;
    std::free(address);
  }

  std::unique_ptr<unsigned char[]> block_;
  size_t used_ = 0;
};

}  // namespace

Result<std::string> Compress(std::string_view in, int level) {
  if (level < -1 || level > 9) {
    return Error("gzip: invalid compression level: " + std::to_string(level));
  }
  if (in.size() > UINT_MAX / 2) return Error("gzip: input too large");
  DeflateArena arena;
  z_stream z{};
  arena.Bind(z);
  if (deflateInit2(&z, level, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("gzip: cannot create the compressor");
  }
  const runtime::UniqueHandle<z_stream*, runtime::FreeWith<&deflateEnd>> end(&z);
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  if (rc != Z_STREAM_END) return Error("gzip: compression failed");
  out.resize(z.total_out);
  return out;
}

namespace detail {
void EndInflater(z_stream_s* z) noexcept {
  inflateEnd(z);
  delete z;
}
}  // namespace detail

Decoder::Decoder(size_t max_size) : max_size_(max_size) {
  auto* z = new z_stream{};
  if (inflateInit2(z, kGzipWindow) != Z_OK) {
    delete z;
    failed_ = Error("gzip: cannot create the decompressor");
    return;
  }
  z_.reset(z);
}

Status Decoder::Write(std::string_view chunk, std::string& out) {
  if (!failed_.ok()) return failed_;
  if (chunk.size() > UINT_MAX) return Error("gzip: chunk too large");
  z_stream& z = *z_.get();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
  z.avail_in = static_cast<uInt>(chunk.size());
  char buf[16384];
  while (z.avail_in > 0 || z.avail_out == 0) {
    if (z.avail_in > 0) in_member_ = true;
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = sizeof buf - z.avail_out;
    if (produced > max_size_ - decoded_) {
      too_large_ = true;
      failed_ = Error("gzip: decoded size above " + std::to_string(max_size_) + " bytes");
      return failed_;
    }
    out.append(buf, produced);
    decoded_ += produced;
    if (rc == Z_STREAM_END) {
      in_member_ = false;
      any_member_ = true;
      inflateReset(&z);  // another member may follow
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // needs more input
    failed_ = InflateError(z);
    return failed_;
  }
  return runtime::OkStatus();
}

Status Decoder::Finish() const {
  if (!failed_.ok()) return failed_;
  if (in_member_ || !any_member_) return Error("unexpected EOF");
  return runtime::OkStatus();
}

Result<std::string> Decompress(std::string_view in, size_t max_size) {
  Decoder d(max_size);
  std::string out;
  // zlib counts input in 32-bit units; feed large inputs in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t at = 0; at < in.size(); at += kPiece) {
    QX_RETURN_IF_ERROR(d.Write(in.substr(at, kPiece), out));
  }
  QX_RETURN_IF_ERROR(d.Finish());
  return out;
}

}  // namespace qx::gzip
