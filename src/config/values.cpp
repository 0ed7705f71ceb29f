// The value holders of the registry: the basic kinds as adapters over the owner's variables,
// and the choice and list kinds.
#include "config/values.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

#include "config/config.h"
#include "config/strconv.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/task.h"

namespace qx::config {

// Built on the first call and kept until the program ends, so the returned reference stays valid
// and static initialisation order between source files does not matter. The accessors below work
// the same way.
const runtime::Error& ParseError() {
  static const runtime::Error e("parse error");
  return e;
}
const runtime::Error& RangeError() {
  static const runtime::Error e("value out of range");
  return e;
}
const runtime::Error& NulError() {
  static const runtime::Error e("NUL byte in value");
  return e;
}
const runtime::Error& TooLongError() {
  // The limit is formatted from kMaxValueBytes, so the message follows the constant if that
  // changes.
  static const runtime::Error e(fmt::format("longer than {} bytes", kMaxValueBytes));
  return e;
}

namespace {

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  runtime::Status Set(std::string_view text) override {
    // A text that does not parse returns before the store, so the owner's variable keeps its last
    // value.
    auto v = ParseBool(text);
    if (!v) return ParseError();
    *p_ = *v;
    return runtime::OkStatus();
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

// T settles which parser runs, signed or unsigned, and the width it is given. long and long long
// each need an instance, because they are distinct types even where their sizes agree.
template <class T>
class IntValue : public Value {
  // The trait counts bool as integral, so it is shut out by name; BoolValue handles it.
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);

 public:
  explicit IntValue(T* p) : p_(p) {}
  runtime::Status Set(std::string_view text) override {
    // A 4-byte int gives 32. The width goes to the parser because the casts below check nothing:
    // whatever comes back as kOk is narrowed to T as it stands.
    constexpr int kBits = static_cast<int>(sizeof(T) * 8);
    NumStatus st;
    if constexpr (std::is_signed_v<T>) {
      int64_t v;
      st = ParseInt(text, kBits, &v);
      if (st == NumStatus::kOk) *p_ = static_cast<T>(v);
    } else {
      uint64_t v;
      st = ParseUint(text, kBits, &v);
      if (st == NumStatus::kOk) *p_ = static_cast<T>(v);
    }
    if (st == NumStatus::kSyntax) return ParseError();
    if (st == NumStatus::kRange) return RangeError();
    return runtime::OkStatus();
  }
  std::string String() const override { return std::to_string(*p_); }

 private:
  T* p_;
};

class RangedIntValue : public Value {
 public:
  RangedIntValue(int64_t* p, IntRange range) : p_(p), range_(range) {}
  runtime::Status Set(std::string_view text) override {
    int64_t v;
    const NumStatus st = ParseInt(text, 64, &v);
    if (st == NumStatus::kSyntax) return ParseError();
    // The order matters: kRange ends the condition early, so v is compared only after a good
    // parse. Both bounds are inclusive: with a range of 1 to 10, "10" is stored and "11" gives the
    // same RangeError as a number beyond 64 bits.
    if (st == NumStatus::kRange || v < range_.min || v > range_.max) return RangeError();
    *p_ = v;
    return runtime::OkStatus();
  }
  std::string String() const override { return std::to_string(*p_); }

 private:
  int64_t* p_;
  IntRange range_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  runtime::Status Set(std::string_view text) override {
    double v;
    const NumStatus st = ParseFloat(text, &v);
    if (st == NumStatus::kSyntax) return ParseError();
    if (st == NumStatus::kRange) return RangeError();
    *p_ = v;
    return runtime::OkStatus();
  }
  // std::to_string would print six fixed decimals and turn 1e-7 into 0.000000.
  std::string String() const override { return gofmt::FormatFloat(*p_, 'g', -1, 64); }

 private:
  double* p_;
};

class TextValue : public Value {
 public:
  explicit TextValue(std::string* p) : p_(p) {}
  runtime::Status Set(std::string_view text) override {
    // Any text is taken, the empty one included; length and NUL bytes are not looked at here.
    p_->assign(text);
    return runtime::OkStatus();
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  runtime::Status Set(std::string_view text) override {
    auto d = ParseDuration(text);
    // Every failure becomes the shared ParseError; the parser's own error is dropped.
    if (!d.ok()) return ParseError();
    *p_ = *d;
    return runtime::OkStatus();
  }
  std::string String() const override { return gofmt::FormatDuration(*p_); }

 private:
  std::chrono::nanoseconds* p_;
};

// A holder that the owner keeps as a Value itself.
class Borrowed : public Value {
 public:
  // Lets the registry own a unique_ptr like any other while the real holder stays with its owner:
  // destroying this wrapper leaves v_ alone, so v_ must outlive it.
  explicit Borrowed(Value* v) : v_(v) {}
  runtime::Status Set(std::string_view text) override { return v_->Set(text); }
  std::string String() const override { return v_->String(); }
  bool IsBool() const override { return v_->IsBool(); }

