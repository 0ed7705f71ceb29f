// The process-wide option registry: every option of the agent with its name, help text, typed
// value and default, filled from layered sources.
//
//   auto& cfg = config::Global();
//   cfg.Name = "qx-docpulse";
//   cfg.Init();
//   cfg.Add(&log_level, "log-level", "Logging level");
//   if (auto st = cfg.Parse(); !st.ok()) log::Fatal(st.error().message());
//
// The first source that sets an option wins, in the order: command line, environment
// ("<EnvPrefix>_" followed by the option name, "_" for "-", any case), the JSON configuration
// files of `config-file` in their order, the parameter store under the prefixes of
// `parameter-store-prefix` in their order, the cloud configuration (`SetMultipleWithSource`
// with "api"), the default. An unusable value from the environment, the parameter store or the
// cloud is skipped and the option keeps what it had; on the command line and in a file it ends
// the parse with an error.
//
// An option is registered on a holder, a variable that the owning package keeps and reads; its
// default is the holder's text at registration. Holders are never changed by a failed set.
// Whether an option is hidden, sensitive or a URI with a password is said where it is
// registered:
//
//   cfg.Add(&token, "api-token", "The token to use for API communications", config::kSensitive);
//   cfg.Add(&proxy, "proxy-uri", "The URI for a proxy", config::kSecretURI);
//   cfg.Add(&rate, "robust-rate", "Maximum permitted panics per second", config::kHidden);
//
// No source may set a text holding a NUL byte, nor one longer than `kMaxValueBytes` (refused
// before the option's own parse): it is an unusable value naming the option. An option error
// shows a sensitive value as <sensitive> and a URI with its password masked, and leaves a
// text too long out.
//
// Thread safety: registration, the parse and `SetMultipleWithSource` run on the main task
// during start-up, before other tasks start; afterwards holders are read without a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/result.h"

namespace qx::paramstore {
class API;
}

namespace qx::config {

// What the registry does with an option besides holding it; combined with "|".
enum class Attr : unsigned {
  kNone = 0,
  kHidden = 1U << 0,     // left out of the usage unless all options are asked for
  kSensitive = 1U << 1,  // never shown: "<sensitive>" in the usage and the report
  kSecretURI = 1U << 2,  // a URI whose password is shown masked ("xxxxx")
};
constexpr Attr operator|(Attr a, Attr b) {
  return static_cast<Attr>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool Has(Attr set, Attr one) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(one)) != 0;
}
inline constexpr Attr kHidden = Attr::kHidden;
inline constexpr Attr kSensitive = Attr::kSensitive;
inline constexpr Attr kSecretURI = Attr::kSecretURI;

// The longest text an option takes from any source; far beyond any real value.
inline constexpr size_t kMaxValueBytes = 1 << 20;

// The bounds of an integer option; a text outside them is "value out of range".
struct IntRange {
  int64_t min;
  int64_t max;
};

// A holder with its own text form.
class Value {
 public:
  virtual ~Value() = default;
  // Takes a text; on error the value is unchanged.
  virtual runtime::Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Booleans take no separate argument on the command line.
  virtual bool IsBool() const { return false; }
};

// One of a fixed set of words, each with a number.
class StringChoose : public Value {
 public:
  StringChoose() = default;

  // Fails with "value not allowed" for any other word.
  runtime::Status Set(std::string_view word) override;
  std::string String() const override { return choice_; }
  bool Is(std::string_view word) const { return choice_ == word; }
  // The number of the chosen word.
  int Int() const;

 private:
  friend StringChoose NewStringChoose(std::string def, std::vector<std::string> words);
  friend StringChoose NewStringChooseMap(std::map<std::string, int> options, std::string def);

  std::map<std::string, int, std::less<>> options_;
  std::string choice_;
};

// The default and the listed words, each numbered 0.
StringChoose NewStringChoose(std::string def, std::vector<std::string> words);
// The words of the map with their numbers; a default that is not a key is an unhandled
// failure "Invalid StringChoose map default option [<def>]".
StringChoose NewStringChooseMap(std::map<std::string, int> options, std::string def);

// A comma-separated list of texts.
class StringSlice : public Value {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}

  // Splits at every ",", dropping empty items; "empty list" when none remains.
  runtime::Status Set(std::string_view text) override;
  // The items joined with ",".
  std::string String() const override;

  const std::vector<std::string>& Items() const { return items_; }
  std::vector<std::string>& MutableItems() { return items_; }

 private:
  std::vector<std::string> items_;
};

struct CurrentOption {
  std::string Value;   // the current text form (for a URI with a password, the masked form)
  std::string Source;  // empty while the default is in force
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// Source names.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAWSPS = "awsps";
inline constexpr std::string_view kSourceAPI = "api";

// Makes the parameter-store client when a prefix is configured.
using ParameterStoreFactory = std::function<runtime::Result<std::unique_ptr<paramstore::API>>()>;

class Config {
 public:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Program identity, filled before `Init`.
  std::string Name;
  std::string Version;
  std::string Synopsis;  // printed at the top of the usage
  // Comma-separated JSON configuration files; the holder of `config-file`.
  std::string ConfigFile;
  // Prefix of the option environment variables; must not contain "=".
  std::string EnvPrefix;
  // Comma-separated parameter-store prefixes; the holder of `parameter-store-prefix`.
  std::string ParameterStorePrefix;
  std::string BuildVersion;

