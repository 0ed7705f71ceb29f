/*
 * Keeps a registry of named options bound to variables and fills them from the command line, the
 * environment, configuration files and a parameter store, in that order. Options have to be added
 * before Parse, which reads the arguments twice: a trial pass finds the options that steer
 * parsing, then the real pass records what was set. SetFlag is the common entry for argument,
 * environment and store values, and it marks the option in actual_. SetMultipleWithSource skips
 * marked options, so an earlier source wins over a later one. sources_ remembers where a value
 * came from, and CurrentConfig reports it with secrets masked.
 */
#include "config/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "config/flag.h"
#include "config/paramstore/paramstore.h"
#include "config/values.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/task.h"
#include "log/log.h"

extern char** environ;

namespace qx::config {

namespace {

// Keeps empty pieces and returns at least one: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece. Callers therefore test for an empty list before splitting.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  // environ itself can be null, for example after clearenv, and the list then comes out empty.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

Config::Config()
    : out_([](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }),
      exit_([](int code) {
        // _exit does not flush stdio buffers, so without this line text just written to a pipe or
        // file could be lost.
        std::fflush(stdout);
        ::_exit(code);
      }),
      store_factory_([]() { return paramstore::NewDefaultClient(); }) {}

Config::~Config() = default;

Config& Global() {
  static Config* const config = new Config();  // never destroyed: read until the process ends
  return *config;
}

void Config::Init() {
  // Registration must happen once although each Parse calls Init, because AddValue panics on a
  // name it already knows.
  if (!initialized_) {
    initialized_ = true;
    Add(&ConfigFile, "config-file", "Read configuration from this array of files");
    Add(&ParameterStorePrefix, "parameter-store-prefix",
        "Parameter store prefixes comma separated");
    Add(&version_, "version", "Show version and exit");
    Add(&build_version_, "build-version", "Show build version and exit", kHidden);
    Add(&help_, "help", "Show this usage message");
    // Both names write to the same variable, so either one asks for the usage message.
    Add(&help_, "h", "Show this usage message", kHidden);
    Add(&help_json_, "help-json", "Show this usage message as JSON");
  }
  // Lies outside the guard, so every Parse starts with no recorded sources.
  sources_.clear();
}

void Config::AddValue(std::unique_ptr<Value> value, std::string_view name, std::string_view help,
                      Attr attrs) {
  // A duplicate name is a programming error and not bad input, so it panics instead of returning a
  // status.
  if (flags_.find(name) != flags_.end()) {
    runtime::Panic(fmt::format("{} flag redefined: {}", Name, name));
  }
  auto f = std::make_unique<Flag>();
  f->name.assign(name);
  f->help.assign(help);
  // The default shown for an option is the text of its variable at this moment, so the variable
  // must hold its default before Add is called.
  f->def_value = value->String();
  f->value = std::move(value);
  f->attrs = attrs;
  // The key is copied from the Flag's own name. That is valid next to std::move(f), since the Flag
  // stays at its place on the heap while the pointer changes owner.
  flags_.emplace(f->name, std::move(f));
}

// This and the following overloads wrap the caller's variable by pointer. Parsing writes through
// it and reporting reads it back, so the variable has to live as long as the registry uses it.
void Config::Add(bool* h, std::string_view n, std::string_view u, Attr a) {
  AddValue(MakeValue(h), n, u, a);
}
void Config::Add(int* h, std::string_view n, std::string_view u, Attr a) {
  AddValue(MakeValue(h), n, u, a);
}
void Config::Add(long* h, std::string_view n, std::string_view u, Attr a) {
  // int64_t is long on some platforms and long long on others; having both overloads lets either
  // type resolve without ambiguity.
  AddValue(MakeValue(h), n, u, a);
}
void Config::Add(long long* h, std::string_view n, std::string_view u, Attr a) {
  AddValue(MakeValue(h), n, u, a);
}
void Config::Add(unsigned* h, std::string_view n, std::string_view u, Attr a) {
  AddValue(MakeValue(h), n, u, a);
}
void Config::Add(unsigned long* h, std::string_view n, std::string_view u, Attr a) {
  AddValue(MakeValue(h), n, u, a);
}
void Config::Add(unsigned long long* h, std::string_view n, std::string_view u, Attr a) {
  AddValue(MakeValue(h), n, u, a);
}
void Config::Add(double* h, std::string_view n, std::string_view u, Attr a) {
  AddValue(MakeValue(h), n, u, a);
}
void Config::Add(std::string* h, std::string_view n, std::string_view u, Attr a) {
  AddValue(MakeValue(h), n, u, a);
}
void Config::Add(std::chrono::nanoseconds* h, std::string_view n, std::string_view u, Attr a) {
  AddValue(MakeValue(h), n, u, a);
}
void Config::Add(Value* h, std::string_view n, std::string_view u, Attr a) {
  AddValue(MakeValue(h), n, u, a);
}
void Config::Add(int64_t* h, std::string_view n, std::string_view u, IntRange r, Attr a) {
  // The range goes into the Value, so the limits belong to the option itself and not to a
  // particular source.
  AddValue(MakeValue(h, r), n, u, a);
}

// Returns null for an unknown name. The Flag is held by unique_ptr, so the pointer stays valid
// when further options are added.
Config::Flag* Config::Lookup(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

const Config::Flag* Config::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : it->second.get();
}

// True for an option that some source has set, even if the text equals the default.
bool Config::IsSet(std::string_view name) const { return actual_.count(name) > 0; }

runtime::Status Config::SetFlag(Flag& f, std::string_view text) {
  // Before the option's own parse: a pattern or a tag list costs many times its text.
  if (text.size() > kMaxValueBytes) return TooLongError();
  // The value would be cut at the NUL wherever it reaches the system.
  if (text.find('\0') != std::string_view::npos) return NulError();
  // A refused text returns before the option is marked, so a later source may still set it. The
  // error does not name the option; callers add that.
  QX_RETURN_IF_ERROR(f.value->Set(text));
  actual_.insert(f.name);
  return runtime::OkStatus();
}

// One or two hyphens before the name; the value after "=", or as the next argument for every
// kind but boolean. Parsing stops at the first non-option, a lone "-", or after "--".
runtime::Status Config::ParseArgs(const std::vector<std::string>& args) {
  // The loop header has no increment because an option uses up one argument or two.
  for (size_t i = 0; i < args.size();) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') return runtime::OkStatus();
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) return runtime::OkStatus();  // "--" ends the options
    }
    std::string_view name = std::string_view(s).substr(minuses);
    // Refuses a third hyphen and a missing name, as in "---x" or "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return runtime::Error("bad flag syntax: " + MalformedArgument(s));
    }
    // Steps past the option itself, so args[i] below is the argument that may hold its value.
    ++i;
    bool has_value = false;
    std::string_view value;
    // Splits at the first "=", so "-a=b=c" sets a to "b=c". "-a=" counts as having a value, an
    // empty one.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = Lookup(name);
    if (f == nullptr) {
      return runtime::Error(fmt::format("flag provided but not defined: -{}", name));
    }
    // A boolean does not take the next argument: in "-version false" the word "false" is a
    // non-option and ends parsing.
    if (f->value->IsBool()) {
      if (has_value) {
        if (auto st = SetFlag(*f, value); !st.ok()) {
          return runtime::Error(fmt::format("invalid boolean value {}for -{}: {}",
                                            RefusedText(*f, value), name, st.error().message()));
        }
      } else if (auto st = SetFlag(*f, "true"); !st.ok()) {
        return runtime::Error(
            fmt::format("invalid boolean flag {}: {}", name, st.error().message()));
      }
      continue;
    }
    // The next argument is taken even if it begins with a hyphen, so "-n -5" gives n the text
    // "-5".
    if (!has_value && i < args.size()) {
      value = args[i];
      has_value = true;
      ++i;
    }
    if (!has_value) return runtime::Error(fmt::format("flag needs an argument: -{}", name));
    if (auto st = SetFlag(*f, value); !st.ok()) {
      return runtime::Error(fmt::format("invalid value {}for flag -{}: {}", RefusedText(*f, value),
                                        name, st.error().message()));
    }
  }
  return runtime::OkStatus();
}

