/*
 * Translates a query plan between the JSON text the agent keeps and the self-describing value that
 * gob carries in an interface field. Encoding parses the text and builds a value tree; decoding
 * reads such a tree, checks its outermost kind and writes it out as JSON. Both directions recurse
 * through lists and maps.
 */
#include "agents/metricagent/intake/samplegob.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace qx::metricagent {
namespace {

gob::Value FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return gob::Value::Text(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return gob::Value::Boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Whole numbers become doubles as well, so those beyond 2^53 can be rounded:
      // 9007199254740993 turns into 9007199254740992.
      return gob::Value::Number(j.get<double>());  // JSON numbers are Go's float64
    case nlohmann::json::value_t::array: {
      std::vector<gob::Value> list;
      for (const auto& e : j) list.push_back(FromJson(e));
      return gob::Value::List(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      std::vector<gob::Value::Entry> m;
      // nlohmann::json keeps object keys sorted, so the entries come in key order, not in the
      // order of the text.
      for (const auto& [k, v] : j.items()) m.push_back({k, FromJson(v)});
      return gob::Value::Map(std::move(m));
    }
    // JSON null ends up here.
    default:
      return gob::Value::Nil();
  }
}

void WriteJson(apiclient::JsonWriter& w, const gob::Value& v) {
  using K = gob::Value::Kind;
  switch (v.kind) {
    case K::kNil:
      return w.Null();
    case K::kBool:
      return w.Bool(v.b);
    case K::kInt:
      return w.Int(v.i);
    case K::kUint:
      return w.Uint(v.u);
    case K::kFloat:
      return w.Float(v.f);
    case K::kString:
      return w.String(v.s);
    case K::kList:
      w.BeginArray();
      for (const auto& e : v.list) WriteJson(w, e);
      return w.EndArray();
    case K::kMap:
      w.BeginObject();
      for (const auto& [k, e] : v.map) {
        w.Key(k);
        WriteJson(w, e);
      }
      return w.EndObject();
  }
}

}  // namespace

// The optional must hold a value, since it is dereferenced without a check; IsZero tells the two
// states apart.
void PlanCodec::Encode(gob::EncState& s, const Value& v) {
  // With exceptions off, a text that is not JSON gives a discarded value, which is sent as nil
  // instead of stopping the encoder.
  auto j = nlohmann::json::parse(v->text, nullptr, /*allow_exceptions=*/false);
  gob::InterfaceCodec::EncodeOne(s, j.is_discarded() ? gob::Value::Nil() : FromJson(j));
}

void PlanCodec::Decode(gob::DecState& s, gob::TypeId, Value* out) {
  gob::Value v;
  gob::InterfaceCodec::DecodeOne(s, &v);
  if (!s.ok()) return;
  using K = gob::Value::Kind;
  // A nil plan leaves *out as it was, so a new sample keeps its plan unset.
  if (v.kind == K::kNil) return;
  // Numbers and booleans are fine inside a plan but not as the whole plan.
  if (v.kind != K::kString && v.kind != K::kList && v.kind != K::kMap) {
    return s.Fail("gob: a query plan must be a text, a map or a list");
  }
  apiclient::JsonWriter w;
  WriteJson(w, v);
  auto json = std::move(w).Finish();
  // The writer's errors are looked at once, here; one of them fails the stream and leaves *out
  // unset.
  if (!json.ok()) return s.Fail("gob: query plan: " + json.error().message());
  *out = apiclient::RawJson{std::move(*json)};
}

}  // namespace qx::metricagent
