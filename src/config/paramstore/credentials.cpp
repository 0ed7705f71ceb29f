// The default configuration: credentials, region and endpoint from the environment and the
// shared files.
#include <cstdlib>
#include <map>

#include "config/paramstore/paramstore.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/readfile.h"

namespace qx::paramstore {
namespace {

// Shared files are a few lines; a larger one is not read.
constexpr size_t kMaxSharedFile = 1 << 20;
// Far above any real bundle of authorities (a system's whole set is some 200 KiB).
constexpr size_t kMaxCABundle = 4 << 20;

using Section = std::map<std::string, std::string>;
using Ini = std::map<std::string, Section>;

// ParseIni cuts at '\n' alone, so the '\r' of a CR LF line end is dropped here. A string of blanks
// alone gives an empty one.
std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// "[section]" headers and "key = value" lines; "#" and ";" start comments; indented lines
// belong to a nested block and are passed over.
Ini ParseIni(std::string_view text) {
  Ini ini;
  // Points into the map, whose nodes stay put as further sections are added. While it is null, key
  // lines have no section and are dropped.
  Section* current = nullptr;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then passes the size and
    // the loop ends.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      // An unclosed header ends the section before it, so that the keys that follow are not taken
      // for that section's.
      if (close == std::string::npos) {
        current = nullptr;
        continue;
      }
      // A repeated header goes on filling the same section. For "[profile ops]", close is 12 and
      // the 11 characters from position 1 are "profile ops".
      current = &ini[Trim(std::string_view(line).substr(1, close - 1))];
      continue;
    }
    // The indent is looked for in raw, as line has lost it. A nested "  region = nope" would
    // otherwise replace the profile's own region.
    if (current == nullptr || raw[0] == ' ' || raw[0] == '\t') continue;
    // The first "=" divides the line, so a value may hold more of them, as a token ending in "=="
    // does.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    (*current)[gofmt::ToLower(Trim(std::string_view(line).substr(0, eq)))] =
        Trim(std::string_view(line).substr(eq + 1));
  }
  return ini;
}

// A shared file that cannot be read counts as empty.
Ini ReadIni(const std::string& path) {
  auto text = runtime::ReadWholeFile(path, kMaxSharedFile);
  if (!text.ok()) return {};
  return ParseIni(*text);
}

// An unset variable and an empty one look the same to the callers, so an empty one falls through
// to the next source.
std::string Env(const Getenv& getenv, const std::string& name) {
  auto v = getenv(name);
  return v ? *v : std::string();
}

// The result points into ini, which must outlive it.
const Section* Find(const Ini& ini, const std::string& name) {
  auto it = ini.find(name);
  return it == ini.end() ? nullptr : &it->second;
}

// A null section, a missing key and an empty value all give an empty string. Keys are asked for in
// lower case, as ParseIni stores them.
std::string Get(const Section* s, const std::string& key) {
  if (s == nullptr) return {};
  auto it = s->find(key);
  return it == s->end() ? std::string() : it->second;
}

bool ValidRegion(const std::string& r) {
  if (r.empty()) return false;
  for (char c : r) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ProcessGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Settles the region, the credentials, the endpoint and the CA bundle in that order and returns
// the first error met. The endpoint has to follow the region, which it may be built from.
runtime::Result<ClientConfig> LoadDefaultConfig(const Getenv& getenv) {
  // Kept apart from profile, because only a profile that was asked for by name has to exist.
  const std::string named = Env(getenv, "AWS_PROFILE");
  const std::string profile = named.empty() ? "default" : named;
  const std::string home = Env(getenv, "HOME");
  std::string cred_path = Env(getenv, "AWS_SHARED_CREDENTIALS_FILE");
  if (cred_path.empty()) cred_path = home + "/.aws/credentials";
  std::string conf_path = Env(getenv, "AWS_CONFIG_FILE");
  if (conf_path.empty()) conf_path = home + "/.aws/config";

  const Ini creds_file = ReadIni(cred_path);
  const Ini config_file = ReadIni(conf_path);
  const Section* cred_sec = Find(creds_file, profile);
  // The config file puts "profile " before a name, the credentials file does not. For the default
  // profile, "[profile default]" is preferred to a plain "[default]".
  const Section* conf_sec = Find(config_file, "profile " + profile);
  if (conf_sec == nullptr && profile == "default") conf_sec = Find(config_file, "default");
  if (!named.empty() && cred_sec == nullptr && conf_sec == nullptr) {
    return runtime::Error("failed to get shared config profile, " + profile);
  }

  ClientConfig cfg;
  cfg.Region = Env(getenv, "AWS_REGION");
  if (cfg.Region.empty()) cfg.Region = Env(getenv, "AWS_DEFAULT_REGION");
  if (cfg.Region.empty()) cfg.Region = Get(conf_sec, "region");
  if (cfg.Region.empty()) return runtime::Error("an AWS region is required, but was not found");
  // The region becomes part of the service's host name and of the signature's scope.
  if (!ValidRegion(cfg.Region)) {
    return runtime::Error("invalid AWS region " + gofmt::Quote(cfg.Region));
  }

  const std::string env_id = Env(getenv, "AWS_ACCESS_KEY_ID");
  const std::string env_secret = Env(getenv, "AWS_SECRET_ACCESS_KEY");
  if (!env_id.empty() && !env_secret.empty()) {
    cfg.Creds = {env_id, env_secret, Env(getenv, "AWS_SESSION_TOKEN")};
  } else {
    // ID, secret and token come from one section together, so that halves from two files are never
    // paired.
    for (const Section* s : {cred_sec, conf_sec}) {
      if (!Get(s, "aws_access_key_id").empty() && !Get(s, "aws_secret_access_key").empty()) {
        cfg.Creds = {Get(s, "aws_access_key_id"), Get(s, "aws_secret_access_key"),
                     Get(s, "aws_session_token")};
        break;
      }
    }
  }
  // Both branches above demand a non-empty ID, so an empty one means that no source had a full
  // pair.
  if (cfg.Creds.AccessKeyID.empty()) {
    return runtime::Error(
        "failed to retrieve credentials: none in the environment or the shared files");
  }

  cfg.Endpoint = Env(getenv, "AWS_ENDPOINT_URL_SSM");
  if (cfg.Endpoint.empty()) cfg.Endpoint = Env(getenv, "AWS_ENDPOINT_URL");
  if (cfg.Endpoint.empty()) {
    cfg.Endpoint = "https://ssm." + cfg.Region + ".amazonaws.com";
    if (cfg.Region.rfind("cn-", 0) == 0) cfg.Endpoint += ".cn";
  }
  if (cfg.Endpoint.rfind("https://", 0) != 0 && cfg.Endpoint.rfind("http://", 0) != 0) {
    return runtime::Error("invalid endpoint URL " + gofmt::Quote(cfg.Endpoint));
  }
  if (const std::string bundle = Env(getenv, "AWS_CA_BUNDLE"); !bundle.empty()) {
    // Read here, so that the requests hand libcurl checked bytes rather than a name.
    auto pem = runtime::ReadWholeFile(bundle, kMaxCABundle);
    // Unlike a shared file, a bundle named but not readable is an error; the system's authorities
    // do not quietly take its place.
    if (!pem.ok()) return runtime::Error("failed to load the CA bundle: " + pem.error().message());
    cfg.CABundle = std::move(*pem);
  }
  return cfg;
}

}  // namespace qx::paramstore
