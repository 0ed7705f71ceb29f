/*
 * Compresses text and reads it back, and compares the compressed bytes with those of a zlib stream
 * that PlainDeflate drives directly. Damaged input goes through Decompress and must give an exact
 * error text; the size bound and split input are tried on a Decoder, which carries its state from
 * one Write to the next until Finish. Each test builds its own input and shares nothing with the
 * others.
 */
#include "core/gzip/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace qx::gzip {
namespace {

TEST(Gzip, RoundTripsAndJoinsMembers) {
  const std::string text = "hello hello hello";
  auto gz = Compress(text);
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(gz->substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(*Decompress(*gz, 1 << 20), text);
  EXPECT_EQ(*Decompress(*gz + *Compress("!", 9), 1 << 20), text + "!");
  // The bound counts decoded bytes and is inclusive, so an empty text passes a bound of 0.
  EXPECT_EQ(*Decompress(*Compress(""), 0), "");
  EXPECT_EQ(Compress("x", 12).error().message(), "gzip: invalid compression level: 12");
}

// zlib with its own allocator, as the reference for the bytes sent.
std::string PlainDeflate(const std::string& in, int level) {
  z_stream z{};
  // Window bits 15 ask for a 32 KiB window; the added 16 selects a gzip header and trailer.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const runtime::UniqueHandle<z_stream*, runtime::FreeWith<&deflateEnd>> end(&z);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  return out;
}

TEST(Gzip, SameBytesAsZlibAtEveryLevel) {
  // Long and varied enough to use the whole window, the hash chains and several blocks: a
  // buffer of the compressor overlapping another shows as different bytes.
  std::string varied;
  for (int i = 0; varied.size() < (300u << 10); ++i) {
    // The product is unsigned and wraps modulo 2^32: i = 1 gives 2654435761, i = 2 gives
    // 1013904226.
    varied += "{\"ns\":\"db" + std::to_string(i % 97) +
              ".c\",\"n\":" + std::to_string(i * 2654435761u) + "}";
  }
  for (const std::string& in : {std::string(), std::string("x"), varied}) {
    for (int level = -1; level <= 9; ++level) {
      auto gz = Compress(in, level);
      ASSERT_TRUE(gz.ok()) << level;
      EXPECT_EQ(*gz, PlainDeflate(in, level)) << "level " << level << ", " << in.size();
    }
  }
  EXPECT_EQ(*Decompress(*Compress(varied), 1 << 20), varied);
}

TEST(Gzip, BadInputs) {
  std::string gz = *Compress(std::string(1000, 'a') + "tail");
  std::string bad_crc = gz;
  // The trailer is a 4-byte CRC-32, then a 4-byte length: the eighth byte from the end starts the
  // checksum.
  bad_crc[bad_crc.size() - 8] ^= 1;
  // In the corrupt case the 0xff bytes follow the 10-byte header, and their low bits announce a
  // reserved block type.
  struct Case {
    std::string in;
    const char* err;
  } cases[] = {
      {"", "unexpected EOF"},
      {"not gzip at all", "gzip: invalid header"},
      {gz.substr(0, gz.size() / 2), "unexpected EOF"},
      {bad_crc, "gzip: invalid checksum"},
      {gz.substr(0, 10) + std::string(20, '\xff'), "flate: corrupt input"},
      {gz + "trailing", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto r = Decompress(c.in, 1 << 20);
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(Gzip, DecodedSizeIsBounded) {
  // 64 MiB of zeros compress to about 64 KiB: a small bomb.
  const std::string bomb = *Compress(std::string(64u << 20, '\0'));
  ASSERT_LT(bomb.size(), 100u << 10);
  Decoder d(1 << 20);
  std::string out;
  auto st = d.Write(bomb, out);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(d.too_large());
  EXPECT_EQ(st.error().message(), "gzip: decoded size above 1048576 bytes");
  EXPECT_LE(out.size(), 1u << 20);
  EXPECT_FALSE(d.Finish().ok());
  // Exactly at the bound is fine.
  EXPECT_TRUE(Decompress(*Compress(std::string(1 << 20, 'z')), 1 << 20).ok());
}

TEST(Gzip, DecoderTakesAnyChunking) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += std::to_string(i * 7919) + ",";
  const std::string gz = *Compress(text) + *Compress("end");
  Decoder d(1 << 20);
  std::string out;
  // A byte per call splits the headers, the trailers and the border between the two members.
  for (char c : gz) ASSERT_TRUE(d.Write(std::string_view(&c, 1), out).ok());
  EXPECT_TRUE(d.Finish().ok());
  EXPECT_EQ(out, text + "end");
  EXPECT_EQ(d.decoded(), out.size());
}

}  // namespace
}  // namespace qx::gzip
