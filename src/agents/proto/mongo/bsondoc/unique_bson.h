// The owner of a heap bson_t (bson_new, bson_new_from_json, bson_copy): destroyed when its owner
// goes. Apart from bsondoc.h, which keeps libbson out of the documents' interface.
//
//   bsondoc::UniqueBson b(bson_new());
//   bson_append_int32(b.get(), "n", 1, 1);
#pragma once

#include <bson/bson.h>

#include "core/runtime/unique_handle.h"

namespace qx::bsondoc {

// Of the struct, not of its typedef: the typedef's alignment attribute would be dropped from a
// template argument (-Wignored-attributes). Both name one type.
using UniqueBson = runtime::UniqueHandle<struct _bson_t*, runtime::FreeWith<&bson_destroy>>;

}  // namespace qx::bsondoc
