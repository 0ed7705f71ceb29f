// The checkout's and the build's folders, for tests and benchmarks that read fixtures or start
// peers. They are compiled into one small object (paths.cpp) rather than into every test's
// flags, so that a clone in another folder reuses the compiler cache for all the rest.
#pragma once

#include <string>

namespace qx::testsupport {

const std::string& SourceDir();    // the checkout
const std::string& BinaryDir();    // the build's top folder
const std::string& FixturesDir();  // the real server replies and logs: tests/fixtures/real

}  // namespace qx::testsupport
