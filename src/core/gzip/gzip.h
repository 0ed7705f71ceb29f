// gzip (RFC 1952) in memory: compression at a chosen level, and decompression that stops at a
// bound on the decoded size, so that a few kilobytes of hostile input cannot fill memory (a
// gzip "bomb" expands about a thousandfold).
//
//   auto gz = gzip::Compress(json);                       // level -1: zlib's default, 6
//   auto plain = gzip::Decompress(*gz, 4 << 20);          // fails past 4 MiB of output
//
//   gzip::Decoder d(4 << 20);                             // the same, a chunk at a time
//   for (chunk : body) QX_RETURN_IF_ERROR(d.Write(chunk, out));
//   QX_RETURN_IF_ERROR(d.Finish());
//
// Inputs may hold several members one after the other; their outputs are joined. Error texts
// read like Go's: "gzip: invalid header", "gzip: invalid checksum", "flate: corrupt input",
// "unexpected EOF".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/runtime/result.h"
#include "core/runtime/unique_handle.h"

struct z_stream_s;

namespace qx::gzip {

namespace detail {
// The owner of a decompressor: ended and freed together.
void EndInflater(z_stream_s* z) noexcept;
using UniqueInflater = runtime::UniqueHandle<z_stream_s*, runtime::FreeWith<&EndInflater>>;
}  // namespace detail

inline constexpr int kDefaultLevel = -1;

// `level` -1 (the default) or 0 to 9; anything else is "gzip: invalid compression level: N".
runtime::Result<std::string> Compress(std::string_view in, int level = kDefaultLevel);

// The whole decoded text of `in`, or an error; more than `max_size` decoded bytes is an error.
runtime::Result<std::string> Decompress(std::string_view in, size_t max_size);

// An incremental decompressor. One owner; not thread-safe.
class Decoder {
 public:
  explicit Decoder(size_t max_size);

  // Decodes `chunk` and appends the output to `out`. After a failure every later call fails the
  // same way.
  runtime::Status Write(std::string_view chunk, std::string& out);
  // Once the input has ended: "unexpected EOF" when it stopped inside a member (or held none).
  runtime::Status Finish() const;
  // The failure was the decoded size passing `max_size`.
  bool too_large() const { return too_large_; }
  size_t decoded() const { return decoded_; }

 private:
  detail::UniqueInflater z_;
  size_t max_size_;
  size_t decoded_ = 0;
  bool in_member_ = false;   // input of an unfinished member has been read
  bool any_member_ = false;  // at least one member ended
  bool too_large_ = false;
  runtime::Status failed_;
};

}  // namespace qx::gzip
