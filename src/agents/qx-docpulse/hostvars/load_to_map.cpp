// Records to host variables.
#include <bson/bson.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "agents/qx-docpulse/hostvars/fields.h"
#include "agents/qx-docpulse/hostvars/hostvars.h"
#include "api-client/json.h"
#include "core/gofmt/gofmt.h"
#include "log/log.h"
#include "xnet/proxy/proxy.h"

namespace qx::hostvars {
namespace {

using bsondoc::Document;
using bsondoc::Value;

std::string Decimal(int64_t v) { return std::to_string(v); }
const char* TrueFalse(bool b) { return b ? "true" : "false"; }

// libbson's relaxed extended JSON of one value, without blanks.
std::string ExtendedJSON(const Value& v) {
  // BSON can encode only a document at the top level, so the value is wrapped under "v" and
  // unwrapped at the end.
  Document one{{"v", v}};
  auto raw = bsondoc::Encode(one);
  if (!raw.ok()) return "";
  bson_t b;
  // The static init does not copy: b reads the bytes held by raw, which must stay alive until the
  // JSON is made.
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(raw->data()), raw->size())) return "";
  size_t len = 0;
  char* json = bson_as_relaxed_extended_json(&b, &len);
  if (json == nullptr) return "";
  auto compact = apiclient::CompactJson(std::string_view(json, len));
  // libbson allocated this text. Freeing it before the result is checked covers both the early and
  // the normal return.
  bson_free(json);
  if (!compact.ok()) return "";
  // {"v":<value>}
  const std::string& s = *compact;
  constexpr std::string_view kHead = "{\"v\":";
  if (s.size() < kHead.size() + 1 || s.compare(0, kHead.size(), kHead) != 0) return "";
  // Drops the head and the closing brace: {"v":5} has 7 characters and a head of 5, so 7 - 5 - 1
  // leaves 1 character, "5".
  return s.substr(kHead.size(), s.size() - kHead.size() - 1);
}

// The option name of a command-line entry ("--sslPEMKeyPassword=x" -> "sslPEMKeyPassword"),
// and whether the entry carries its value after "=".
std::pair<std::string_view, bool> OptionName(std::string_view arg) {
  if (arg.empty() || arg[0] != '-') return {{}, false};
  // Skips however many dashes there are; an entry of dashes alone has no name.
  size_t start = arg.find_first_not_of('-');
  if (start == std::string_view::npos) return {{}, false};
  // The first "=" ends the name: "--setParameter=a=b" gives "setParameter". The returned view
  // points into arg and must not outlive it.
  size_t eq = arg.find('=', start);
  if (eq == std::string_view::npos) return {arg.substr(start), false};
  return {arg.substr(start, eq - start), true};
}

// A "name=value" setting whose name is secret ("ldapQueryPassword=x" after "--setParameter")
// with its value masked; any other text as it is.
std::string MaskSetting(std::string_view setting) {
  const size_t eq = setting.find('=');
  if (eq == std::string_view::npos || !IsSecretName(setting.substr(0, eq))) {
    return std::string(setting);
  }
  return std::string(setting.substr(0, eq + 1)) + std::string(kRedacted);
}

// Go's map keys in JSON: sorted by bytes, the last of repeated names.
std::vector<const bsondoc::Element*> SortedMembers(const Document& d) {
  // The keys and pointers refer into d, so the result is valid only while d lives unchanged.
  std::map<std::string_view, const bsondoc::Element*> by_name;
  for (const auto& e : d) by_name[e.name] = &e;
  std::vector<const bsondoc::Element*> out;
  out.reserve(by_name.size());
  for (const auto& [name, e] : by_name) out.push_back(e);
  return out;
}

// Declared ahead because documents and values write each other recursively.
void WriteGeneric(apiclient::JsonWriter& w, const Value& v);

void WriteGenericDoc(apiclient::JsonWriter& w, const Document& d) {
  w.BeginObject();
  for (const auto* e : SortedMembers(d)) {
    w.Key(e->name);
    WriteGeneric(w, e->value);
  }
  w.EndObject();
}

