// libFuzzer target: raw BSON into the document model, the digester (command and filter mode,
// every digest level, varied length limits and tag delimiters) and the sample text.
//
// Input: one raw BSON document, optionally followed by one settings byte (the seed corpus,
// real commands converted to raw BSON, has none): bits 0-1 sort level, 2-3 strip level,
// 4 filter mode, 5-6 length limit (2048, 19, 1, 65000), 7 tag delimiters ":,".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "agents/proto/mongo/digestlevel/digestlevel.h"
#include "agents/proto/mongo/parsebson/parsebson.h"
#include "core/digest/limits.h"
#include "log/log.h"

using namespace qx;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The report-once lines ("Unknown method ...") would flood the output.
  static const bool quiet = [] {
    log::SetLevel(log::ERROR);
    return true;
  }();
  (void)quiet;
  if (size < 5) return 0;
  uint32_t len = 0;
  std::memcpy(&len, data, 4);  // little-endian hosts only, as BSON itself
  if (len > size) return 0;
  uint8_t settings = len < size ? data[len] : 0;

  static const int kLimits[] = {2048, 19, 1, 65000};
  digestlevel::SetLevels(settings & 3, (settings >> 2) & 3);
  const bool filter = settings & 0x10;
  const int limit = kLimits[(settings >> 5) & 3];
  digest::SetMaxDigestLength(limit);
  (void)digest::SetTagDelimiters(settings & 0x80 ? ":," : "= ");

  auto doc = bsondoc::Decode(data, len);
  if (!doc.ok()) return 0;

  // The model round-trips: encoding is stable after one pass.
  auto enc1 = bsondoc::Encode(*doc);
  if (enc1.ok()) {
    auto again = bsondoc::Decode(*enc1);
    Check(again.ok(), "re-decode of an encoded document");
    auto enc2 = bsondoc::Encode(*again);
    Check(enc2.ok() && *enc2 == *enc1, "encode(decode(encode(x))) == encode(x)");
  }

  std::string buf;
  parsebson::ParseResult r = parsebson::ParseBSON(*doc, buf, filter);
  Check(buf.size() <= static_cast<size_t>(limit), "digest within the length limit");
  Check(!r.truncated || buf.size() == static_cast<size_t>(limit) || buf.empty(),
        "a truncated digest fills the limit");
  if (!r.truncated && !buf.empty()) Check(buf.back() == ')', "a complete digest ends with )");

  // Digesting the digested document again gives the same text (sorting is idempotent)...
  // except where the $query unwrapping or getMore's extractor changed the document.
  std::string again;
  bsondoc::Document copy = *doc;
  parsebson::ParseBSON(copy, again, filter);
  if (r.wrapped.empty() && r.method != "getmore") Check(again == buf, "digest is stable");

  parsebson::BsonStringer s{std::move(*doc), {}, "", r.wrapped, filter};
  std::string text = s.String();
  Check(text.empty() || text.back() == ')', "a sample text ends with )");
  parsebson::BsonStringer raw{
      {}, std::string(reinterpret_cast<const char*>(data), len), "c", {}, !filter};
  (void)raw.String();
  return 0;
}