// Maps environment entries to option names by dropping the prefix, lowering ASCII letters and
// turning "_" into "-". With the prefix APP, "APP_CONFIG_FILE=/a" becomes "config-file" with the
// value "/a".
std::map<std::string, std::string> Config::Normalize(
    const std::vector<std::string>& entries) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const auto& e : entries) {
    if (e.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t eq = e.find('=', prefix.size());
    if (eq == std::string::npos) continue;
    std::string name = e.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') {
        c = '-';
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    // Assignment lets the last of several entries win when they map to the same name.
    out[name] = e.substr(eq + 1);
  }
  return out;
}

void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& values) {
  for (const auto& [name, text] : values) {
    Flag* f = Lookup(name);
    // Unknown names are passed over because the environment may hold unrelated entries. The IsSet
    // test is what gives earlier sources precedence.
    if (f == nullptr || IsSet(name)) continue;
    runtime::Status st = SetFlag(*f, text);
    // The source is recorded on success alone. The warning below is held back during the trial
    // pass, as the same value comes by again in the real one.
    if (st.ok()) {
      sources_[name] = std::string(source);
    } else if (!trial_ && (text.find('\0') != std::string::npos || text.size() > kMaxValueBytes)) {
      // Other unusable values pass silently; these are hostile, so they are told.
      log::Warnf("option {} from {} ignored: {}", name, source, st.error().message());
    }
  }
}

