/*
 * Builds immutable value trees and renders them as text. PrettyPrint starts Printer::Print at the
 * root, which recurses through maps, lists, records and references with line breaks, sorted keys
 * and own texts as asked. Scalars and non-exported fields go to Literal, which recurses only into
 * itself, so a subtree handed to it stays in the compact form.
 */
#include "agents/common/prettyprint/prettyprint.h"

#include <algorithm>

#include "core/gofmt/gofmt.h"

namespace qx::common {

// The variant is shared and const, so copying a PrettyValue shares its subtree instead of
// duplicating it.
PrettyValue::PrettyValue(Variant v) : v_(std::make_shared<const Variant>(std::move(v))) {}

PrettyValue PrettyValue::Nil() { return PrettyValue(Null{}); }
PrettyValue PrettyValue::Bool(bool b) { return PrettyValue(Variant(b)); }
PrettyValue PrettyValue::Int(int64_t i) { return PrettyValue(Variant(i)); }
PrettyValue PrettyValue::Uint(uint64_t u) { return PrettyValue(Variant(u)); }
PrettyValue PrettyValue::Float(double d) { return PrettyValue(Variant(d)); }
PrettyValue PrettyValue::String(std::string s) { return PrettyValue(Text{std::move(s)}); }

PrettyValue PrettyValue::MakeList(std::string type, std::optional<std::vector<PrettyValue>> items) {
  return PrettyValue(List{std::move(type), std::move(items)});
}
PrettyValue PrettyValue::MakeMap(
    std::string type, std::optional<std::vector<std::pair<std::string, PrettyValue>>> items) {
  return PrettyValue(Map{std::move(type), std::move(items)});
}
PrettyValue PrettyValue::MakeRecord(std::string type, std::vector<Field> fields,
                                    std::optional<std::string> own_text) {
  return PrettyValue(Record{std::move(type), std::move(fields), std::move(own_text)});
}
// An absent target leaves the pointer null and prints as "nil", unlike Nil(), which prints as
// "<nil>".
PrettyValue PrettyValue::MakeRef(std::optional<PrettyValue> target) {
  Ref r;
  if (target) r.target = std::make_shared<PrettyValue>(std::move(*target));
  return PrettyValue(std::move(r));
}

namespace {

struct Printer {
  bool multi;
  bool own_text;

