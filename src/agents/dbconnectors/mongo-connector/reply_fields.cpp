/*
 * Narrows a BSON value of unknown type to one C++ type. Most helpers answer a missing or
 * mismatched value with an empty optional or a null pointer, which lets callers chain them onto
 * `Get` without a check between; IntegerField reports a mismatch as a decode error instead. The
 * pointers returned lead into the value passed in, so its document has to outlive them.
 */
#include "agents/dbconnectors/mongo-connector/reply_fields.h"

#include <cmath>

namespace qx::mongoconnector {

std::optional<double> NumberOf(const bsondoc::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* d = v->get_if<double>()) return *d;
  if (const auto* i = v->get_if<int32_t>()) return *i;
  // Whole numbers beyond 2^53 may be rounded by this conversion; IntegerField keeps an int64
  // exact.
  if (const auto* l = v->get_if<int64_t>()) return static_cast<double>(*l);
  return std::nullopt;
}

std::optional<double> NumberAt(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      return bson_iter_double(it);
    case BSON_TYPE_INT32:
      return bson_iter_int32(it);
    case BSON_TYPE_INT64:
      return static_cast<double>(bson_iter_int64(it));
    default:
      return std::nullopt;
  }
}

DriverResult<int64_t> IntegerField(const bsondoc::Document& d, std::string_view key) {
  const bsondoc::Value* v = d.Get(key);
  if (v == nullptr) return int64_t{0};
  if (const auto* i = v->get_if<int32_t>()) return int64_t{*i};
  if (const auto* l = v->get_if<int64_t>()) return *l;
  if (const auto* x = v->get_if<double>()) {
    // The bound lies just under 2^63 (about 9.22e18), which keeps the cast below defined; NaN and
    // infinities fail isfinite. So 3.0 gives 3, while 3.5 and 1e19 are errors.
    if (std::isfinite(*x) && std::trunc(*x) == *x && std::fabs(*x) < 9.2e18) {
      return static_cast<int64_t>(*x);
    }
    return DriverError(ErrorKind::kDecode,
                       "cannot decode " + std::string(key) + ": not an integer");
  }
  if (const auto* b = v->get_if<bool>()) return int64_t{*b ? 1 : 0};
  return DriverError(ErrorKind::kDecode, "cannot decode " + std::string(key) + ": " +
                                             bsondoc::TypeName(v->type()) + " is not a number");
}

const std::string* TextOf(const bsondoc::Value* v) {
  return v ? v->get_if<std::string>() : nullptr;
}

std::optional<std::string> TextOrObjectId(const bsondoc::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* s = v->get_if<std::string>()) return *s;
  if (const auto* o = v->get_if<bsondoc::ObjectId>()) return o->Hex();
  return std::nullopt;
}

const bsondoc::Document* DocOf(const bsondoc::Value* v) {
  return v ? v->get_if<bsondoc::Document>() : nullptr;
}

const bsondoc::Array* ArrayOf(const bsondoc::Value* v) {
  return v ? v->get_if<bsondoc::Array>() : nullptr;
}

std::optional<bool> BoolOf(const bsondoc::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* b = v->get_if<bool>()) return *b;
  // Reached only for non-bools, as NumberOf does not accept a bool. -1 and 0.5 count as true.
  if (auto n = NumberOf(v)) return *n != 0;
  return std::nullopt;
}

}  // namespace qx::mongoconnector
