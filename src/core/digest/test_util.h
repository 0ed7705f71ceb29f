// Test helpers: digests a copy of a text and restores the process-wide settings.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/digest/digest.h"
#include "core/digest/limits.h"
#include "core/digest/settings.h"

namespace qx::digest::testing {

inline void ResetSettings() {
  SetStopwords({});
  SetDenylistedTags({});
  SetAllowlistedTags({});
  ASSERT_TRUE(SetColumnStripRegexp("").ok());
  ASSERT_TRUE(SetPreserveLiteralRegexp("").ok());
  SetMaxDigestLength(2147483583);
  ASSERT_TRUE(SetTagDelimiters("= ").empty());
}

class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }
};

struct Digested {
  std::string digest;
  DigestResult result;  // its Digest view points into `buffer`
  std::string buffer;
};

inline Digested DigestCopy(const std::string& text, uint32_t flags) {
  Digested d;
  d.buffer = text;
  d.result = Digest(d.buffer, flags);
  d.digest = std::string(d.result.Digest);
  return d;
}

inline std::string D(const std::string& text, uint32_t flags = 0) {
  return DigestCopy(text, flags).digest;
}

}  // namespace qx::digest::testing
