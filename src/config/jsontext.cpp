#include "config/jsontext.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/gofmt/gofmt.h"

namespace qx::config {

runtime::Result<nlohmann::ordered_json> ParseJSONObject(std::string_view content) {
  using json = nlohmann::ordered_json;
  bool too_deep = false;
  json::parser_callback_t limit = [&too_deep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxJSONDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(content.begin(), content.end(), limit);
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    return runtime::Error(std::string(what));
  }
  if (too_deep) return runtime::Error("JSON nested too deeply");
  if (!doc.is_object()) return runtime::Error("not a JSON object");
  return doc;
}

namespace {

void AppendText(std::string& out, const nlohmann::ordered_json& v) {
  using value_t = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case value_t::number_float: {
      const double d = v.get<double>();
      // An integral number is written as an integer, so that integer options take it.
      if (std::trunc(d) == d && d > -9223372036854775808.0 && d < 9223372036854775808.0) {
        out += std::to_string(static_cast<int64_t>(d));
      } else if (std::trunc(d) == d && d >= 0 && d < 18446744073709551616.0) {
        out += std::to_string(static_cast<uint64_t>(d));
      } else {
        out += gofmt::FormatFloat(d, 'g', -1, 64);
      }
      return;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendText(out, e);
      }
      out += ']';
      return;
    }
    case value_t::object: {
      std::vector<std::string> keys;
      for (const auto& item : v.items()) keys.push_back(item.key());
      std::sort(keys.begin(), keys.end());
      out += "map[";
      bool first = true;
      for (const auto& k : keys) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendText(out, v.at(k));
      }
      out += ']';
      return;
    }
    default:
      out += "<nil>";
      return;
  }
}

}  // namespace

std::string JSONText(const nlohmann::ordered_json& v) {
  std::string out;
  AppendText(out, v);
  return out;
}

}  // namespace qx::config
