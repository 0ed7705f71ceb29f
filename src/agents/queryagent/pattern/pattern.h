// The query pattern filter: which sample texts may be uploaded, by an allow and a deny regular
// expression (RE2 syntax; a match anywhere in the text counts).
//
//   auto f = pattern::New(allow, deny);        // "Invalid whitelist pattern: ..." on error
//   if (f.ok() && !(*f)->CanSample(text)) ...  // dropped
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/runtime/result.h"

namespace re2 {
class RE2;
}

namespace qx::pattern {

class PatternFilter {
 public:
  PatternFilter(std::unique_ptr<re2::RE2> allow, std::unique_ptr<re2::RE2> deny);
  ~PatternFilter();

  // False when the deny expression matches; otherwise true when there is no allow expression or
  // it matches.
  bool CanSample(std::string_view text) const;

 private:
  std::unique_ptr<re2::RE2> allow_;  // absent: every text
  std::unique_ptr<re2::RE2> deny_;   // absent: none
};

// Compiles each non-empty expression, the allow one first.
runtime::Result<std::shared_ptr<const PatternFilter>> New(const std::string& allow,
                                                          const std::string& deny);

// The compile error of `expr` in the words of the Go regexp package ("error parsing regexp:
// missing closing ): `(a`"); empty when it compiles.
std::string CompileError(const std::string& expr);

}  // namespace qx::pattern