  // The value in a Go-source-like literal form (used for scalars and non-public fields).
  void Literal(std::string& out, const PrettyValue& pv) const {
    // The branches are chosen at compile time from the held type, so each instantiation touches
    // only members its alternative has. A return inside leaves the visitor, not the whole
    // rendering.
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, PrettyValue::Null>) {
            out += "<nil>";
          } else if constexpr (std::is_same_v<T, PrettyValue::Text>) {
            gofmt::AppendQuote(out, x.v);
          } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                               std::is_same_v<T, uint64_t> || std::is_same_v<T, double>) {
            gofmt::AppendV(out, x);
          } else if constexpr (std::is_same_v<T, PrettyValue::List> ||
                               std::is_same_v<T, PrettyValue::Map>) {
            out += x.type;
            // An absent container and an empty one stay distinguishable: "[]string(nil)" against
            // "[]string{}".
            if (!x.items) {
              out += "(nil)";
              return;
            }
            out += '{';
            // Map entries keep the order they were given in; only Print sorts them.
            for (size_t i = 0; i < x.items->size(); ++i) {
              if (i) out += ", ";
              if constexpr (std::is_same_v<T, PrettyValue::Map>) {
                gofmt::AppendQuote(out, (*x.items)[i].first);
                out += ':';
                Literal(out, (*x.items)[i].second);
              } else {
                Literal(out, (*x.items)[i]);
              }
            }
            out += '}';
          } else if constexpr (std::is_same_v<T, PrettyValue::Record>) {
            out += x.type + "{";
            for (size_t i = 0; i < x.fields.size(); ++i) {
              if (i) out += ", ";
              out += x.fields[i].name + ":";
              Literal(out, x.fields[i].value);
            }
            out += '}';
          } else if constexpr (std::is_same_v<T, PrettyValue::Ref>) {
            if (!x.target) {
              out += "nil";
            } else {
              out += '&';
              Literal(out, *x.target);
            }
          }
        },
        pv.v());
  }

  // Leaves the output where the first element belongs: right after the brace, or on a new line
  // already indented by `inner`. Callers write the closing brace straight after the last element,
  // so multi-line output ends in "2}" and not in a brace on its own line.
  void Open(std::string& out, const std::string& inner) const {
    out += '{';
    if (multi) {
      out += '\n';
      out += inner;
    }
  }
  void Sep(std::string& out, const std::string& inner) const {
    if (multi) {
      out += ",\n";
      out += inner;
    } else {
      out += ", ";
    }
  }

  // Writes from the current position and never indents its own first line; the caller's Open or
  // Sep has done that. `indent` is the level of the line the value starts on, and `inner` that of
  // its elements: with "" the elements get two blanks, and those of a map nested in it four. In
  // single-line mode no indentation is written.
  void Print(std::string& out, const std::string& indent, const PrettyValue& pv) const {
    const std::string inner = multi ? indent + "  " : indent;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, PrettyValue::Map>) {
            out += x.type;
            if (!x.items) {
              out += "(nil)";
              return;
            }
            // The tree is const, so a copy is sorted; its values still share their subtrees. Keys
            // compare by bytes, and the stable sort keeps entries with equal keys in their given
            // order.
            auto items = *x.items;
            std::stable_sort(items.begin(), items.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            Open(out, inner);
            for (size_t i = 0; i < items.size(); ++i) {
              if (i) Sep(out, inner);
              out += '"' + items[i].first + "\": ";
              Print(out, inner, items[i].second);
            }
            out += '}';
          } else if constexpr (std::is_same_v<T, PrettyValue::Ref>) {
            if (!x.target) {
              out += "nil";
            } else {
              out += '&';
              // The "&" opens no level of its own, so the target gets `indent`, not `inner`.
              Print(out, indent, *x.target);
            }
          } else if constexpr (std::is_same_v<T, PrettyValue::List>) {
            out += x.type;
            if (!x.items) {
              out += "(nil)";
              return;
            }
            Open(out, inner);
            for (size_t i = 0; i < x.items->size(); ++i) {
              if (i) Sep(out, inner);
              Print(out, inner, (*x.items)[i]);
            }
            out += '}';
          } else if constexpr (std::is_same_v<T, PrettyValue::Record>) {
            out += x.type;
            Open(out, inner);
            // The own text takes the place of the fields. Without the flag, or for a record that
            // has no such text, the fields are printed.
            if (own_text && x.own_text) {
              std::string t = *x.own_text;
              // Has to come before the quoting, which turns a newline into a backslash and an "n".
              // "line1\nline2" thus becomes "line1 line2" on a single line, while multi-line mode
              // keeps the escaped newline.
              if (!multi) std::replace(t.begin(), t.end(), '\n', ' ');
              gofmt::AppendQuote(out, t);
            } else {
              for (size_t i = 0; i < x.fields.size(); ++i) {
                if (i) Sep(out, inner);
                out += x.fields[i].name + ": ";
                if (x.fields[i].exported) {
                  Print(out, inner, x.fields[i].value);
                } else {
                  // Below a non-exported field there are no line breaks, no sorted maps and no own
                  // texts, whatever the flags say.
                  Literal(out, x.fields[i].value);
                }
              }
            }
            out += '}';
          } else {
            // What is left is nil, booleans, numbers and text, which look the same in both modes.
            Literal(out, pv);
          }
        },
        pv.v());
  }
};

}  // namespace

std::string PrettyPrint(bool multi_line, bool use_own_text, const std::string& indent,
                        const PrettyValue& value) {
  std::string out;
  // `indent` shows only from the second line on; the caller places the first line itself.
  Printer{multi_line, use_own_text}.Print(out, indent, value);
  return out;
}

}  // namespace qx::common
