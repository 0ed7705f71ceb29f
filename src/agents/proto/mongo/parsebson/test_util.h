// Test helpers shared by this package's tests.
#pragma once

#include <string>

#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "agents/proto/mongo/digestlevel/digestlevel.h"
#include "core/digest/limits.h"

namespace qx::parsebson::testutil {

// The option defaults: sort and strip "aggressive", max-digest-length 2048, tag-delimiters "= ".
inline void Defaults() {
  digestlevel::SetLevels(2, 2);
  digest::SetMaxDigestLength(2048);
  (void)digest::SetTagDelimiters("= ");
}

// A document from MongoDB extended JSON; fails the test on a parse error.
inline bsondoc::Document J(const std::string& json) {
  auto d = bsondoc::FromJSON(json);
  if (!d.ok()) throw std::runtime_error("bad test JSON: " + d.error().message() + ": " + json);
  return std::move(*d);
}

}  // namespace qx::parsebson::testutil
