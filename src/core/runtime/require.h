// What a settings record must be given beside its clock (see RequireClock): a shared service of
// the process (a cache, a store, a latch, a task starter) is the caller's to hand over, never
// looked up by the component when absent.
//
//   sendstuff::Cache& cache = *runtime::Require(deps.cache, "sendstuff::SenderDeps", "cache");
//
// A record given without it is a wiring mistake, refused with runtime::Panic
// ("sendstuff::SenderDeps: no cache given").
#pragma once

#include <string>
#include <string_view>

#include "core/runtime/task.h"

namespace qx::runtime {

// `value` (a pointer, a function, a shared pointer: anything that tests false when absent).
template <class T>
const T& Require(const T& value, std::string_view record, std::string_view what) {
  if (!value) Panic(std::string(record) + ": no " + std::string(what) + " given");
  return value;
}

}  // namespace qx::runtime
