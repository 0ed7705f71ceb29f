// Reading fields of decoded replies the way the agent's records decode them: numbers of any
// BSON numeric type, texts, documents and arrays, each absent when missing or of another type.
//
//   auto doc = reply.Decode();
//   if (auto v = NumberOf(doc->Get("maxWireVersion"))) wire = static_cast<int>(*v);
//
// Stateless; any task.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/dbconnectors/mongo-connector/error.h"
#include "agents/proto/mongo/bsondoc/bsondoc.h"

namespace qx::mongoconnector {

// A double, int32 or int64 (null `v`, or another type: none).
std::optional<double> NumberOf(const bsondoc::Value* v);
// The same for the element at `it` of a reply read in place.
std::optional<double> NumberAt(const bson_iter_t* it);
// An integer field: a whole number of any numeric type; a fractional double is a decode error,
// an absent field 0.
DriverResult<int64_t> IntegerField(const bsondoc::Document& d, std::string_view key);
const std::string* TextOf(const bsondoc::Value* v);
// A text, or an object id as its 24 hexadecimal digits.
std::optional<std::string> TextOrObjectId(const bsondoc::Value* v);
const bsondoc::Document* DocOf(const bsondoc::Value* v);
const bsondoc::Array* ArrayOf(const bsondoc::Value* v);
// A bool, or a number (not 0: true).
std::optional<bool> BoolOf(const bsondoc::Value* v);

}  // namespace qx::mongoconnector
