// The owner of a heap bson_t (bson_new, bson_new_from_json, bson_copy): destroyed when its owner
// goes. Apart from bsondoc.h, which keeps libbson out of the documents' interface.
//
//   bsondoc::UniqueBson b(bson_new());
//   bson_append_int32(b.get(), "n", 1, 1);
//
// A class of its own, not a runtime::UniqueHandle: as a template argument, bson_t* loses the
// alignment that libbson gives bson_t (g++ warns of the ignored attribute, clang of unaligned
// access where the pointer is passed back), so no template here names the type.
#pragma once

#include <bson/bson.h>

namespace qx::bsondoc {

class UniqueBson {
 public:
  explicit UniqueBson(bson_t* b) noexcept : b_(b) {}
  UniqueBson(UniqueBson&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  UniqueBson& operator=(UniqueBson&&) = delete;
  UniqueBson(const UniqueBson&) = delete;
  UniqueBson& operator=(const UniqueBson&) = delete;
  ~UniqueBson() {
    if (b_ != nullptr) bson_destroy(b_);
  }

  bson_t* get() const noexcept { return b_; }
  explicit operator bool() const noexcept { return b_ != nullptr; }

 private:
  bson_t* b_;
};

}  // namespace qx::bsondoc
