/*
 * Turns records into a stream of length-prefixed messages. `Begin` sends the definitions not sent
 * before and starts `value_` with the type id, the codec then appends the fields through
 * `EncState`, and `End` moves `value_` to the output as one message. `ids_` and `sent_` last for
 * the whole stream, so one encoder must serve one stream from its start. The top of `writers_`
 * decides where definitions go.
 */
#include <bit>
#include <cstring>

#include "core/gob/gob.h"

namespace qx::gob {
namespace {

void AppendUint(std::string* b, uint64_t v) {
  if (v <= 0x7f) {
    b->push_back(static_cast<char>(v));
    return;
  }
  char be[8];
  int n = 0;
  for (uint64_t x = v; x != 0; x >>= 8) ++n;
  for (int i = 0; i < n; ++i) be[i] = static_cast<char>(v >> (8 * (n - 1 - i)));
  // The count is stored negated: 256 needs two bytes and becomes FE 01 00.
  b->push_back(static_cast<char>(-n));
  b->append(be, static_cast<size_t>(n));
}

}  // namespace

void EncState::Uint(uint64_t v) { AppendUint(b_, v); }

void EncState::Int(int64_t v) {
  // Moves the sign into the lowest bit, complementing negatives: 3 becomes 6 and -3 becomes 5.
  // Small numbers of either sign thus stay short.
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  Uint(u);
}

void EncState::Float(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  Uint(__builtin_bswap64(bits));
}

void EncState::Bytes(std::string_view v) {
  Uint(v.size());
  b_->append(v.data(), v.size());
}

void EncState::Struct(const Type& t, const void* obj) {
  int last = -1;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    const Field& f = t.fields[i];
    if (f.is_zero(obj)) continue;
    // The step from the last field sent, so skipped fields widen it: fields 0 and 3 are written
    // with steps 1 and 3.
    Uint(static_cast<uint64_t>(static_cast<int>(i) - last));
    f.encode(*this, obj);
    last = static_cast<int>(i);
  }
  Uint(0);
}

void EncState::InterfaceHead(std::string_view name, const Type& t) {
  Bytes(name);
  // May empty `b_` by moving its contents, the name included, into a message; the id must
  // therefore be written afterwards.
  enc_.SendTypeDescriptor(t, b_);
  Int(enc_.Id(t));
}

void Encoder::WriteMessage(std::string* w, std::string* msg) {
  AppendUint(w, msg->size());
  w->append(*msg);
  // Emptied so that the buffer can take the next definition or the value.
  msg->clear();
}

TypeId Encoder::Id(const Type& t) {
  switch (t.kind) {
    case Kind::kBool:
      return kBoolId;
    case Kind::kInt:
      return kIntId;
    case Kind::kUint:
      return kUintId;
    case Kind::kFloat:
      return kFloatId;
    case Kind::kBytes:
      return kBytesId;
    case Kind::kString:
      return kStringId;
    case Kind::kInterface:
      return kInterfaceId;
    default:
      break;
  }
  if (auto it = ids_.find(&t); it != ids_.end()) return it->second;
  // Go numbers a struct before its fields' types, and a slice or a map after its elements'.
  if (t.kind == Kind::kStruct) {
    TypeId id = next_id_++;
    // Recorded before the fields are visited, so a struct that contains itself through a slice
    // finds its id instead of recursing without end. For a struct holding a slice of another
    // struct, a new stream gives 65 to the outer, 66 to the inner and 67 to the slice.
    ids_[&t] = id;
    for (const Field& f : t.fields) (void)Id(f.type());
    return id;
  }
  if (t.key) (void)Id(t.key());
  (void)Id(t.elem());
  TypeId id = next_id_++;
  ids_[&t] = id;
  return id;
}

void Encoder::SendTypeDescriptor(const Type& t, std::string* b) {
  if (sent_.count(&t)) return;
  if (t.kind == Kind::kStruct || t.kind == Kind::kSlice || t.kind == Kind::kMap) {
    SendActualType(t, b);
  } else {
    sent_[&t] = true;
  }
}

void Encoder::SendActualType(const Type& t, std::string* b) {
  if (sent_.count(&t)) return;
  EncState s(*this, b);
  // The negative id marks a definition; the decoder negates it back.
  s.Int(-Id(t));
  WriteDefinition(t, b);
  // Moves all of `b`, including bytes that stood there before the definition, as happens inside an
  // interface value.
  WriteMessage(writers_.back(), b);
  // Marked before the inner types are visited, which ends the recursion for types that refer to
  // themselves.
  sent_[&t] = true;
  auto inner = [&](const Type& x) {
    if (x.kind == Kind::kStruct || x.kind == Kind::kSlice || x.kind == Kind::kMap) {
      SendActualType(x, b);
    }
  };
  if (t.kind == Kind::kStruct) {
    for (const Field& f : t.fields) inner(f.type());
  } else {
    if (t.key) inner(t.key());
    inner(t.elem());
  }
}

// The definition as Go's encoder writes its wireType value: the one member set (ArrayT,
// SliceT, StructT, MapT are its fields 1 to 4), holding a CommonType (Name, Id) and the
// type's own members.
void Encoder::WriteDefinition(const Type& t, std::string* b) {
  EncState s(*this, b);
  auto common = [&] {
    s.Uint(1);  // CommonType
    if (t.wire_name[0] != '\0') {
      s.Uint(1);
      s.Bytes(t.wire_name);
      s.Uint(1);
    } else {
      // Without a name, a step of 2 goes straight to the id.
      s.Uint(2);
    }
    s.Int(Id(t));
    s.Uint(0);
  };
  switch (t.kind) {
    case Kind::kStruct:
      s.Uint(3);
      common();
      // An empty field list is left out, like other zero values.
      if (!t.fields.empty()) {
        s.Uint(1);
        s.Uint(t.fields.size());
        for (const Field& f : t.fields) {
          s.Uint(1);
          s.Bytes(f.name);
          s.Uint(1);
          s.Int(Id(f.type()));
          // Ends this one field's description; list elements have no steps between them.
          s.Uint(0);
        }
      }
      break;
    case Kind::kSlice:
      s.Uint(2);
      common();
      s.Uint(1);
      s.Int(Id(t.elem()));
      break;
    case Kind::kMap:
      s.Uint(4);
      common();
      s.Uint(1);
      s.Int(Id(t.key()));
      s.Uint(1);
      s.Int(Id(t.elem()));
      break;
    default:
      return;
  }
  s.Uint(0);  // end of the member
  s.Uint(0);  // end of wireType
}

void Encoder::Begin(const Type& t, std::string* out) {
  // Definitions go straight to `out` and so precede the value, which is held in `value_` until its
  // length is known.
  writers_.assign(1, out);
  value_.clear();
  SendTypeDescriptor(t, &value_);
  EncState s(*this, &value_);
  s.Int(Id(t));
}

void Encoder::End(std::string* out) {
  WriteMessage(out, &value_);
  // Drops the pointer to the caller's string, which need not outlive the call.
  writers_.clear();
}

}  // namespace qx::gob
