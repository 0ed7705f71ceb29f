// Adapters that make the owner's variables registry holders (internal to the package).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"

namespace qx::config {

// The errors of the basic kinds, of a text holding a NUL byte, and of one longer than
// kMaxValueBytes.
const runtime::Error& ParseError();
const runtime::Error& RangeError();
const runtime::Error& NulError();
const runtime::Error& TooLongError();

std::unique_ptr<Value> MakeValue(bool* p);
std::unique_ptr<Value> MakeValue(int* p);
std::unique_ptr<Value> MakeValue(long* p);
std::unique_ptr<Value> MakeValue(long long* p);
std::unique_ptr<Value> MakeValue(unsigned* p);
std::unique_ptr<Value> MakeValue(unsigned long* p);
std::unique_ptr<Value> MakeValue(unsigned long long* p);
std::unique_ptr<Value> MakeValue(double* p);
std::unique_ptr<Value> MakeValue(std::string* p);
std::unique_ptr<Value> MakeValue(std::chrono::nanoseconds* p);
// A 64-bit integer that takes only values within `range`.
std::unique_ptr<Value> MakeValue(int64_t* p, IntRange range);
// A non-owning view of a holder the owner keeps.
std::unique_ptr<Value> MakeValue(Value* p);

}  // namespace qx::config