  // First call: registers the built-in options (config-file, parameter-store-prefix, version,
  // build-version, help, h, help-json; h and build-version hidden). Every call starts an
  // empty record of sources.
  void Init();

  // Registers an option on a holder, with its attributes. Names are unique; a second
  // registration of a name is an unhandled failure. Two names may share one holder.
  void Add(bool* holder, std::string_view name, std::string_view help, Attr attrs = Attr::kNone);
  void Add(int* holder, std::string_view name, std::string_view help, Attr attrs = Attr::kNone);
  void Add(long* holder, std::string_view name, std::string_view help, Attr attrs = Attr::kNone);
  void Add(long long* holder, std::string_view name, std::string_view help,
           Attr attrs = Attr::kNone);
  void Add(unsigned* holder, std::string_view name, std::string_view help,
           Attr attrs = Attr::kNone);
  void Add(unsigned long* holder, std::string_view name, std::string_view help,
           Attr attrs = Attr::kNone);
  void Add(unsigned long long* holder, std::string_view name, std::string_view help,
           Attr attrs = Attr::kNone);
  void Add(double* holder, std::string_view name, std::string_view help, Attr attrs = Attr::kNone);
  void Add(std::string* holder, std::string_view name, std::string_view help,
           Attr attrs = Attr::kNone);
  void Add(std::chrono::nanoseconds* holder, std::string_view name, std::string_view help,
           Attr attrs = Attr::kNone);
  void Add(Value* holder, std::string_view name, std::string_view help, Attr attrs = Attr::kNone);
  // A 64-bit integer option that takes only values within `range`.
  void Add(int64_t* holder, std::string_view name, std::string_view help, IntRange range,
           Attr attrs = Attr::kNone);

  // Applies every source but the cloud. Without arguments it parses the process's command
  // line (`SetCommandLine`) under "cmdline"; with a list, that list under "args". `version`,
  // `build-version`, `help`, `h` and `help-json` print their output and end the process with
  // status 0. Returns the first error; values applied before it stay applied.
  runtime::Status Parse();
  runtime::Status Parse(const std::vector<std::string>& args);

  // Sets each named, registered option that no source has set yet and records `source`.
  // Unknown names and rejected texts are skipped.
  void SetMultipleWithSource(std::string_view source,
                             const std::map<std::string, std::string>& values);

  // Every registered option, hidden ones included.
  CurrentOptions CurrentConfig() const;

  // The usage text, or the usage JSON, on the output. `all` includes the hidden options.
  void Usage(bool all);
  void UsageJSON(bool all, bool indented);

  // The environment entries (NAME=VALUE) that name options, as option name to text.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& entries) const;

  // Whether a source has set the option.
  bool IsSet(std::string_view name) const;

  // Process inputs and outputs; the defaults are the process's own.
  // The command line without the program name.
  void SetCommandLine(std::vector<std::string> args);
  // The environment entries; by default the process environment at the parse.
  void SetEnviron(std::vector<std::string> entries);
  // Where usage, version and build version are written (default: standard output).
  void SetOutput(std::function<void(std::string_view)> out);
  // How the process ends after printing (default: flush standard output and exit).
  void SetExit(std::function<void(int)> exit);
  void SetParameterStoreFactory(ParameterStoreFactory factory);

 private:
  struct Flag;

  void AddValue(std::unique_ptr<Value> value, std::string_view name, std::string_view help,
                Attr attrs);
  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  runtime::Status SetFlag(Flag& f, std::string_view text);
  runtime::Status ParseArgs(const std::vector<std::string>& args);
  runtime::Status ParseWith(const std::vector<std::string>& args, std::string_view source);
  void ApplyEnvironment();
  runtime::Status ReadConfigFiles();
  runtime::Status ReadFile(const std::string& path);
  runtime::Status ReadJSONBuffer(const std::string& path, std::string_view content);
  runtime::Status ApplyFileMembers(const std::string& path,
                                   const std::vector<std::pair<std::string, std::string>>& members);
  runtime::Status ReadParameterStore(std::map<std::string, std::string>* out);
  runtime::Status EnsureStore();
  std::string ShownText(const Flag& f, const std::string& text) const;
  std::string RefusedText(const Flag& f, std::string_view text) const;
  std::string MalformedArgument(const std::string& arg) const;
  void Write(std::string_view text);
  void Exit(int code);

  bool initialized_ = false;
  bool trial_ = false;  // the trial pass of a parse is running
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::set<std::string, std::less<>> actual_;  // options some source has set
  std::map<std::string, std::string, std::less<>> sources_;
  std::unique_ptr<paramstore::API> store_;
  // During a parse: the members each configuration file may set, read once by the trial pass.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> parsed_files_;

  // Holders of the built-in output options (`h` shares `help`).
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;

  std::vector<std::string> command_line_;
  bool environ_set_ = false;
  std::vector<std::string> environ_;
  std::function<void(std::string_view)> out_;
  std::function<void(int)> exit_;
  ParameterStoreFactory store_factory_;
};

// The process's registry.
Config& Global();

// The one record of a package's option holders (`T`), made on first use and never destroyed:
// tasks still running while the process exits read it. A package defines its `Opts()` and
// `MutableOpts()` on it and registers its options on the holders it returns.
template <class T>
T& Holders() {
  static T* const holders = new T();
  return *holders;
}

// A URI with the password of its user information replaced by "xxxxx"; other texts unchanged.
std::string RedactURI(std::string_view uri);

}  // namespace qx::config
