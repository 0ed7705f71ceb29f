// The name digester: reduces one name (database, collection, field, comment tag) to
// a stable form: lower case, the separators "_", "-", ":", "$" and "." kept, numbers and hex
// identifiers after a separator replaced by "?", and anything else cutting the name short.
//
//   DigestString("orders_2023_07") == "orders_?_?"
//   DigestString("users2")         == "users?"
//   DigestString("$add")           == "$?"
//
// Pure functions: no state, safe on any number of tasks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qx::mongodigest {

// The digested form of `text`; never longer than `text`; "" gives "".
std::string DigestString(std::string_view text);

// Appends the digested form of `text` to `out` (what DigestString returns), without a
// temporary: the digester's hot path.
void AppendDigestString(std::string& out, std::string_view text);

// The length of the leading run of hex digits of `text`, or 0 when the run is followed by a
// letter "g" to "z" or "G" to "Z" (the run is then part of a word).
size_t skipHex(std::string_view text);

}  // namespace qx::mongodigest
