/*
 * Converts between the `bsondoc` documents of this package and libbson's `bson_t`, and decides
 * whether a server reply may be used. A reply goes through the document check of docfault.h first
 * and through CheckOk second, since CheckOk walks the bytes with a libbson iterator. What passes
 * is copied into a `Reply`, so the result does not depend on the buffer it was read from. Failures
 * come back as `DriverError`s: kDecode for a reply that cannot be understood, the reply's own
 * error when its "ok" is not 1.
 */
#include "agents/dbconnectors/mongo-connector/replies.h"

#include <mongoc/mongoc.h>

#include <string>
#include <utility>

#include "agents/dbconnectors/mongo-connector/docfault.h"

namespace qx::mongoconnector {
namespace {

// Copies by `len`, not up to a NUL, because BSON holds zero bytes throughout, its last byte among
// them.
Reply Copy(const bson_t* doc) {
  return Reply(std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len));
}

// A valid reply may be used when its "ok" is 1; otherwise the error of the reply.
DriverStatus CheckOk(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "ok")) {
    return DriverError(ErrorKind::kDecode, "invalid reply: no \"ok\" field");
  }
  double ok = 0;
  if (BSON_ITER_HOLDS_DOUBLE(&it)) {
    ok = bson_iter_double(&it);
  } else if (BSON_ITER_HOLDS_INT32(&it)) {
    ok = bson_iter_int32(&it);
  } else if (BSON_ITER_HOLDS_INT64(&it)) {
    ok = static_cast<double>(bson_iter_int64(&it));
  } else if (BSON_ITER_HOLDS_BOOL(&it)) {
    ok = bson_iter_bool(&it) ? 1 : 0;
  } else {
    return DriverError(ErrorKind::kDecode, "invalid reply: \"ok\" is not a number");
  }
  // An exact comparison: 1, 1.0 and true pass, while 0, 0.5 and NaN are all failures of the
  // command.
  if (ok != 1) {
    bson_error_t e{};
    e.domain = MONGOC_ERROR_SERVER;
    bson_strncpy(e.message, "command failed", sizeof e.message);
    return DriverError::FromDriver(e, doc);
  }
  return {};
}

// A valid command reply with "ok" 1.
DriverResult<Reply> OkReply(const bson_t* doc) {
  // Does not validate the bytes; callers run CheckStatus or Verdict on `doc` first.
  QX_RETURN_IF_ERROR(CheckOk(doc));
  return Copy(doc);
}

// As Reply::Decode tells a document it cannot decode.
DriverError DecodeError(const runtime::Error& e) {
  return DriverError(ErrorKind::kDecode, "invalid reply: " + e.message());
}

// `list` (an array) without its texts that are not UTF-8, appended to `out` under `key`.
bool AppendValidTexts(bson_t* out, const char* key, uint32_t key_len, const bson_iter_t* list,
                      uint64_t* dropped) {
  bson_iter_t e;
  if (!bson_iter_recurse(list, &e)) return false;
  bson_t child;
  if (!bson_append_array_begin(out, key, static_cast<int>(key_len), &child)) return false;
  uint32_t n = 0;
  bool ok = true;
  while (ok && bson_iter_next(&e)) {
    if (BSON_ITER_HOLDS_UTF8(&e)) {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&e, &len);
      // The last argument allows embedded NULs, so only malformed UTF-8 counts as bad here.
      if (s == nullptr || !bson_utf8_validate(s, len, true)) {
        ++*dropped;
        continue;
      }
    }
    char buf[16];
    const char* k = nullptr;
    // `n` advances only for elements that are kept, so the keys stay consecutive: of three texts
    // with the second one bad, the first and third are written as "0" and "1".
    const size_t k_len = bson_uint32_to_string(n++, &k, buf, sizeof buf);
    ok = bson_append_iter(&child, k, static_cast<int>(k_len), &e);
  }
  // Closed on every way out: the parent may not be destroyed with a child open.
  return bson_append_array_end(out, &child) && ok;
}

}  // namespace

DriverResult<std::string> EncodeCommand(const bsondoc::Document& d) {
  auto bytes = bsondoc::Encode(d);
  if (!bytes.ok())
    return DriverError(ErrorKind::kOther, "cannot encode command: " + bytes.error().message());
  return std::move(*bytes);
}

DriverResult<UniqueBson> ToBson(const bsondoc::Document& d) {
  auto bytes = EncodeCommand(d);
  if (!bytes.ok()) return bytes.error();
  // bson_new_from_data copies, so `bytes` may go at return. It gives null when the length stored
  // in the document differs from the size passed.
  UniqueBson b(bson_new_from_data(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!b) return DriverError(ErrorKind::kOther, "cannot encode command");
  return b;
}

DriverResult<Reply> CheckedReply(const bson_t* doc) {
  // libmongoc returns some corrupt replies as success.
  QX_RETURN_IF_ERROR(CheckStatus(doc));
  return OkReply(doc);
}

DriverStatus CheckUsable(const bson_t* doc) {
  QX_RETURN_IF_ERROR(CheckStatus(doc));
  return CheckOk(doc);
}

// Filters only when the fault lies in the texts: a good reply takes the short way and a corrupt
// one is refused. `*dropped` is added to and never reset, so the caller sets its starting value.
DriverResult<Reply> CheckedReplyDropping(const bson_t* doc, std::string_view text_list,
                                         uint64_t* dropped) {
  size_t offset = 0;
  const Fault f = Verdict(doc, &offset);
  if (f == Fault::kNone) return OkReply(doc);
  if (f == Fault::kCorrupt) return FaultError(f, offset);
  bson_t out = BSON_INITIALIZER;
  const UniqueBson owned(&out);
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return FaultError(Fault::kText, 0);
  while (bson_iter_next(&it)) {
    const uint32_t key_len = bson_iter_key_len(&it);
    const char* key = bson_iter_key(&it);
    // A field of this name that is not an array is copied unchanged, like the other fields.
    const bool list = BSON_ITER_HOLDS_ARRAY(&it) && std::string_view(key, key_len) == text_list;
    const bool ok = list ? AppendValidTexts(&out, key, key_len, &it, dropped)
                         : bson_append_iter(&out, key, static_cast<int>(key_len), &it);
    if (!ok) return DriverError(ErrorKind::kDecode, "invalid reply: too large to filter");
  }
  // Checked again because only one list was filtered: bad text elsewhere in the reply still fails.
  // The reply is copied out before `owned` releases `out`.
  return CheckedReply(&out);
}

DriverError DriverFailure(const bson_error_t& e, const bson_t* reply) {
  // An empty BSON document is 5 bytes (a 4-byte length and the final zero), so a reply must be
  // longer to have anything to tell.
  const bool readable = reply != nullptr && reply->len > 5 && CheckStatus(reply).ok();
  return DriverError::FromDriver(e, readable ? reply : nullptr);
}

DriverResult<bsondoc::Document> Reply::Decode() const {
  auto d = bsondoc::Decode(data(), size());
  if (!d.ok()) return DecodeError(d.error());
  return std::move(*d);
}

}  // namespace qx::mongoconnector
