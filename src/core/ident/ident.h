// 64-bit identifiers of texts: the query id of a digest text.
#pragma once

#include <cstdint>
#include <string_view>

namespace qx::ident {

// The first 8 bytes of the MD5 digest of `text`, read as a big-endian number.
uint64_t IDFromString(std::string_view text);

// Ids computed once at start: of "malformed query" (compared by the query-error filter) and of
// the empty text (skipped by the current-operations collector).
uint64_t MalformedQueryID();
uint64_t EmptyTextID();

}  // namespace qx::ident