void Config::ApplyEnvironment() {
  SetMultipleWithSource(kSourceEnviron, Normalize(environ_set_ ? environ_ : ProcessEnviron()));
}

runtime::Status Config::ReadConfigFiles() {
  if (ConfigFile.empty()) return runtime::OkStatus();
  // Files are read in the order listed, and the first one that fails ends the reading.
  for (const auto& path : Split(ConfigFile, ',')) QX_RETURN_IF_ERROR(ReadFile(path));
  return runtime::OkStatus();
}

// Creates the store on first need and keeps it. A failed attempt leaves store_ null, so the next
// call tries again; once it exists, a new factory has no effect.
runtime::Status Config::EnsureStore() {
  if (store_ != nullptr) return runtime::OkStatus();
  auto made = store_factory_();
  if (!made.ok()) return made.error();
  if (*made == nullptr) return runtime::Error("failed to create ssm client");
  store_ = std::move(*made);
  return runtime::OkStatus();
}

runtime::Status Config::ReadParameterStore(std::map<std::string, std::string>* out) {
  if (ParameterStorePrefix.empty()) return runtime::OkStatus();
  QX_RETURN_IF_ERROR(EnsureStore());
  for (auto& path : Split(ParameterStorePrefix, ',')) {
    // The closing slash makes the cut below leave a bare option name: with "/app/", five
    // characters, "/app/log-level" becomes "log-level". The empty test comes first because back()
    // needs a character.
    if (path.empty() || path.back() != '/') path += '/';
    std::string token;
    for (;;) {
      auto page = store_->GetParametersByPath({path, true, token});
      if (!page.ok()) return page.error();
      for (auto& p : page->Parameters) {
        // A name no longer than the path would leave an empty option name or make substr throw.
        if (p.Name.size() <= path.size()) continue;
        out->emplace(p.Name.substr(path.size()), std::move(p.Value));  // earlier ones stay
      }
      // A page that repeats the token just used also ends the loop, which would otherwise ask for
      // the same page forever.
      if (page->NextToken.empty() || page->NextToken == token) break;
      token = std::move(page->NextToken);
    }
  }
  return runtime::OkStatus();
}

runtime::Status Config::Parse() { return ParseWith(command_line_, kSourceCmdline); }

runtime::Status Config::Parse(const std::vector<std::string>& args) {
  return ParseWith(args, kSourceArgs);
}

runtime::Status Config::ParseWith(const std::vector<std::string>& args, std::string_view source) {
  Init();
  // The destructor clears the list of read files on every way out, the early error returns
  // included.
  struct ForgetFiles {
    Config* c;
    ~ForgetFiles() { c->parsed_files_.clear(); }
  } forget{this};
  parsed_files_.clear();
  // An environment name ends at its first "=", so no entry could match such a prefix as intended.
  if (EnvPrefix.find('=') != std::string::npos) {
    return runtime::Error("invalid character in environment prefix: '='");
  }

  // A trial pass finds the options that steer the parse itself (config-file,
  // parameter-store-prefix, version) wherever they are set. Its values stay; what it
  // recorded is forgotten.
  {
    // Copies are taken because the trial marks options as set; left in place, those marks would
    // make the real pass skip values from the environment.
    auto saved_actual = actual_;
    auto saved_config_file = ConfigFile;
    auto saved_sources = sources_;
    trial_ = true;
    runtime::Status st = ParseArgs(args);
    if (st.ok()) {
      ApplyEnvironment();
      st = ReadConfigFiles();
    }
    trial_ = false;
    if (!st.ok()) return st;
    actual_ = std::move(saved_actual);
    // The file list goes back to what it was, so the second ReadConfigFiles uses the list the real
    // pass arrives at.
    ConfigFile = std::move(saved_config_file);
    sources_ = std::move(saved_sources);
  }

  // The prefix found by the trial is still in place, so a store that cannot be created fails the
  // parse before any version text is written.
  if (!ParameterStorePrefix.empty()) QX_RETURN_IF_ERROR(EnsureStore());

  std::map<std::string, std::string, std::less<>> noted;
  // Notes the text of options set before this pass, to tell afterwards which ones the arguments
  // changed.
  for (const auto& name : actual_) noted[name] = Lookup(name)->value->String();
  QX_RETURN_IF_ERROR(ParseArgs(args));
  for (const auto& name : actual_) {
    auto it = noted.find(name);
    // An option not noted is compared with an empty text, so one newly set to an empty value
    // records no source.
    const std::string before = it == noted.end() ? std::string() : it->second;
    if (Lookup(name)->value->String() != before) sources_[name] = std::string(source);
  }

  // The trial's values remain, so a version request from the environment is honoured here although
  // the real pass has not applied it yet.
  if (version_) {
    Write(fmt::format("{} version {}\n", Name, Version));
    Exit(0);
    // Exit comes back when SetExit has installed a function that returns, so parsing has to stop
    // here explicitly.
    return runtime::OkStatus();
  }
  if (build_version_) {
    Write(BuildVersion + "\n");
    Exit(0);
    return runtime::OkStatus();
  }

  ApplyEnvironment();
  QX_RETURN_IF_ERROR(ReadConfigFiles());
  std::map<std::string, std::string> stored;
  QX_RETURN_IF_ERROR(ReadParameterStore(&stored));
  // Comes last, so a stored parameter fills just those options that no earlier source has set.
  SetMultipleWithSource(kSourceAWSPS, stored);

  if (help_json_) {
    UsageJSON(false, false);
    Exit(0);
  } else if (help_) {
    Usage(false);
    Exit(0);
  }
  return runtime::OkStatus();
}

