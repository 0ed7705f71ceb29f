// The owner of a libbson document: one allocated by bson_new..., or one a call initialised in
// place; bson_destroy frees what each kind holds.
//
//   bsondoc::UniqueBson cmd(bson_new());
//   bson_append_int32(cmd.get(), "n", 1, 1);
//   bson_t reply;                                  // initialised by the call, on either outcome
//   mongoc_client_command_simple(client, "admin", cmd.get(), nullptr, &reply, &error);
//   const bsondoc::UniqueBson owned(&reply);       // its buffer freed on every way out
//
// A class of its own with runtime::UniqueHandle's interface, not an alias of it: bson_t is
// over-aligned, which a template argument does not carry (g++ -Wignored-attributes, clang
// -Walign-mismatch where the pointer is passed back).
#pragma once

#include <bson/bson.h>

namespace qx::bsondoc {

class UniqueBson {
 public:
  UniqueBson() noexcept = default;
  explicit UniqueBson(bson_t* doc) noexcept : doc_(doc) {}
  UniqueBson(UniqueBson&& o) noexcept : doc_(o.release()) {}
  UniqueBson& operator=(UniqueBson&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueBson(const UniqueBson&) = delete;
  UniqueBson& operator=(const UniqueBson&) = delete;
  ~UniqueBson() { reset(); }

  bson_t* get() const noexcept { return doc_; }
  explicit operator bool() const noexcept { return doc_ != nullptr; }
  // No std::exchange here: its deduced bson_t* would drop the alignment.
  bson_t* release() noexcept {
    bson_t* doc = doc_;
    doc_ = nullptr;
    return doc;
  }
  void reset(bson_t* doc = nullptr) noexcept {
    bson_t* old = doc_;
    doc_ = doc;
    if (old != nullptr) bson_destroy(old);
  }

 private:
  bson_t* doc_ = nullptr;
};

}  // namespace qx::bsondoc
