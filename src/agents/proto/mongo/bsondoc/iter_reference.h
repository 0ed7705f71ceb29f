// For tests and fuzzing only: the check that ValidUtf8 must agree with, input by input. It is
// libbson's own iterator over the whole document (bson_iter_init_from_data, bson_iter_next and
// the per-type accessors), names and string, code and symbol texts judged by
// bson_utf8_validate, documents, arrays and scopes nested at most kMaxDepth levels below the
// top. It is the walk ValidUtf8 used before it read the bytes itself.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>

#include "agents/proto/mongo/bsondoc/bsondoc.h"

namespace qx::bsondoc::reference {

struct IterCheck {
  static bool Text(const char* s, uint32_t n, bool allow_zero) {
    return s != nullptr && bson_utf8_validate(s, n, allow_zero);
  }

  static bool Elements(bson_iter_t* it, int depth) {
    while (bson_iter_next(it)) {
      if (!Text(bson_iter_key(it), bson_iter_key_len(it), false) || !OneValue(it, depth)) {
        return false;
      }
    }
    return it->err_off == 0;
  }

  static bool Nested(const uint8_t* data, uint32_t len, int depth) {
    bson_iter_t child;
    return depth <= kMaxDepth && bson_iter_init_from_data(&child, data, len) &&
           Elements(&child, depth);
  }

  static bool OneValue(bson_iter_t* it, int depth) {
    // Each accessor is called before its length is read.
    uint32_t n = 0;
    const uint8_t* d = nullptr;
    const char* s = nullptr;
    switch (bson_iter_type(it)) {
      case BSON_TYPE_UTF8:
        s = bson_iter_utf8(it, &n);
        return Text(s, n, true);
      case BSON_TYPE_CODE:
        s = bson_iter_code(it, &n);
        return Text(s, n, true);
      case BSON_TYPE_SYMBOL:
        s = bson_iter_symbol(it, &n);
        return Text(s, n, true);
      case BSON_TYPE_DOCUMENT:
        bson_iter_document(it, &n, &d);
        return Nested(d, n, depth + 1);
      case BSON_TYPE_ARRAY:
        bson_iter_array(it, &n, &d);
        return Nested(d, n, depth + 1);
      case BSON_TYPE_CODEWSCOPE: {
        uint32_t scope_len = 0;
        s = bson_iter_codewscope(it, &n, &scope_len, &d);
        return depth + 1 <= kMaxDepth && Text(s, n, true) && Nested(d, scope_len, depth + 1);
      }
      default:
        return true;
    }
  }
};

inline bool ValidUtf8(const uint8_t* data, size_t len) {
  bson_iter_t it;
  return len <= UINT32_MAX && data != nullptr && bson_iter_init_from_data(&it, data, len) &&
         IterCheck::Elements(&it, 0);
}

}  // namespace qx::bsondoc::reference
