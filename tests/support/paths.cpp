/*
 * Turns the build's QX_SOURCE_DIR and QX_BINARY_DIR macros into strings, each built on first call
 * and returned by reference.
 */
#include "support/paths.h"

namespace qx::testsupport {

const std::string& SourceDir() {
  static const std::string dir = QX_SOURCE_DIR;
  return dir;
}

const std::string& BinaryDir() {
  static const std::string dir = QX_BINARY_DIR;
  return dir;
}

const std::string& FixturesDir() {
  static const std::string dir = SourceDir() + "/tests/fixtures/real";
  return dir;
}

}  // namespace qx::testsupport