// Covers URI options and nothing else; both callers deal with sensitive options before they come
// here.
std::string Config::ShownText(const Flag& f, const std::string& text) const {
  if (Has(f.attrs, kSecretURI)) return RedactURI(text);
  return text;
}

// With a blank after it, for "invalid value %sfor ...".
std::string Config::RefusedText(const Flag& f, std::string_view text) const {
  // An oversized value is left out of the message entirely, which would otherwise grow as long as
  // the value.
  if (text.size() > kMaxValueBytes) return {};
  if (f.sensitive()) return "<sensitive> ";
  return gofmt::Quote(Has(f.attrs, kSecretURI) ? RedactURI(text) : std::string(text)) + " ";
}

// An argument of bad syntax as it stands, except the value of a sensitive option it seems
// to set ("---api-token=x"), which is masked.
std::string Config::MalformedArgument(const std::string& arg) const {
  const size_t start = arg.find_first_not_of('-');
  const size_t eq = arg.find('=');
  // Without a name before the "=" there is no option to look up. In "---api-token=x" start is 3
  // and eq is 12, so the name is the nine characters between them.
  if (start == std::string::npos || eq == std::string::npos || eq <= start) return arg;
  const Flag* f = Lookup(std::string_view(arg).substr(start, eq - start));
  if (f == nullptr) return arg;
  std::string shown = arg.substr(0, eq + 1);
  if (f->sensitive()) return shown + "<sensitive>";
  return shown + ShownText(*f, arg.substr(eq + 1));
}

// Lists every registered option, set or not; Source keeps its initial value when none was
// recorded.
CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [name, f] : flags_) {
    CurrentOption o;
    o.Sensitive = f->sensitive();
    // A secret never leaves the registry in the clear.
    o.Value = o.Sensitive ? "<sensitive>" : ShownText(*f, f->value->String());
    if (auto it = sources_.find(name); it != sources_.end()) o.Source = it->second;
    out.emplace(name, std::move(o));
  }
  return out;
}

void Config::SetCommandLine(std::vector<std::string> args) { command_line_ = std::move(args); }

void Config::SetEnviron(std::vector<std::string> entries) {
  environ_ = std::move(entries);
  // Kept apart from the list so that an empty list still replaces the process environment.
  environ_set_ = true;
}

void Config::SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }
void Config::SetExit(std::function<void(int)> exit) { exit_ = std::move(exit); }
void Config::SetParameterStoreFactory(ParameterStoreFactory factory) {
  store_factory_ = std::move(factory);
}

void Config::Write(std::string_view text) { out_(text); }
void Config::Exit(int code) { exit_(code); }

std::string RedactURI(std::string_view uri) {
  size_t start = 0;
  if (auto p = uri.find("://"); p != std::string_view::npos) start = p + 3;
  // Ends the authority at the path, query or fragment, so an "@" further on is not taken for the
  // end of the user part.
  size_t end = uri.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = uri.size();
  const std::string_view authority = uri.substr(start, end - start);
  // Searches from the right because the password may itself contain an "@".
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  const size_t colon = authority.substr(0, at).find(':');
  // A user name without a password has nothing to hide.
  if (colon == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start + colon + 1));
  out += "xxxxx";
  out += uri.substr(start + at);
  return out;
}

}  // namespace qx::config
