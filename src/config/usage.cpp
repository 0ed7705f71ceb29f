// The usage text and the usage JSON.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/flag.h"
#include "core/gofmt/gofmt.h"

namespace qx::config {
namespace {

// Characters, not bytes, as the columns are counted.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the top bits 10 and are skipped, so a two-byte character counts
  // once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void PadTo(std::string& s, size_t width) {
  const size_t n = RuneCount(s);
  if (n < width) s.append(width - n, ' ');
}

constexpr size_t kDefaultColumn = 30;

}  // namespace

void Config::Usage(bool all) {
  Init();
  std::string out = fmt::format("{} is {}\n\n", Name, Synopsis);
  for (const auto& [name, f] : flags_) {
    if (!all && f->hidden()) continue;
    std::string line = "  -" + name + "=" + gofmt::Quote(ShownText(*f, f->def_value));
    // Up to 30 characters the help text follows on the same line; a longer entry moves it to the
    // next line, indented to the same column.
    if (RuneCount(line) <= kDefaultColumn) {
      PadTo(line, kDefaultColumn);
    } else {
      line += '\n';
      line.append(kDefaultColumn, ' ');
    }
    out += line;
    out += ' ';
    out += f->help;
    out += '\n';
  }
  std::string head = "  Flag";
  // 31 is the width of the rows below: 3 for the dash and its indent, 27 for the name, 1 for the
  // space.
  PadTo(head, 31);
  out += "\n" + head + "Current value\n" + std::string(44, '-') + "\n";
  for (const auto& [name, f] : flags_) {
    if (!all && f->hidden()) continue;
    std::string padded = name;
    PadTo(padded, 27);
    // For a sensitive flag the current value is not even converted to text.
    const std::string current = f->sensitive() ? "<sensitive>" : ShownText(*f, f->value->String());
    out += "  -" + padded + " " + gofmt::Quote(current) + "\n";
  }
  Write(out);
}

void Config::UsageJSON(bool all, bool indented) {
  Init();
  // The ordered variant keeps keys in the order of insertion, where plain json would sort them.
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["version"] = Version;
  if (!Synopsis.empty()) j["synopsis"] = Synopsis;
  j["buildVersion"] = BuildVersion;
  auto options = nlohmann::ordered_json::array();
  for (const auto& [name, f] : flags_) {
    const bool hidden = f->hidden();
    if (!all && hidden) continue;
    nlohmann::ordered_json o;
    o["name"] = name;
    o["description"] = f->help;
    o["default"] = ShownText(*f, f->def_value);
    // Without `all` only public options get this far, so the scope would say nothing.
    if (all) o["scope"] = hidden ? "hidden" : "public";
    options.push_back(std::move(o));
  }
  j["options"] = std::move(options);
  // An indent of -1 writes everything on one line, and invalid UTF-8 is replaced instead of
  // throwing.
  Write(j.dump(indented ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
        "\n");
}

}  // namespace qx::config