// A decoded value as a generic value marshals: documents as maps (keys sorted), arrays,
// numbers, texts, booleans; an object id as its hex digits; any other type as its extended
// JSON.
void WriteGeneric(apiclient::JsonWriter& w, const Value& v) {
  if (v.is<bsondoc::Null>() || v.is<bsondoc::Undefined>()) {
    w.Null();
  } else if (const auto* d = v.get_if<Document>()) {
    WriteGenericDoc(w, *d);
  } else if (const auto* a = v.get_if<bsondoc::Array>()) {
    w.BeginArray();
    for (const auto& e : *a) WriteGeneric(w, e);
    w.EndArray();
  } else if (const auto* s = v.get_if<std::string>()) {
    w.String(*s);
  } else if (const auto* b = v.get_if<bool>()) {
    w.Bool(*b);
  } else if (const auto* i = v.get_if<int32_t>()) {
    w.Int(*i);
  } else if (const auto* l = v.get_if<int64_t>()) {
    w.Int(*l);
  } else if (const auto* x = v.get_if<double>()) {
    w.Float(*x);
  } else if (const auto* o = v.get_if<bsondoc::ObjectId>()) {
    w.String(o->Hex());
  } else {
    std::string ext = ExtendedJSON(v);
    // An empty text means the conversion failed. Writing it would leave a key without a value, so
    // null takes its place.
    if (ext.empty()) {
      w.Null();
    } else {
      // The text is already JSON and goes in unquoted.
      w.Raw(ext);
    }
  }
}

}  // namespace

// Keeps absent and empty apart: no document gives null, an empty one gives {}.
void fields::WriteDoc(apiclient::JsonWriter& w, const std::optional<Document>& d) {
  if (d) {
    WriteGenericDoc(w, *d);
  } else {
    w.Null();
  }
}

