// libFuzzer target: bytes as a cursor's document. The quick check (bsondoc's own walk over the
// bytes) must answer as libbson's iterator walk does and as the decode that checks names and
// texts as it goes, and the walk without its UTF-8 rules as the plain decode; whatever the
// quick path accepts, the full check must pass, and the document must decode alike both ways.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "agents/dbconnectors/mongo-connector/docfault.h"
#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "agents/proto/mongo/bsondoc/iter_reference.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer of the document's own size, so that a read past it is seen.
  auto doc = std::make_unique<uint8_t[]>(size);
  for (size_t i = 0; i < size; ++i) doc[i] = data[i];
  const bool walk = bsondoc::ValidUtf8(doc.get(), size);
  if (walk != bsondoc::reference::ValidUtf8(doc.get(), size)) {
    std::fprintf(stderr, "the quick check and libbson's iterator disagree\n");
    std::abort();
  }
  if (bsondoc::Decodable(doc.get(), size) != bsondoc::Decode(doc.get(), size).ok()) {
    std::fprintf(stderr, "the walk without UTF-8 and the decode disagree\n");
    std::abort();
  }
  auto quick = bsondoc::DecodeValidUtf8(doc.get(), size);
  if (walk != quick.ok()) {
    std::fprintf(stderr, "the quick check and the quick decode disagree\n");
    std::abort();
  }
  if (!quick.ok()) return 0;
  bson_t b;
  size_t offset = 0;
  if (!bson_init_static(&b, doc.get(), size) ||
      mongoconnector::Check(&b, &offset) != mongoconnector::Fault::kNone) {
    std::fprintf(stderr, "the quick path accepts a document the check refuses\n");
    std::abort();
  }
  auto plain = bsondoc::Decode(doc.get(), size);
  if (!plain.ok() || bsondoc::Encode(*plain).value() != bsondoc::Encode(*quick).value()) {
    std::fprintf(stderr, "the quick path decodes a document otherwise\n");
    std::abort();
  }
  return 0;
}
