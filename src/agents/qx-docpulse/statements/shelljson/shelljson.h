// A reader of the mongo shell's form of extended JSON, as the server's text log prints command
// documents:
//
//   { find: "c", filter: { _id: ObjectId('5d9...'), ts: { $gt: new Date(1569931200000) } },
//     limit: NumberLong(1), re: /^a/i, v: Timestamp(1569931200, 3) }
//
// Keys may be bare or quoted; texts take double or single quotes; the shell forms ObjectId(),
// NumberLong(), NumberInt(), NumberDecimal(), ISODate(), new Date(n), Date(n), Timestamp(t, i)
// (and the old Timestamp t|i), BinData(subtype[, "base64"]), UUID("hex"), MinKey, MaxKey,
// undefined and /pattern/flags are read into their BSON values. Integers take the narrowest of
// int32, int64 and double that holds them. The element order is kept.
//
// Nesting is bounded by kMaxDepth; input of any size and content gives a document or an error,
// never anything else. Pure functions: safe on any number of tasks.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "core/runtime/result.h"

namespace qx::shelljson {

// Documents and arrays nested deeper than this are refused.
inline constexpr int kMaxDepth = 200;

// One document (in braces), optionally surrounded by white space.
runtime::Result<bsondoc::Document> Parse(std::string_view text);

// Where a top-level member's value is written in the text: [begin, end).
struct ValueSpan {
  size_t begin = 0;
  size_t end = 0;
};

// As Parse, and the span of each top-level member's value, one per element of the document
// in its order.
runtime::Result<bsondoc::Document> Parse(std::string_view text, std::vector<ValueSpan>* spans);

}  // namespace qx::shelljson
