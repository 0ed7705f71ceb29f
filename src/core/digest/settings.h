// Process-wide settings of the SQL text digester. The agent sets them once at start-up, after the
// options are parsed and before the first digest; only the tag sets may be replaced later, under
// their own lock. The maximum digest length and the tag delimiters live in limits.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/result.h"

namespace re2 {
class RE2;
}

namespace qx::digest {

// Replaces the stop words: a top-level digest ends after the first occurrence of each, in order.
void SetStopwords(const std::vector<std::string>& words);

// Replace the denied and the allowed comment-tag names; empty names are skipped. A non-empty
// allow set admits only its names; otherwise every name outside the deny set passes.
void SetDenylistedTags(const std::vector<std::string>& names);
void SetAllowlistedTags(const std::vector<std::string>& names);

// Sets the column-strip expression of each verb ("insert", "select", "update"; all three when
// `verbs` is empty). An empty pattern clears it. Stops at the first unknown verb or bad pattern.
runtime::Status SetColumnStripRegexp(const std::string& pattern,
                                     const std::vector<std::string>& verbs = {});

// "*" keeps every literal name as written; another pattern keeps the names it matches at their
// start; the empty pattern clears both.
runtime::Status SetPreserveLiteralRegexp(const std::string& pattern);

// Read side, used by the digester's pass.
namespace settings {
enum class StripVerb { kInsert = 0, kSelect = 1, kUpdate = 2 };
const std::vector<std::string>& Stopwords();
const re2::RE2* ColumnStripRegexp(StripVerb verb);
const re2::RE2* PreserveRegexp();
bool PreserveAll();
// Whether a comment tag of this (already reduced) name is kept, under the tag lock.
bool TagAllowed(std::string_view name);
}  // namespace settings

}  // namespace qx::digest
