/*
 * Turns a byte stream into records. Bytes pass from the source through the read-ahead buffer `in_`
 * into `msg_`, one whole message at a time, and `DecState` reads values from `msg_` at the shared
 * position `pos_`. `DecodeStruct` first lets `TypeSequence` store the definitions that precede a
 * value, then walks the value's fields by a plan that pairs wire fields with local ones.
 * Definitions and plans last as long as the decoder, while the position, depth and memory charge
 * start afresh with each value. The first error is kept in `err_`; after it reads from the message
 * give zeros, so loops test `ok()` to stop.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/gob/gob.h"

namespace qx::gob {
namespace {

constexpr size_t kReadChunk = 64 << 10;
// Levels of slices and maps that `Compatible` follows before it answers no.
constexpr int kMaxCompatibleDepth = 32;

}  // namespace

// ---- the stream ----

Decoder::Decoder(Source& source, Limits limits) : source_(source), limits_(limits) {}

// Keeps the first message only. A caller may therefore add a general "unexpected EOF" after a
// failed `Fill` without hiding the read error that caused it.
void Decoder::Fail(std::string message) {
  if (!err_) err_.emplace(std::move(message));
}

// Replaces the whole of `in_`, so it may be called only once `in_pos_` has reached the end; unread
// bytes would be lost. False means no more input, either at the end or after an error, and `eof_`
// keeps the source from being read again.
bool Decoder::Fill(size_t) {
  if (eof_) return false;
  in_.resize(kReadChunk);
  in_pos_ = 0;
  auto r = source_.Read(in_.data(), in_.size());
  if (!r.ok()) {
    in_.clear();
    eof_ = true;
    Fail(r.error().message());
    return false;
  }
  // The source may return less than a full chunk; the buffer shrinks to what came, since its size
  // marks the end of the unread bytes.
  in_.resize(*r);
  if (*r == 0) eof_ = true;
  return *r != 0;
}

// A byte count before a message, read from the stream. At the start of a value (`first`) the
// end of the input is a clean "EOF"; anywhere else it is "unexpected EOF".
bool Decoder::ReadStreamUint(uint64_t* v, bool first) {
  auto next = [&](bool clean, uint8_t* b) {
    if (in_pos_ == in_.size() && !Fill(1)) {
      Fail(clean ? "EOF" : "unexpected EOF");
      return false;
    }
    *b = static_cast<uint8_t>(in_[in_pos_++]);
    return true;
  };
  uint8_t b;
  if (!next(first, &b)) return false;
  if (b <= 0x7f) {
    *v = b;
    return true;
  }
  // A first byte above 0x7f is the negated count of the big-endian bytes that follow: 0xFE is 254,
  // so n = 2, and the bytes 01 00 then give 256.
  int n = 256 - b;
  if (n > 8) {
    Fail("gob: encoded unsigned integer out of range");
    return false;
  }
  uint64_t x = 0;
  for (int i = 0; i < n; ++i) {
    // The number has begun, so running out of input here is no longer a clean end.
    if (!next(false, &b)) return false;
    x = x << 8 | b;
  }
  *v = x;
  return true;
}

// Loads the next message into `msg_`, which overwrites the previous one: views returned by
// `DecState::Bytes` do not survive this call.
bool Decoder::NextMessage(bool first) {
  uint64_t n = 0;
  if (!ReadStreamUint(&n, first)) return false;
  if (n == 0 || n > limits_.max_message) {
    Fail("gob: invalid message length " + std::to_string(n));
    return false;
  }
  msg_.clear();
  pos_ = 0;
  // Grown as the bytes arrive: a claimed length costs nothing until it is sent.
  while (msg_.size() < n) {
    if (in_pos_ == in_.size() && !Fill(1)) {
      Fail("unexpected EOF");
      return false;
    }
    // Takes no more than this message needs; bytes of the following message stay in `in_` for the
    // next call.
    size_t take = std::min<size_t>(n - msg_.size(), in_.size() - in_pos_);
    msg_.append(in_.data() + in_pos_, take);
    in_pos_ += take;
  }
  return true;
}

// Returns the id of the value that follows, with `pos_` just after it, or -1 once the decoder has
// failed. Each negative id brings a definition, which is stored before the loop goes on.
TypeId Decoder::TypeSequence(bool in_interface) {
  DecState s(*this);
  // An interface value lies inside another value, so the input ending there is unexpected even
  // before the first id.
  bool first = !in_interface;
  for (;;) {
    if (pos_ == msg_.size() && !NextMessage(first)) return -1;
    first = false;
    TypeId id = s.Int();
    if (err_) return -1;
    if (id >= 0) return id;
    if (!ReadType(-id)) return -1;
    // Inside an interface value a definition may be followed, in the same message, by the
    // byte count Go's encoder wrote before the value's first bytes.
    if (pos_ < msg_.size()) {
      // Outside an interface value a definition has to fill its message exactly.
      if (!in_interface) {
        Fail("gob: extra data in buffer");
        return -1;
      }
      (void)s.Uint();
    }
  }
}

// ---- type definitions ----

namespace {

// The fields of one struct of the definition format: calls `field(number)` for each field
// sent, in order, until the terminator.
template <class F>
void ReadStruct(DecState& s, int max_field, F field) {
  // Every nested part of a definition passes through here, so the depth limit covers definitions
  // as well as values.
  DecState::Nest nest(s);
  if (!nest.ok()) return;
  // Field numbers are sent as steps from the previous one, starting at -1: steps 1 and 2 name
  // fields 0 and 2. With `max_field` 2 and `num` 0 a step above 2 is refused, which keeps `num`
  // within range.
  int num = -1;
  while (s.ok()) {
    uint64_t delta = s.Uint();
    if (!s.ok() || delta == 0) return;
    if (delta > static_cast<uint64_t>(max_field - num)) {
      return s.Fail("gob: bad data: field numbers out of bounds");
    }
    num += static_cast<int>(delta);
    field(num);
  }
}

void ReadCommon(DecState& s, WireType* w) {
  ReadStruct(s, 1, [&](int f) {
    if (f == 0) {
      w->name.assign(s.Bytes());
    } else {
      (void)s.Int();  // the id, which the message gave already
    }
  });
}

}  // namespace

// Takes the id already made positive and reads the definition at `pos_`. The type enters `types_`
// only after all checks pass; redefining an id is refused, so plans built on a type stay valid.
bool Decoder::ReadType(TypeId id) {
  if (id < kFirstUserId || types_.count(id)) {
    Fail("gob: duplicate type received");
    return false;
  }
  if (types_.size() >= limits_.max_types) {
    Fail("gob: too many types in one stream");
    return false;
  }
  // Remembered to charge the definition's encoded length at the end.
  const size_t start = pos_;
  DecState s(*this);
  WireType w;
  int members = 0;
  ReadStruct(s, 6, [&](int member) {
    // Counts the members sent, since a definition must describe exactly one kind; none or two fail
    // below.
    ++members;
    switch (member) {
      case 0:  // ArrayT
        w.kind = WireType::Kind::kArray;
        ReadStruct(s, 2, [&](int f) {
          if (f == 0) ReadCommon(s, &w);
          if (f == 1) w.elem = s.Int();
          if (f == 2) w.len = s.Int();
        });
        break;
      case 1:  // SliceT
        w.kind = WireType::Kind::kSlice;
        ReadStruct(s, 1, [&](int f) {
          if (f == 0) ReadCommon(s, &w);
          if (f == 1) w.elem = s.Int();
        });
        break;
      case 2:  // StructT
        w.kind = WireType::Kind::kStruct;
        ReadStruct(s, 1, [&](int f) {
          if (f == 0) return ReadCommon(s, &w);
          // `Count` gives 0 on failure, so the loop is then skipped.
          uint64_t n = s.Count();
          for (uint64_t i = 0; i < n && s.ok(); ++i) {
            WireType::Field wf;
            ReadStruct(s, 1, [&](int g) {
              if (g == 0) wf.name.assign(s.Bytes());
              if (g == 1) wf.id = s.Int();
            });
            if (wf.name.empty()) return s.Fail("gob: empty name for remote field");
            // Bounded as the fields arrive: a field costs more here than on the wire.
            if (type_bytes_ + (w.fields.size() + 1) * sizeof(WireType::Field) >
                limits_.max_type_bytes) {
              return s.Fail("gob: type definitions over the limit of one stream");
            }
            w.fields.push_back(std::move(wf));
          }
        });
        break;
      case 3:  // MapT
        w.kind = WireType::Kind::kMap;
        ReadStruct(s, 2, [&](int f) {
          if (f == 0) ReadCommon(s, &w);
          if (f == 1) w.key = s.Int();
          if (f == 2) w.elem = s.Int();
        });
        break;
      default:  // GobEncoderT, BinaryMarshalerT, TextMarshalerT: a value is a byte string
        w.kind = WireType::Kind::kEncoder;
        ReadStruct(s, 0, [&](int) { ReadCommon(s, &w); });
        break;
    }
  });
  if (err_) return false;
  if (members != 1) {
    Fail("gob: bad data: invalid type definition");
    return false;
  }
  // Charges the encoded bytes plus the memory of the field list and the entry itself, added up
  // over the stream's life.
  type_bytes_ += pos_ - start + w.fields.size() * sizeof(WireType::Field) + sizeof(WireType);
  if (type_bytes_ > limits_.max_type_bytes) {
    Fail("gob: type definitions over the limit of one stream");
    return false;
  }
  types_.emplace(id, std::move(w));
  return true;
}

// ---- values ----

bool DecState::ok() const { return !dec_.err_.has_value(); }

void DecState::Fail(std::string message) { dec_.Fail(std::move(message)); }

// Returns 0 on failure, which is also a valid number; callers that must tell them apart check
// `ok()`.
uint64_t DecState::Uint() {
  if (!ok()) return 0;
  const std::string& m = dec_.msg_;
  size_t& pos = dec_.pos_;
  if (pos >= m.size()) {
    Fail("gob: decoding past the end of a message");
    return 0;
  }
  auto b = static_cast<uint8_t>(m[pos++]);
  if (b <= 0x7f) return b;
  size_t n = 256u - b;
  if (n > 8) {
    Fail("gob: encoded unsigned integer out of range");
    return 0;
  }
  // Checked before the loop, so the bytes read below all lie within the message.
  if (m.size() - pos < n) {
    Fail("gob: invalid uint data length " + std::to_string(n) + ": exceeds input size " +
         std::to_string(m.size() - pos));
    return 0;
  }
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) x = x << 8 | static_cast<uint8_t>(m[pos++]);
  return x;
}

int64_t DecState::Int() {
  uint64_t x = Uint();
  // The lowest bit holds the sign and the rest the magnitude, complemented for negatives: 6 gives
  // 3, while 5 gives ~2, which is -3.
  return (x & 1) ? static_cast<int64_t>(~(x >> 1)) : static_cast<int64_t>(x >> 1);
}

// The bytes of a float travel reversed, so the zero low bytes of round numbers become leading
// zeros and are dropped. 1.0 is 0x3FF0000000000000 and arrives as 0xF03F.
double DecState::Float() { return std::bit_cast<double>(__builtin_bswap64(Uint())); }

// The view points into `msg_` and holds only until the next message is loaded; copy it to keep it.
std::string_view DecState::Bytes() {
  uint64_t n = Uint();
  if (!ok()) return {};
  const std::string& m = dec_.msg_;
  // Compares with what is left instead of adding `n` to the position, which could overflow for a
  // huge length.
  if (n > m.size() - dec_.pos_) {
    Fail("gob: bad data: length " + std::to_string(n) + " exceeds input size " +
         std::to_string(m.size() - dec_.pos_));
    return {};
  }
  std::string_view v(m.data() + dec_.pos_, n);
  dec_.pos_ += n;
  return v;
}

uint64_t DecState::Count() {
  uint64_t n = Uint();
  if (ok() && n > dec_.msg_.size() - dec_.pos_) {
    Fail("gob: bad data: element count " + std::to_string(n) + " exceeds input size");
    return 0;
  }
  return n;
}

// Charges add up over one whole value and are not given back; `DecodeStruct` resets the sum.
bool DecState::Charge(size_t bytes) {
  if (!ok()) return false;
  dec_.charged_ += bytes;
  if (dec_.charged_ > dec_.limits_.max_decoded) {
    Fail("gob: decoded value over the memory limit");
    return false;
  }
  return true;
}

DecState::Nest::Nest(DecState& s) : s_(s), entered_(false) {
  if (!s.ok()) return;
  if (s.dec_.depth_ >= s.dec_.limits_.max_depth) {
    s.Fail("gob: values nested too deep");
    return;
  }
  ++s.dec_.depth_;
  // Lets the destructor undo only a level that was really entered.
  entered_ = true;
}

DecState::Nest::~Nest() {
  if (entered_) --s_.dec_.depth_;
}

const WireType* DecState::Wire(TypeId id) const {
  auto it = dec_.types_.find(id);
  return it == dec_.types_.end() ? nullptr : &it->second;
}

// Compares basic kinds by their fixed ids and follows slices and maps down to their elements. For
// structs only the kind is compared here; their fields are checked by `PlanFor` when such a value
// is decoded.
bool DecState::Compatible(const Type& t, TypeId wire) {
  struct Check {
    DecState& s;
    bool operator()(const Type& t, TypeId wire, int depth) {
      if (depth > kMaxCompatibleDepth) return false;
      switch (t.kind) {
        case Kind::kBool:
          return wire == kBoolId;
        case Kind::kInt:
          return wire == kIntId;
        case Kind::kUint:
          return wire == kUintId;
        case Kind::kFloat:
          return wire == kFloatId;
        case Kind::kBytes:
          return wire == kBytesId;
        case Kind::kString:
          return wire == kStringId;
        case Kind::kInterface:
          return wire == kInterfaceId;
        default:
          break;
      }
      const WireType* w = s.Wire(wire);
      if (!w) return false;
      switch (t.kind) {
        case Kind::kStruct:
          return w->kind == WireType::Kind::kStruct;
        case Kind::kSlice:
          return w->kind == WireType::Kind::kSlice && (*this)(t.elem(), w->elem, depth + 1);
        case Kind::kMap:
          return w->kind == WireType::Kind::kMap && (*this)(t.key(), w->key, depth + 1) &&
                 (*this)(t.elem(), w->elem, depth + 1);
        default:
          return false;
      }
    }
  };
  return Check{*this}(t, wire, 0);
}

// Builds the field pairing once for each pair of wire id and local type and then reuses it.
// Returns null after a failure.
const Decoder::Plan* Decoder::PlanFor(const Type& t, TypeId wire) {
  auto key = std::make_pair(wire, &t);
  if (auto it = plans_.find(key); it != plans_.end()) return &it->second;
  auto wt = types_.find(wire);
  if (wt == types_.end() || wt->second.kind != WireType::Kind::kStruct) {
    Fail(std::string("gob: type mismatch in decoder: want struct type ") + t.go_name +
         "; got non-struct");
    return nullptr;
  }
  const WireType& w = wt->second;
  DecState s(*this);
  Plan plan;
  size_t matched = 0;
  for (const auto& wf : w.fields) {
    const Field* local = nullptr;
    for (const Field& f : t.fields) {
      if (wf.name == f.name) local = &f;
    }
    if (local && !s.Compatible(local->type(), wf.id)) {
      Fail(std::string("gob: wrong type (") + local->type().go_name + ") for received field " +
           w.name + "." + wf.name);
      return nullptr;
    }
    if (local) ++matched;
    // One entry per wire field, null included, so that the plan can be indexed by wire field
    // number.
    plan.fields.push_back(local);
  }
  // Some fields may be unknown, but if both sides have fields and none match, the types are taken
  // to be unrelated.
  if (matched == 0 && !t.fields.empty() && !w.fields.empty()) {
    Fail(std::string("gob: type mismatch: no fields matched compiling decoder for ") + t.go_name);
    return nullptr;
  }
  // Map entries stay in place when others are added, so the pointer remains good while nested
  // structs add their own plans.
  return &plans_.emplace(key, std::move(plan)).first->second;
}

void DecState::Struct(const Type& t, TypeId wire, void* obj) {
  Nest nest(*this);
  if (!nest.ok()) return;
  const Decoder::Plan* plan = dec_.PlanFor(t, wire);
  if (!plan) return;
  // `PlanFor` has just confirmed that this id is a known struct, so the lookup succeeds. The
  // reference stays valid if an interface field adds types while it is decoded.
  const WireType& w = dec_.types_.at(wire);
  int num = -1;
  const int last = static_cast<int>(w.fields.size()) - 1;
  while (ok() && dec_.pos_ < dec_.msg_.size()) {
    uint64_t delta = Uint();
    if (!ok() || delta == 0) return;
    // With three fields and `num` at 0, `last - num` is 2, so the step can reach field 2 at most.
    // For a struct without fields only the terminator passes.
    if (delta > static_cast<uint64_t>(last - num)) {
      return Fail("gob: bad data: field numbers out of bounds");
    }
    num += static_cast<int>(delta);
    if (const Field* f = plan->fields[num]) {
      f->decode(*this, w.fields[num].id, obj);
    } else {
      Skip(w.fields[num].id);
    }
  }
}

// Has to read a value in full to find its end, since values carry no overall length. Definitions
// met inside interface values are still stored, as later values may use them.
void DecState::Skip(TypeId wire) {
  Nest nest(*this);
  if (!nest.ok()) return;
  switch (wire) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      (void)Uint();
      return;
    case kComplexId:
      (void)Uint();
      (void)Uint();
      return;
    case kBytesId:
    case kStringId:
      (void)Bytes();
      return;
    case kInterfaceId: {
      // Parsed rather than dropped by its byte count: when the value holds interface values
      // whose types are defined on the way, Go's encoder writes a count that covers only the
      // bytes before the first such definition.
      std::string name;
      TypeId concrete = 0;
      if (!InterfaceHead(&name, &concrete) || name.empty()) return;
      const WireType* w = Wire(concrete);
      // Predefined ids are not in `types_`, so a null result here also covers plain numbers and
      // strings. Those, like all non-struct values, come after a zero byte.
      if (!w || w->kind != WireType::Kind::kStruct) {
        if (Uint() != 0) return Fail("gob: decode: corrupted data: non-zero delta for singleton");
      }
      Skip(concrete);
      return;
    }
    default:
      break;
  }
  const WireType* w = Wire(wire);
  if (!w) return Fail("gob: bad data: undefined type");
  switch (w->kind) {
    case WireType::Kind::kArray:
    case WireType::Kind::kSlice: {
      uint64_t n = Count();
      if (w->kind == WireType::Kind::kArray && ok() && static_cast<int64_t>(n) != w->len) {
        return Fail("gob: length mismatch in ignoreArray");
      }
      for (uint64_t i = 0; i < n && ok(); ++i) Skip(w->elem);
      return;
    }
    case WireType::Kind::kMap: {
      uint64_t n = Count();
      for (uint64_t i = 0; i < n && ok(); ++i) {
        Skip(w->key);
        Skip(w->elem);
      }
      return;
    }
    case WireType::Kind::kStruct: {
      int num = -1;
      const int last = static_cast<int>(w->fields.size()) - 1;
      while (ok() && dec_.pos_ < dec_.msg_.size()) {
        uint64_t delta = Uint();
        if (!ok() || delta == 0) return;
        if (delta > static_cast<uint64_t>(last - num)) {
          return Fail("gob: bad data: field numbers out of bounds");
        }
        num += static_cast<int>(delta);
        Skip(w->fields[num].id);
      }
      return;
    }
    case WireType::Kind::kEncoder:
      (void)Bytes();
      return;
  }
}

bool DecState::InterfaceHead(std::string* name, TypeId* wire, uint64_t* size) {
  std::string_view n = Bytes();
  if (!ok()) return false;
  // Copied before `TypeSequence`, which may load a new message and invalidate the view.
  name->assign(n);
  // Nil ends here: `*wire` and `*size` are left untouched.
  if (n.empty()) return true;
  *wire = dec_.TypeSequence(true);
  if (!ok()) return false;
  uint64_t count = Uint();
  if (size) *size = count;
  return ok();
}

// Starts with an empty message, so `TypeSequence` fetches a new one; `in_`, `types_` and `plans_`
// are kept because later values rely on them.
runtime::Status Decoder::DecodeStruct(const Type& t, void* obj) {
  if (err_) return *err_;
  msg_.clear();
  pos_ = 0;
  charged_ = 0;
  depth_ = 0;
  TypeId id = TypeSequence(false);
  if (err_) return *err_;
  DecState s(*this);
  s.Struct(t, id, obj);
  if (err_) return *err_;
  return runtime::OkStatus();
}

}  // namespace qx::gob
