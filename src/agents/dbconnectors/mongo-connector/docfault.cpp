#include "agents/dbconnectors/mongo-connector/docfault.h"

#include <string>

#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "core/runtime/task.h"

namespace qx::mongoconnector {
namespace {

// Documents nested deeper than this are refused (as the document model does).
constexpr int kMaxDepth = bsondoc::kMaxDepth;

// Every string value of `it`'s document (and of the documents in it) is valid UTF-8; libbson
// checks the keys only.
bool StringsValid(bson_iter_t* it, int depth) {
  if (depth > kMaxDepth) return false;
  while (bson_iter_next(it)) {
    uint32_t len = 0;
    const char* s = nullptr;
    switch (bson_iter_type(it)) {
      case BSON_TYPE_UTF8:
        s = bson_iter_utf8(it, &len);
        break;
      case BSON_TYPE_SYMBOL:
        s = bson_iter_symbol(it, &len);
        break;
      case BSON_TYPE_CODE:
        s = bson_iter_code(it, &len);
        break;
      case BSON_TYPE_CODEWSCOPE: {
        uint32_t scope_len = 0;
        const uint8_t* scope = nullptr;
        s = bson_iter_codewscope(it, &len, &scope_len, &scope);
        break;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (!bson_iter_recurse(it, &child) || !StringsValid(&child, depth + 1)) return false;
        continue;
      }
      default:
        continue;
    }
    if (s == nullptr || !bson_utf8_validate(s, len, true)) return false;
  }
  return true;
}

}  // namespace

Fault Check(const bson_t* doc, size_t* offset) {
  if (!bson_validate(
          doc,
          static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL),
          offset)) {
    return Fault::kCorrupt;
  }
  bson_iter_t it;
  if (!bson_iter_init(&it, doc) || !StringsValid(&it, 0)) return Fault::kText;
  return Fault::kNone;
}

DriverError FaultError(Fault f, size_t offset) {
  switch (f) {
    case Fault::kNone:
      break;
    case Fault::kCorrupt:
      return DriverError(ErrorKind::kDecode,
                         "invalid reply: corrupt BSON at offset " + std::to_string(offset));
    case Fault::kText:
      return DriverError(ErrorKind::kDecode,
                         "invalid reply: a text that is not UTF-8, or nested too deep");
  }
  runtime::Panic("mongoconnector::FaultError: a sound document has no fault");
}

Fault Verdict(const bson_t* doc, size_t* offset) {
  // The walk passes only what Check passes (the fuzz target holds them to it), in a small part
  // of Check's time (qx_bench_wire); Check then tells a fault and its offset.
  if (bsondoc::ValidUtf8(bson_get_data(doc), doc->len)) return Fault::kNone;
  return Check(doc, offset);
}

DriverStatus CheckStatus(const bson_t* doc) {
  size_t offset = 0;
  const Fault f = Verdict(doc, &offset);
  if (f == Fault::kNone) return {};
  return FaultError(f, offset);
}

}  // namespace qx::mongoconnector