 private:
  Value* v_;
};

}  // namespace

// The pointer's type picks the holder. In each overload the holder keeps the bare pointer and
// reads or writes through it later, so the variable must outlive the holder.
std::unique_ptr<Value> MakeValue(bool* p) { return std::make_unique<BoolValue>(p); }
std::unique_ptr<Value> MakeValue(int* p) { return std::make_unique<IntValue<int>>(p); }
std::unique_ptr<Value> MakeValue(long* p) { return std::make_unique<IntValue<long>>(p); }
std::unique_ptr<Value> MakeValue(long long* p) { return std::make_unique<IntValue<long long>>(p); }
std::unique_ptr<Value> MakeValue(unsigned* p) { return std::make_unique<IntValue<unsigned>>(p); }
std::unique_ptr<Value> MakeValue(unsigned long* p) {
  return std::make_unique<IntValue<unsigned long>>(p);
}
std::unique_ptr<Value> MakeValue(unsigned long long* p) {
  return std::make_unique<IntValue<unsigned long long>>(p);
}
std::unique_ptr<Value> MakeValue(double* p) { return std::make_unique<FloatValue>(p); }
std::unique_ptr<Value> MakeValue(std::string* p) { return std::make_unique<TextValue>(p); }
std::unique_ptr<Value> MakeValue(std::chrono::nanoseconds* p) {
  return std::make_unique<DurationValue>(p);
}
// The extra range argument selects this overload; a plain int64_t pointer goes to the unchecked
// long or long long one.
std::unique_ptr<Value> MakeValue(int64_t* p, IntRange range) {
  return std::make_unique<RangedIntValue>(p, range);
}
std::unique_ptr<Value> MakeValue(Value* p) { return std::make_unique<Borrowed>(p); }

// StringChoose

runtime::Status StringChoose::Set(std::string_view word) {
  // A word outside the options returns here, and the previous choice stands.
  if (options_.find(word) == options_.end()) return runtime::Error("value not allowed");
  choice_.assign(word);
  return runtime::OkStatus();
}

// Numbers tell words apart only for a holder made from a map: NewStringChoose gives each word 0,
// which is also the answer when the choice is not among the options.
int StringChoose::Int() const {
  auto it = options_.find(choice_);
  return it == options_.end() ? 0 : it->second;
}

StringChoose NewStringChoose(std::string def, std::vector<std::string> words) {
  StringChoose c;
  // Adding the default first makes it an allowed word even when `words` omits it. It is copied
  // here and moved into choice_ only at the end.
  c.options_.emplace(def, 0);
  for (auto& w : words) c.options_.emplace(std::move(w), 0);
  c.choice_ = std::move(def);
  return c;
}

StringChoose NewStringChooseMap(std::map<std::string, int> options, std::string def) {
  // A default outside the map is a programming error and panics, so that Set and the initial
  // choice obey the same rule.
  if (options.find(def) == options.end()) {
    runtime::Panic("Invalid StringChoose map default option [" + def + "]");
  }
  StringChoose c;
  for (auto& [w, n] : options) c.options_.emplace(w, n);
  c.choice_ = std::move(def);
  return c;
}

// StringSlice

runtime::Status StringSlice::Set(std::string_view text) {
  // Collected apart from items_, so a refused text keeps the old list and an accepted one replaces
  // it instead of adding to it.
  std::vector<std::string> items;
  size_t start = 0;
  // Empty pieces are skipped and spaces kept. For "a,,b" start goes 0, 2, 3 and then 5, past the
  // size of 4, leaving "a" and "b". Texts such as "" or "," leave no items and are refused.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (items.empty()) return runtime::Error("empty list");
  items_ = std::move(items);
  return runtime::OkStatus();
}

// Joins with the separator that Set splits on, so a list stored by Set reads back the same. An
// empty list gives "", which Set would refuse.
std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ',';
    out += items_[i];
  }
  return out;
}

}  // namespace qx::config
