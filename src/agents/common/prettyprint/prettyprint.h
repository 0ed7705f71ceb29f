// An indented rendering of nested values for debug and warning lines: records field by field,
// maps in key order, lists, references. C++ has no reflection, so callers describe their value
// as a `PrettyValue` tree (with the type names they want shown).
//
//   auto m = PrettyValue::Map("map[string]int", {{"b", PrettyValue::Int(2)}, {"a",
//   PrettyValue::Int(1)}}); PrettyPrint(false, false, "", m)   -> map[string]int{"a": 1, "b": 2}
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qx::common {

class PrettyValue {
 public:
  struct Field;
  struct Null {};
  struct Text {
    std::string v;
  };
  struct List {
    std::string type;                               // e.g. "[]string"
    std::optional<std::vector<PrettyValue>> items;  // absent: a nil list
  };
  struct Map {
    std::string type;                                                       // e.g. "map[string]int"
    std::optional<std::vector<std::pair<std::string, PrettyValue>>> items;  // absent: nil map
  };
  struct Record {
    std::string type;  // "package.Name"
    std::vector<Field> fields;
    std::optional<std::string> own_text;  // the record's own text form, when it has one
  };
  struct Ref {
    std::shared_ptr<PrettyValue> target;  // null: a nil reference
  };
  using Variant = std::variant<Null, bool, int64_t, uint64_t, double, Text, List, Map, Record, Ref>;

  static PrettyValue Nil();
  static PrettyValue Bool(bool b);
  static PrettyValue Int(int64_t i);
  static PrettyValue Uint(uint64_t u);
  static PrettyValue Float(double d);
  static PrettyValue String(std::string s);
  static PrettyValue MakeList(std::string type, std::optional<std::vector<PrettyValue>> items);
  static PrettyValue MakeMap(std::string type,
                             std::optional<std::vector<std::pair<std::string, PrettyValue>>> items);
  static PrettyValue MakeRecord(std::string type, std::vector<Field> fields,
                                std::optional<std::string> own_text = std::nullopt);
  static PrettyValue MakeRef(std::optional<PrettyValue> target);

  const Variant& v() const { return *v_; }

 private:
  // Held by reference so that the nested types may name PrettyValue before it is complete.
  explicit PrettyValue(Variant v);
  std::shared_ptr<const Variant> v_;
};

struct PrettyValue::Field {
  std::string name;
  bool exported;
  PrettyValue value;
};

// `multi_line`: one element per line, indented by `indent` plus two blanks.
// `use_own_text`: a record with its own text form is written as that text, quoted.
std::string PrettyPrint(bool multi_line, bool use_own_text, const std::string& indent,
                        const PrettyValue& value);

}  // namespace qx::common