// A case-sensitive substring test, so "ldapQueryPassword" matches and "PASSWORD" does not.
// Command-line and parsed options share it, so a word added here affects both.
bool IsSecretName(std::string_view name) {
  for (std::string_view word : {"password", "Password", "secret", "Secret"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

void LoadToMap(const BuildInfo& b, Variables& out) {
  out["version"] = b.Version;
  out["git_version"] = b.GitVersion;
  out["open_ssl_version"] = b.OpenSSLVersion;
  out["sys_info"] = b.SysInfo;
  out["loader_flags"] = b.LoaderFlags;
  out["compiler_flags"] = b.CompilerFlags;
  out["allocator"] = b.Allocator;
  out["javascript_engine"] = b.JavascriptEngine;
  out["bits"] = Decimal(b.Bits);
  out["debug"] = TrueFalse(b.Debug);
  out["max_bson_object_size"] = Decimal(b.MaxBsonObjectSize);
}

// Writes one variable per argv entry, masking as it goes, then hands the parsed options to
// addOptions. mask_next carries a secret name over to the following entry; if no entry follows,
// nothing is masked.
void LoadToMap(const CmdLineOpts& o, Variables& out) {
  out["opts_cmdline_count"] = std::to_string(o.Argv.size());
  bool mask_next = false;
  for (size_t i = 0; i < o.Argv.size(); ++i) {
    const std::string& arg = o.Argv[i];
    std::string value = arg;
    auto [name, inline_value] = OptionName(arg);
    // Tested first, so the entry after a secret name is hidden even when it looks like an option
    // itself.
    if (mask_next) {
      value = kRedacted;
      mask_next = false;
    } else if (name.empty()) {
      value = MaskSetting(arg);  // "--setParameter name=value"
    } else if (IsSecretName(name)) {
      if (inline_value) {
        // Keeps the text up to the first "=": "--sslPEMKeyPassword=x" becomes
        // "--sslPEMKeyPassword=" plus the mask.
        value = arg.substr(0, arg.find('=') + 1) + std::string(kRedacted);
      } else {
        mask_next = true;  // "--name value": the value is the next entry
      }
    } else if (inline_value) {
      const size_t eq = arg.find('=');  // "--setParameter=name=value"
      // The option name is harmless here, but its value may be a setting with a secret name.
      // "--dbpath=/data/a=b" passes unchanged because "/data/a" is not secret.
      value = arg.substr(0, eq + 1) + MaskSetting(std::string_view(arg).substr(eq + 1));
    }
    out["opts_cmdline_" + std::to_string(i)] = std::move(value);
  }
  addOptions(Value(o.Parsed), "opts_parsed", out);
}

void LoadToMap(const ProfilingStatus& p, Variables& out) {
  out["profiler_slow_query_ms"] = Decimal(p.SlowOpThresholdMs);
  out["profiler_level"] = Decimal(p.ProfilingLevel);
  std::string rate;
  if (p.SampleRate < 0) {
    // Zero is treated as full sampling, so it shares the branch with rates of 1 and above.
    rate = "0";
  } else if (p.SampleRate == 0 || p.SampleRate >= 1) {
    rate = "1";
  } else {
    rate = gofmt::FormatFloat(p.SampleRate, 'f', 3);
  }
  out["profiler_sample_rate"] = rate;
}

// Walks the value recursively and returns the number of keys written, which the array branch needs
// to decide on its count.
int addOptions(const Value& value, const std::string& prefix, Variables& out, bool masked) {
  if (const auto* d = value.get_if<Document>()) {
    int n = 0;
    for (const auto& e : *d) {
      // Once a name on the path is secret, masked stays true for everything below it.
      n += addOptions(e.value, prefix + "_" + e.name, out, masked || IsSecretName(e.name));
    }
    return n;
  }
  if (const auto* a = value.get_if<bsondoc::Array>()) {
    int n = 0;
    for (size_t i = 0; i < a->size(); ++i) {
      n += addOptions((*a)[i], prefix + "_" + std::to_string(i), out, masked);
    }
    // An array whose elements wrote nothing gets no count key either.
    if (n == 0) return 0;
    // The array's size and not n: skipped nulls still count, and nested elements do not add to it.
    out[prefix + "_count"] = std::to_string(a->size());
    return n + 1;
  }
  if (value.is<bsondoc::Null>()) return 0;
  std::string text;
  if (const auto* s = value.get_if<std::string>()) {
    text = *s;
  } else if (const auto* b = value.get_if<bool>()) {
    text = TrueFalse(*b);
  } else if (const auto* i = value.get_if<int32_t>()) {
    text = std::to_string(*i);
  } else if (const auto* l = value.get_if<int64_t>()) {
    text = std::to_string(*l);
  } else if (const auto* x = value.get_if<double>()) {
    text = gofmt::V(*x);
  } else if (const auto* o = value.get_if<bsondoc::ObjectId>()) {
    text = o->Hex();
  } else {
    text = ExtendedJSON(value);
    if (text.empty()) return 0;
  }
  // Masking comes last, so a null under a secret name still writes no key.
  out[prefix] = masked ? std::string(kRedacted) : std::move(text);
  return 1;
}

bool IsIPLiteral(std::string_view host) { return proxy::ParseIP(host).has_value(); }

// True when the resolver's canonical name differs from the name asked for. Address literals give
// false without a query, and a lookup error goes back to the caller.
runtime::Result<bool> isCNAME(const std::string& name, NameResolver& resolver) {
  if (IsIPLiteral(name)) return false;
  QX_ASSIGN_OR_RETURN(std::string cname, resolver.LookupCNAME(name));
  while (!cname.empty() && cname.back() == '.') cname.pop_back();
  // Compared byte by byte once trailing dots are gone, so a difference in letter case counts as an
  // alias.
  return cname != name;
}

void LoadToMap(const ReplSetStatus& s, Variables& out) {
  auto json = MarshalJSON(s);
  if (json.ok()) {
    out["repl_set_status"] = *json;
  } else {
    log::Warnf("error marshaling replica set status: {}", json.error().message());
  }
  // Written even when marshaling failed, so the name does not depend on the JSON.
  out["repl_set_name"] = s.Set;
}

void LoadToMap(const ReplSetConfig& c, Variables& out, NameResolver& resolver) {
  out["repl_set_members_count"] = std::to_string(c.Members ? c.Members->size() : 0);
  auto json = MarshalJSON(c);
  if (json.ok()) {
    out["repl_set_config"] = *json;
  } else {
    log::Warnf("error marshaling replica set config: {}", json.error().message());
  }
  // Placed after the count and the config JSON, which are written even without a member list.
  if (!c.Members) return;
  for (const auto& m : *c.Members) {
    // Splitting also removes IPv6 brackets: "[::1]:27017" gives "::1", which isCNAME can recognise
    // as a literal.
    auto hp = proxy::SplitHostPort(m.Host);
    if (!hp.ok()) {
      log::Warnf("error parsing member.Host: {}", hp.error().message());
      continue;
    }
    auto alias = isCNAME(hp->first, resolver);
    if (!alias.ok()) {
      log::Debugf("error checking if cname: {}", alias.error().message());
      continue;
    }
    // The key uses the member's _id and not its position in the list, and the two can differ.
    out["repl_set_member_" + std::to_string(m.ID) + "_is_cname"] = TrueFalse(*alias);
  }
}

runtime::Result<std::string> MarshalJSON(const ReplSetStatus& s) {
  apiclient::JsonWriter w;
  fields::EncodeRecord(w, s);
  // Finish is called on the moved writer, so w must not be used after this.
  return std::move(w).Finish();
}

runtime::Result<std::string> MarshalJSON(const ReplSetConfig& c) {
  apiclient::JsonWriter w;
  fields::EncodeRecord(w, c);
  return std::move(w).Finish();
}

}  // namespace qx::hostvars
