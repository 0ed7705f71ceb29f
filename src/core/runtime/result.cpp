/*
 * Turns reading the wrong side of a result into a panic, without result.h including task.h.
 */
#include "core/runtime/result.h"

#include "core/runtime/task.h"

namespace qx::runtime::detail {

void PanicNoError(const char* type) { Panic(std::string(type) + "::error() called on a success"); }

void PanicNoValue(const Error& error) {
  Panic("Result::value() called on an error: " + error.message());
}

}  // namespace qx::runtime::detail
