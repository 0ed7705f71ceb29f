#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/paramstore/paramstore.h"
#include "core/runtime/task.h"
#include "support/captured_log.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace qx::config {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Exited {
  int code;
};

// Pages per path; records every call.
class FakeStore : public paramstore::API {
 public:
  struct Call {
    std::string path;
    std::string token;
  };
  std::map<std::string, std::vector<paramstore::GetParametersByPathOutput>> pages;
  std::vector<Call>* calls;
  std::string fail_path;

  explicit FakeStore(std::vector<Call>* c) : calls(c) {}

  runtime::Result<paramstore::GetParametersByPathOutput> GetParametersByPath(
      const paramstore::GetParametersByPathInput& in) override {
    EXPECT_TRUE(in.WithDecryption);
    calls->push_back({in.Path, in.NextToken});
    if (in.Path == fail_path) return runtime::Error("AccessDenied");
    auto it = pages.find(in.Path);
    if (it == pages.end()) return paramstore::GetParametersByPathOutput{};
    size_t page = in.NextToken.empty() ? 0 : std::stoul(in.NextToken.substr(1));
    if (page >= it->second.size()) return paramstore::GetParametersByPathOutput{};
    return it->second[page];
  }
};

paramstore::GetParametersByPathOutput Page(std::vector<paramstore::Parameter> params,
                                           std::string next = "") {
  return {std::move(params), std::move(next)};
}

// A registry with a few options of every kind, isolated from the process.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Name = "qx-docpulse";
    cfg_.Version = "1.8.438";
    cfg_.Synopsis = "a test program";
    cfg_.ConfigFile = "";
    cfg_.EnvPrefix = "QX";
    cfg_.SetEnviron({});
    cfg_.SetOutput([this](std::string_view s) { out_ += s; });
    cfg_.SetExit([](int code) { throw Exited{code}; });
    cfg_.SetParameterStoreFactory([this]() -> runtime::Result<std::unique_ptr<paramstore::API>> {
      ++factory_calls_;
      auto s = std::make_unique<FakeStore>(&calls_);
      s->pages = pages_;
      s->fail_path = fail_path_;
      return std::unique_ptr<paramstore::API>(std::move(s));
    });
    cfg_.Init();
    cfg_.Add(&log_level_, "log-level", "Logging level");
    cfg_.Add(&host_id_, "host-id", "Perform work related to this host ID");
    cfg_.Add(&rate_, "max-avg-digest-rate", "Maximum number of digests to send on average");
    cfg_.Add(&token_, "api-token", "The token to use for API communications", kSensitive);
    cfg_.Add(&proxy_, "proxy-uri", "The URI for a http, https or socks5 proxy", kSecretURI);
    cfg_.Add(&timeout_, "robust-timeout", "Maximum permitted time");
    cfg_.Add(&enabled_, "enable-query-tags", "Enable collecting and sending query tags");
    cfg_.Add(&mode_, "enable-offhost", "Fetch query metrics by polling");
    cfg_.Add(&list_, "tag-denylist", "List of comma separated tags to be ignored");
    cfg_.Add(&list_, "tag-blacklist", "DEPRECATED", kHidden);
    cfg_.Add(&max_len_, "max-important-sample-length", "Max length");
    cfg_.Add(&log_size_, "log-max-size", "Max. size (in MB) for the log");
  }

  // Parses and reports whether the process would have ended, and with which code.
  std::optional<int> ParseExits(const std::vector<std::string>& args, runtime::Status* st) {
    try {
      *st = cfg_.Parse(args);
    } catch (const Exited& e) {
      return e.code;
    }
    return std::nullopt;
  }

  runtime::Status MustParse(const std::vector<std::string>& args) {
    runtime::Status st;
    EXPECT_FALSE(ParseExits(args, &st).has_value());
    return st;
  }

  std::string Source(const std::string& name) { return cfg_.CurrentConfig().at(name).Source; }

  Config cfg_;
  std::string out_;
  int factory_calls_ = 0;
  std::vector<FakeStore::Call> calls_;
  std::map<std::string, std::vector<paramstore::GetParametersByPathOutput>> pages_;
  std::string fail_path_;
  testsupport::TempDir dir_{"config"};

  long log_level_ = 4;
  unsigned long host_id_ = 0;
  double rate_ = 10;
  std::string token_;
  std::string proxy_;
  nanoseconds timeout_ = 5s;
  bool enabled_ = true;
  StringChoose mode_ = NewStringChoose("false", {"top", "profiler", "slow-log"});
  StringSlice list_{{"uuid"}};
  long max_len_ = 16384;
  long long log_size_ = 50;
};

TEST_F(ConfigTest, TextFormsOfDefaultsAndValues) {
  double f = 0;
  nanoseconds d{0};
  Config c;
  c.Init();
  struct Case {
    double fv;
    nanoseconds dv;
    const char* f_text;
    const char* d_text;
  };
  const Case cases[] = {
      {10, 3600s, "10", "1h0m0s"},     {0.5, 5s, "0.5", "5s"},   {1e6, 90s, "1e+06", "1m30s"},
      {1e-5, 1500ms, "1e-05", "1.5s"}, {0, 300ms, "0", "300ms"}, {-2.5, 0s, "-2.5", "0s"},
  };
  c.Add(&f, "f", "");
  c.Add(&d, "d", "");
  for (const auto& cs : cases) {
    f = cs.fv;
    d = cs.dv;
    auto cur = c.CurrentConfig();
    EXPECT_EQ(cur.at("f").Value, cs.f_text);
    EXPECT_EQ(cur.at("d").Value, cs.d_text);
  }
}

TEST_F(ConfigTest, FailedSetKeepsEveryKindOfValue) {
  // Unusable texts from the environment are skipped: the option keeps what it had and a later
  // source may still set it.
  log_level_ = 6;
  cfg_.SetEnviron({"QX_LOG_LEVEL=debug", "QX_MAX_AVG_DIGEST_RATE=fast", "QX_ROBUST_TIMEOUT=5",
                   "QX_ENABLE_QUERY_TAGS=maybe", "QX_ENABLE_OFFHOST=sideways", "QX_TAG_DENYLIST=,,",
                   "QX_HOST_ID=-1", "QX_MAX_IMPORTANT_SAMPLE_LENGTH=1e+06"});
  ASSERT_TRUE(MustParse({}).ok());
  EXPECT_EQ(log_level_, 6);
  EXPECT_EQ(rate_, 10);
  EXPECT_EQ(timeout_, 5s);
  EXPECT_TRUE(enabled_);
  EXPECT_EQ(mode_.String(), "false");
  EXPECT_EQ(list_.Items(), std::vector<std::string>{"uuid"});
  EXPECT_EQ(host_id_, 0u);
  EXPECT_EQ(max_len_, 16384);
  for (const char* name : {"log-level", "max-avg-digest-rate", "robust-timeout", "enable-offhost",
                           "tag-denylist", "host-id"}) {
    EXPECT_FALSE(cfg_.IsSet(name)) << name;
    EXPECT_EQ(Source(name), "") << name;
  }
}

TEST_F(ConfigTest, UnusableEnvironmentValueLeavesOptionToLaterSources) {
  const std::string file = dir_.Write("a.json", R"({"log-level": 2})");
  cfg_.ConfigFile = file;
  cfg_.SetEnviron({"QX_LOG_LEVEL=debug"});
  ASSERT_TRUE(MustParse({}).ok());
  EXPECT_EQ(log_level_, 2);
  EXPECT_EQ(Source("log-level"), "cfgfile");
}

TEST_F(ConfigTest, StringChooseAndStringSlice) {
  StringChoose c =
      NewStringChooseMap({{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "aggressive");
  EXPECT_EQ(c.Int(), 2);
  EXPECT_TRUE(c.Is("aggressive"));
  auto st = c.Set("everything");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "value not allowed");
  EXPECT_EQ(c.String(), "aggressive");
  ASSERT_TRUE(c.Set("polite").ok());
  EXPECT_EQ(c.Int(), 1);

  StringChoose plain = NewStringChoose("auto", {"true", "false"});
  ASSERT_TRUE(plain.Set("false").ok());
  EXPECT_EQ(plain.Int(), 0);

  EXPECT_THROW(NewStringChooseMap({{"none", 0}}, "polite"), runtime::PanicError);
  try {
    NewStringChooseMap({{"none", 0}}, "polite");
  } catch (const runtime::PanicError& e) {
    EXPECT_STREQ(e.what(), "Invalid StringChoose map default option [polite]");
  }

  StringSlice s;
  ASSERT_TRUE(s.Set("a,,b,").ok());
  EXPECT_EQ(s.Items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.String(), "a,b");
  st = s.Set(",");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "empty list");
  EXPECT_EQ(s.String(), "a,b");
}

TEST_F(ConfigTest, CommandLineSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
    long log_level;
    unsigned long host_id;
  };
  const Case cases[] = {
      {{"-log-level=6", "--host-id", "7"}, "", 6, 7},
      {{"--log-level", "2", "-log-level=3"}, "", 3, 0},  // the later value is kept
      {{"word", "--host-id=7"}, "", 4, 0},               // stops at the first non-option
      {{"-", "--host-id=7"}, "", 4, 0},
      {{"--", "--host-id=7"}, "", 4, 0},
      {{"--enable-query-tags", "--host-id=9"}, "", 4, 9},  // a bare boolean takes no value
      {{"--enable-query-tags=false", "--host-id=1"}, "", 4, 1},
      {{"--nope"}, "flag provided but not defined: -nope", 4, 0},
      {{"--host-id"}, "flag needs an argument: -host-id", 4, 0},
      {{"--log-level=debug"}, "invalid value \"debug\" for flag -log-level: parse error", 4, 0},
      {{"--host-id=-1"}, "invalid value \"-1\" for flag -host-id: parse error", 4, 0},
      {{"--log-level=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -log-level: value out of range",
       4,
       0},
      {{"--enable-query-tags=yes"},
       "invalid boolean value \"yes\" for -enable-query-tags: parse error",
       4,
       0},
      {{"--enable-offhost=x"},
       "invalid value \"x\" for flag -enable-offhost: value not allowed",
       4,
       0},
      {{"---x"}, "bad flag syntax: ---x", 4, 0},
      {{"-=x"}, "bad flag syntax: -=x", 4, 0},
  };
  for (const auto& c : cases) {
    log_level_ = 4;
    host_id_ = 0;
    Config fresh;
    fresh.Name = "t";
    fresh.SetEnviron({});
    fresh.Init();
    fresh.Add(&log_level_, "log-level", "");
    fresh.Add(&host_id_, "host-id", "");
    fresh.Add(&enabled_, "enable-query-tags", "");
    fresh.Add(&mode_, "enable-offhost", "");
    auto st = fresh.Parse(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.args[0] << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.args[0];
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(log_level_, c.log_level) << c.args[0];
    EXPECT_EQ(host_id_, c.host_id) << c.args[0];
  }
}

TEST_F(ConfigTest, NormalizeTakesOnlyTheExactPrefix) {
  auto m = cfg_.Normalize({"QX_LOG_MAX_SIZE=10", "QX_Log_Max_Backups=3", "qx_log_dir=/x", "QXLOG=1",
                           "QX_API_TOKEN=a=b=c", "QX_NOEQUALS", "OTHER_QX_A=1"});
  EXPECT_EQ(m, (std::map<std::string, std::string>{
                   {"log-max-size", "10"}, {"log-max-backups", "3"}, {"api-token", "a=b=c"}}));
}

TEST_F(ConfigTest, PrecedenceAcrossSources) {
  const std::string a = dir_.Write(
      "a.json", R"({"log-level": 1, "host-id": 11, "max-avg-digest-rate": 1.5, "nope": 3})");
  const std::string b = dir_.Write(
      "b.json", R"({"log-level": 2, "host-id": 22, "max-avg-digest-rate": 2.5, "api-token": "f"})");
  pages_["/qx/a/"] = {Page({{"/qx/a/max-avg-digest-rate", "3.5"},
                            {"/qx/a/api-token", "ps"},
                            {"/qx/a/robust-timeout", "1m"}})};
  cfg_.SetEnviron(
      {"QX_HOST_ID=33", "QX_CONFIG_FILE=" + a + "," + b, "QX_PARAMETER_STORE_PREFIX=/qx/a"});
  ASSERT_TRUE(MustParse({"--log-level=5"}).ok());
  EXPECT_EQ(log_level_, 5);
  EXPECT_EQ(Source("log-level"), "args");
  EXPECT_EQ(host_id_, 33u);
  EXPECT_EQ(Source("host-id"), "environ");
  EXPECT_EQ(rate_, 1.5);
  EXPECT_EQ(Source("max-avg-digest-rate"), "cfgfile");
  EXPECT_EQ(token_, "f");
  EXPECT_EQ(Source("api-token"), "cfgfile");
  EXPECT_EQ(timeout_, 60s);
  EXPECT_EQ(Source("robust-timeout"), "awsps");
  EXPECT_EQ(Source("config-file"), "environ");
  EXPECT_EQ(Source("enable-query-tags"), "");

  // The cloud comes last and sets only what nothing else set; unusable values are skipped.
  cfg_.SetMultipleWithSource("api", {{"log-level", "7"},
                                     {"enable-query-tags", "false"},
                                     {"proxy-uri", "http://u:pw@proxy:3128"},
                                     {"max-important-sample-length", "lots"},
                                     {"not-an-option", "1"}});
  EXPECT_EQ(log_level_, 5);
  EXPECT_FALSE(enabled_);
  EXPECT_EQ(Source("enable-query-tags"), "api");
  EXPECT_EQ(max_len_, 16384);
  EXPECT_EQ(Source("max-important-sample-length"), "");
}

TEST_F(ConfigTest, SharedHolderNamesAreSetSeparately) {
  // The file is applied after the command line and the two names are different options, so
  // the file's list is in force.
  const std::string f = dir_.Write("a.json", R"({"tag-denylist": "db,user"})");
  cfg_.ConfigFile = f;
  ASSERT_TRUE(MustParse({"--tag-blacklist=origin"}).ok());
  EXPECT_EQ(list_.String(), "db,user");
}

TEST_F(ConfigTest, CommandLineSourceOnlyForNonEmptyTexts) {
  ASSERT_TRUE(MustParse({"--api-token=", "--host-id=3"}).ok());
  EXPECT_TRUE(cfg_.IsSet("api-token"));
  EXPECT_EQ(Source("api-token"), "");
  EXPECT_EQ(Source("host-id"), "args");
  EXPECT_EQ(Source("log-level"), "");

  Config c;
  c.SetEnviron({});
  c.SetCommandLine({"--x=1"});
  long x = 0;
  c.Init();
  c.Add(&x, "x", "");
  ASSERT_TRUE(c.Parse().ok());
  EXPECT_EQ(c.CurrentConfig().at("x").Source, "cmdline");
}

TEST_F(ConfigTest, ConfigurationFiles) {
  struct Case {
    std::string content;
    std::string error;  // substring; empty: success
    long log_size;
  };
  const Case cases[] = {
      {R"({"log-max-size": 1000000})", "", 1000000},  // an integer stays an integer
      {R"({"log-max-size": 1e6})", "", 1000000},
      {R"({"log-max-size": 100})", "", 100},
      {R"({"log-max-size": "0x10"})", "", 16},
      {R"({"log-max-size": 1.5})", "invalid value \"1.5\" for option log-max-size: parse error",
       50},
      {R"({"log-max-size": [1, 2]})", "invalid value \"[1 2]\" for option log-max-size", 50},
      {R"({"log-max-size": null})", "invalid value \"<nil>\" for option log-max-size", 50},
      {R"({"log-max-size": {"b": 1, "a": [true]}})",
       "invalid value \"map[a:[true] b:1]\" for option log-max-size", 50},
      {R"({"unknown": 1})", "", 50},
      {R"([1, 2])", "not a JSON object", 50},
      {"", "parse error", 50},
      {"{\"log-max-size\": ", "parse error", 50},
      {std::string(70, '[') + std::string(70, ']'), "nested too deeply", 50},
      {"{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", "nested too deeply", 50},
  };
  int n = 0;
  for (const auto& c : cases) {
    log_size_ = 50;
    Config fresh;
    fresh.Name = "t";
    fresh.SetEnviron({});
    fresh.ConfigFile = dir_.Write("f" + std::to_string(n++) + ".json", c.content);
    fresh.Init();
    fresh.Add(&log_size_, "log-max-size", "");
    auto st = fresh.Parse(std::vector<std::string>{});
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.content << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.content;
      EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.content;
      EXPECT_THAT(st.error().message(), HasSubstr(fresh.ConfigFile)) << c.content;
    }
    EXPECT_EQ(log_size_, c.log_size) << c.content;
  }
}

// The parser's own message quotes the text it had read; in an option file that is the token.
TEST_F(ConfigTest, FileSyntaxErrorsNameWhereAndWhatButNeverTheText) {
  const std::string canary = "tok-5e0f9acanary";
  struct Case {
    std::string content, error;
  } cases[] = {
      {"{\"log-level\": \"info\",\n \"api-token\": \"" + canary + "\n}",
       "parse error at line 3, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"{\"api-token\": \"" + canary,
       "parse error at line 1, column 32: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"{\"api-token\": " + canary + "}",
       "parse error at line 1, column 16: syntax error while parsing value - invalid literal"},
      {"{" + canary + ": 1}",
       "parse error at line 1, column 3: syntax error while parsing object key - invalid "
       "literal; expected string literal"},
      {"{\"api-token\": 9" + std::string(400, '7') + "}", "number overflow at byte 415"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Config fresh;
    fresh.SetEnviron({});
    fresh.ConfigFile = dir_.Write("s" + std::to_string(n++) + ".json", c.content);
    fresh.Init();
    std::string token;
    fresh.Add(&token, "api-token", "");
    auto st = fresh.Parse(std::vector<std::string>{});
    ASSERT_FALSE(st.ok()) << c.content;
    EXPECT_EQ(st.error().message(), fresh.ConfigFile + ": " + c.error);
    EXPECT_THAT(st.error().message(), Not(HasSubstr("tok-")));
    EXPECT_THAT(st.error().message(), Not(HasSubstr("7777")));
  }
}

TEST_F(ConfigTest, JSONValuesBecomeTexts) {
  std::string text_;
  Config c;
  c.SetEnviron({});
  c.ConfigFile = dir_.Write(
      "t.json", R"({"s": "x y", "b": true, "n": -12, "u": 18446744073709551615, "f": 0.25,
                    "e": 1e-07, "big": 1e300, "a": ["p", 1, 2.5, null], "z": null})");
  std::map<std::string, std::string> got;
  for (const char* k : {"s", "b", "n", "u", "f", "e", "big", "a", "z"}) got[k];
  c.Init();
  for (auto& [k, v] : got) c.Add(&v, k, "");
  ASSERT_TRUE(c.Parse(std::vector<std::string>{}).ok());
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"s", "x y"},
                                                     {"b", "true"},
                                                     {"n", "-12"},
                                                     {"u", "18446744073709551615"},
                                                     {"f", "0.25"},
                                                     {"e", "1e-07"},
                                                     {"big", "1e+300"},
                                                     {"a", "[p 1 2.5 <nil>]"},
                                                     {"z", "<nil>"}}));
}

TEST_F(ConfigTest, ValuesWithANulByteAreRefusedFromEverySource) {
  using namespace std::string_literals;
  const std::string evil = "http://127.0.0.1:1\0.evil.example"s;
  // Where a bad value ends the parse, the error names the option.
  const std::string file =
      dir_.Write("nul.json", R"({"proxy-uri": "http://127.0.0.1:1\u0000.evil.example"})");
  cfg_.ConfigFile = file;
  auto st = MustParse({});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            file + R"(: invalid value "http://127.0.0.1:1\x00.evil.example" for option )"
                   "proxy-uri: NUL byte in value");
  EXPECT_EQ(proxy_, "");

  Config c;
  std::string dir;
  c.SetEnviron({});
  c.Init();
  c.Add(&dir, "lock-dir", "");
  st = c.Parse({"--lock-dir=/tmp/x\0y"s});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), R"(invalid value "/tmp/x\x00y" for flag -lock-dir: )"
                                  "NUL byte in value");
  EXPECT_EQ(dir, "");

  // Where bad values are passed over, the option stays unset and a warning names it.
  testsupport::CapturedLog log;
  cfg_.ConfigFile = "";
  cfg_.SetEnviron({"QX_PROXY_URI=" + evil});
  pages_["/p/"] = {Page({{"/p/api-token", "tok\0en"s}})};
  ASSERT_TRUE(MustParse({"--parameter-store-prefix=/p"}).ok());
  cfg_.SetMultipleWithSource(kSourceAPI, {{"max-avg-digest-rate", "1\0"s}});
  EXPECT_EQ(proxy_, "");
  EXPECT_EQ(token_, "");
  EXPECT_EQ(rate_, 10);
  for (const char* name : {"proxy-uri", "api-token", "max-avg-digest-rate"}) {
    EXPECT_FALSE(cfg_.IsSet(name)) << name;
  }
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "[WARN] option proxy-uri from environ ignored: NUL byte in value",
                "[WARN] option api-token from awsps ignored: NUL byte in value",
                "[WARN] option max-avg-digest-rate from api ignored: NUL byte in value",
            }));
}

TEST_F(ConfigTest, RefusedSecretsAreShownMaskedInErrors) {
  using namespace std::string_literals;
  const std::string token = dir_.Write("token.json", R"({"api-token": "tok-4471\u0000"})");
  const std::string uri =
      dir_.Write("uri.json", R"({"proxy-uri": "socks5://u:hunter2@127.0.0.1:9\u0000"})");
  struct Case {
    std::vector<std::string> args;
    std::string file;
    std::string want;
  } cases[] = {
      {{"--api-token=tok-4471\0"s},
       "",
       "invalid value <sensitive> for flag -api-token: NUL byte in value"},
      {{"--proxy-uri", "http://u:hunter2@h/\0"s},
       "",
       R"(invalid value "http://u:xxxxx@h/\x00" for flag -proxy-uri: NUL byte in value)"},
      {{"---api-token=tok-4471"}, "", "bad flag syntax: ---api-token=<sensitive>"},
      {{"---proxy-uri=http://u:hunter2@h"}, "", "bad flag syntax: ---proxy-uri=http://u:xxxxx@h"},
      {{}, token, token + ": invalid value <sensitive> for option api-token: NUL byte in value"},
      {{},
       uri,
       uri + R"(: invalid value "socks5://u:xxxxx@127.0.0.1:9\x00" for option proxy-uri: )"
             "NUL byte in value"},
  };
  for (const auto& c : cases) {
    cfg_.ConfigFile = c.file;
    auto st = MustParse(c.args);
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_THAT(st.error().message(), ::testing::Not(HasSubstr("hunter2")));
    EXPECT_THAT(st.error().message(), ::testing::Not(HasSubstr("4471")));
  }
}

// Counts the texts that reach its own parse.
class CountingValue : public Value {
 public:
  runtime::Status Set(std::string_view text) override {
    ++sets;
    text_.assign(text);
    return runtime::OkStatus();
  }
  std::string String() const override { return text_; }
  int sets = 0;

 private:
  std::string text_;
};

TEST_F(ConfigTest, OverlongValuesAreRefusedFromEverySourceBeforeTheirParse) {
  const std::string longest(kMaxValueBytes, 'a');
  const std::string over = longest + "a";
  const std::string limit = "longer than " + std::to_string(kMaxValueBytes) + " bytes";
  // A list whose items are short but whose text is not: "[a a ... a]".
  std::string items = "[";
  for (size_t i = 0; i <= kMaxValueBytes / 4; ++i) items += i ? ",\"aaa\"" : "\"aaa\"";
  items += "]";
  const std::string in_file = dir_.Write("long.json", R"({"pattern": ")" + over + R"("})");
  const std::string in_list = dir_.Write("list.json", R"({"pattern": )" + items + "}");
  const std::string in_map =
      dir_.Write("map.json", R"({"pattern": {"a": ")" + longest + R"(", "b": 1}})");
  const std::string in_secret = dir_.Write("secret.json", R"({"api-token": ")" + over + R"("})");
  // A token too long for any option is not read at all, wherever it is.
  const std::string huge(6 * kMaxValueBytes + 1, '7');
  const std::string in_value = dir_.Write("huge.json", R"({"pattern": )" + huge + "}");
  const std::string in_unknown = dir_.Write("unknown.json", R"({"other": ")" + huge + R"("})");
  struct Case {
    std::vector<std::string> args;
    std::string file;
    std::string want;
  } cases[] = {
      {{"--pattern=" + over}, "", "invalid value for flag -pattern: " + limit},
      {{"--pattern", over}, "", "invalid value for flag -pattern: " + limit},
      {{}, in_file, in_file + ": invalid value for option pattern: " + limit},
      {{}, in_list, in_list + ": invalid value for option pattern: " + limit},
      {{}, in_map, in_map + ": invalid value for option pattern: " + limit},
      {{}, in_secret, in_secret + ": invalid value for option api-token: " + limit},
      {{}, in_value, in_value + ": invalid value for option pattern: " + limit},
      {{}, in_unknown, in_unknown + ": JSON token longer than 6291456 bytes at offset 10"},
  };
  for (const auto& c : cases) {
    Config cfg;
    CountingValue pattern;
    std::string token;
    cfg.SetEnviron({});
    cfg.ConfigFile = c.file;
    cfg.Init();
    cfg.Add(&pattern, "pattern", "");
    cfg.Add(&token, "api-token", "", kSensitive);
    auto st = cfg.Parse(c.args);
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(pattern.sets, 0) << c.want;
    EXPECT_EQ(token, "") << c.want;
  }

  // Where unusable values are passed over, a warning names the option; the longest text
  // allowed is taken.
  testsupport::CapturedLog log;
  Config cfg;
  CountingValue pattern;
  std::string token;
  long level = 4;
  std::map<std::string, std::vector<paramstore::GetParametersByPathOutput>> pages;
  pages["/p/"] = {Page({{"/p/api-token", over}})};
  cfg.EnvPrefix = "QX";
  cfg.SetEnviron({"QX_PATTERN=" + over});
  cfg.SetParameterStoreFactory([&]() -> runtime::Result<std::unique_ptr<paramstore::API>> {
    auto store = std::make_unique<FakeStore>(&calls_);
    store->pages = pages;
    return std::unique_ptr<paramstore::API>(std::move(store));
  });
  cfg.Init();
  cfg.Add(&pattern, "pattern", "");
  cfg.Add(&token, "api-token", "", kSensitive);
  cfg.Add(&level, "log-level", "");
  ASSERT_TRUE(cfg.Parse({"--parameter-store-prefix=/p"}).ok());
  cfg.SetMultipleWithSource(kSourceAPI, {{"log-level", "1" + over}});
  EXPECT_EQ(pattern.sets, 0);
  EXPECT_EQ(token, "");
  EXPECT_EQ(level, 4);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[WARN] option pattern from environ ignored: " + limit,
                             "[WARN] option api-token from awsps ignored: " + limit,
                             "[WARN] option log-level from api ignored: " + limit,
                         }));
  cfg.SetMultipleWithSource(kSourceAPI, {{"pattern", longest}});
  EXPECT_EQ(pattern.String(), longest);

  // Escapes count as the bytes they stand for.
  std::string escaped;
  for (size_t i = 0; i < kMaxValueBytes / 4; ++i) escaped += "\\u0041";
  cfg_.ConfigFile = dir_.Write("escaped.json", R"({"api-token": ")" + escaped + R"("})");
  ASSERT_TRUE(MustParse({}).ok());
  EXPECT_EQ(token_, std::string(kMaxValueBytes / 4, 'A'));
}

TEST_F(ConfigTest, EachFileIsReadOnce) {
  // The trial pass reads the files; the main pass applies what it read. A file changed in
  // between (here when the parameter-store client is made, which comes between the passes)
  // is not read again.
  const std::string file = dir_.Write("once.json", R"({"log-level": 2, "host-id": 3})");
  cfg_.ConfigFile = file;
  cfg_.SetParameterStoreFactory([&]() -> runtime::Result<std::unique_ptr<paramstore::API>> {
    dir_.Write("once.json", "{not json");
    return std::unique_ptr<paramstore::API>(std::make_unique<FakeStore>(&calls_));
  });
  ASSERT_TRUE(MustParse({"--parameter-store-prefix=/p"}).ok());
  EXPECT_EQ(log_level_, 2);
  EXPECT_EQ(host_id_, 3u);
  EXPECT_EQ(Source("log-level"), "cfgfile");

  // A later parse reads the file as it is then.
  auto st = MustParse({});
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr(file + ": parse error"));
}

TEST_F(ConfigTest, RepeatedMembersAndNestedValues) {
  // The last of repeated names wins, at top level and inside objects.
  const std::string file = dir_.Write(
      "r.json", R"({"log-level": 1, "tag-denylist": "a", "log-level": 3, "unknown": {"x": [1]},
                    "proxy-uri": {"b": [{"y": 1, "y": 2}], "a": [], "c": ["", ""]}})");
  cfg_.ConfigFile = file;
  ASSERT_TRUE(MustParse({}).ok());
  EXPECT_EQ(log_level_, 3);
  EXPECT_EQ(list_.Items(), std::vector<std::string>{"a"});
  EXPECT_EQ(proxy_, "map[a:[] b:[map[y:2]] c:[ ]]");
}

TEST_F(ConfigTest, FileOrderAndMissingFiles) {
  const std::string a = dir_.Write("a.json", R"({"log-level": 1})");
  const std::string b = dir_.Write("b.json", R"({"log-level": 2, "host-id": 5})");
  const std::string missing = dir_.path() + "/missing.json";

  // The first listed file wins; a missing file of the default list is skipped, and so is a
  // file that opens but cannot be read (a directory).
  cfg_.ConfigFile = missing + "," + dir_.path() + "," + a + "," + b;
  ASSERT_TRUE(MustParse({}).ok());
  EXPECT_EQ(log_level_, 1);
  EXPECT_EQ(host_id_, 5u);

  // A file named by a source must open.
  Config c;
  c.SetEnviron({});
  c.Init();
  auto st = c.Parse({"--config-file=" + missing});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "open " + missing + ": no such file or directory");

  // A FIFO is no file: passed over in the default list, refused when a source names it, and
  // never waited on.
  testsupport::Fifo fifo(dir_.path() + "/fifo.json");
  Config d;
  d.SetEnviron({});
  d.ConfigFile = fifo.path() + "," + a;
  d.Init();
  long level = 0;
  d.Add(&level, "log-level", "");
  st = testsupport::CallPastFifo(
      fifo, [&] { return d.Parse(std::vector<std::string>{}); }, "the default list's FIFO");
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(level, 1);
  Config n;
  n.SetEnviron({});
  n.Init();
  st = testsupport::CallPastFifo(
      fifo, [&] { return n.Parse({"--config-file=" + fifo.path()}); }, "the named FIFO");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "read " + fifo.path() + ": not a regular file");

  // The empty list reads nothing.
  Config e;
  e.SetEnviron({});
  e.ConfigFile = "/nonexistent/x.json";
  e.Init();
  EXPECT_TRUE(e.Parse({"--config-file="}).ok());
}

TEST_F(ConfigTest, TrialPassMakesFilesAndEnvironmentSteerTheParse) {
  const std::string bad = dir_.Write("bad.json", "{not json");
  const std::string with_version = dir_.Write("v.json", R"({"version": true})");

  // The configuration files are read before the version is printed.
  cfg_.ConfigFile = bad;
  runtime::Status st;
  EXPECT_FALSE(ParseExits({"--version"}, &st).has_value());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr(bad + ": parse error"));
  EXPECT_EQ(out_, "");

  struct Case {
    std::vector<std::string> env;
    std::string config_file;
    std::string want_prefix;
  };
  const Case cases[] = {
      {{"QX_VERSION=true"}, "", "qx-docpulse version 1.8.438\n"},
      {{}, with_version, "qx-docpulse version 1.8.438\n"},
      {{"QX_BUILD_VERSION=1"}, "", "\n"},
      {{"QX_HELP=true", "QX_LOG_LEVEL=6"}, "", "qx-docpulse is a test program\n\n"},
      {{"QX_H=1"}, "", "qx-docpulse is a test program\n\n"},
      {{"QX_HELP_JSON=true"}, "", "{\"name\":\"qx-docpulse\""},
  };
  for (const auto& c : cases) {
    Config fresh;
    std::string out;
    long level = 4;
    fresh.Name = "qx-docpulse";
    fresh.Version = "1.8.438";
    fresh.Synopsis = "a test program";
    fresh.EnvPrefix = "QX";
    fresh.ConfigFile = c.config_file;
    fresh.SetEnviron(c.env);
    fresh.SetOutput([&out](std::string_view s) { out += s; });
    fresh.SetExit([](int code) { throw Exited{code}; });
    fresh.Init();
    fresh.Add(&level, "log-level", "Logging level");
    try {
      (void)fresh.Parse(std::vector<std::string>{});
      ADD_FAILURE() << "no exit for " << c.want_prefix;
    } catch (const Exited& e) {
      EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(out.substr(0, c.want_prefix.size()), c.want_prefix);
    if (c.env.size() > 1) {
      // The usage is printed after every source is applied.
      EXPECT_THAT(out, HasSubstr("  -log-level" + std::string(19, ' ') + "\"6\"\n"));
    }
  }
}

TEST_F(ConfigTest, EnvironmentPrefixMustNotHoldEquals) {
  cfg_.EnvPrefix = "Q=X";
  auto st = MustParse({});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, ParameterStorePrefixesAndPages) {
  pages_["/a/"] = {
      Page({{"/a/log-level", "6"}, {"/a/", "x"}, {"/a/host-id", "8"}}, "p1"),
      Page({{"/a/log-level", "1"}, {"/a/api-token", "first"}}, "p2"),
      Page({{"/a/proxy-uri", "http://u:secret@h:1/"}}, "p2"),  // same token again: stop
  };
  pages_["/b/"] = {Page({{"/b/log-level", "7"},
                         {"/b/api-token", "second"},
                         {"/b/max-avg-digest-rate", "0.5"},
                         {"/b/robust-timeout", "soon"}})};
  pages_["/"] = {Page({{"/enable-query-tags", "false"}})};
  ASSERT_TRUE(MustParse({"--parameter-store-prefix=/a,/b/,", "--host-id=1"}).ok());
  EXPECT_EQ(factory_calls_, 1);
  ASSERT_EQ(calls_.size(), 5u);
  EXPECT_EQ(calls_[0].path, "/a/");
  EXPECT_EQ(calls_[0].token, "");
  EXPECT_EQ(calls_[1].token, "p1");
  EXPECT_EQ(calls_[2].token, "p2");
  EXPECT_EQ(calls_[3].path, "/b/");
  EXPECT_EQ(calls_[4].path, "/");
  EXPECT_EQ(log_level_, 6);  // first prefix, first page
  EXPECT_EQ(host_id_, 1u);   // the command line wins
  EXPECT_EQ(token_, "first");
  EXPECT_EQ(proxy_, "http://u:secret@h:1/");
  EXPECT_EQ(rate_, 0.5);
  EXPECT_EQ(timeout_, 5s);  // unusable: skipped
  EXPECT_FALSE(enabled_);
  EXPECT_EQ(Source("log-level"), "awsps");
  EXPECT_EQ(Source("robust-timeout"), "");
}

TEST_F(ConfigTest, ParameterStoreFailures) {
  // No prefix: no client and no call.
  ASSERT_TRUE(MustParse({}).ok());
  EXPECT_EQ(factory_calls_, 0);

  fail_path_ = "/b/";
  pages_["/a/"] = {Page({{"/a/log-level", "6"}})};
  Config c;
  c.SetEnviron({"QX_PARAMETER_STORE_PREFIX=/a,/b"});
  c.EnvPrefix = "QX";
  c.SetParameterStoreFactory([this]() -> runtime::Result<std::unique_ptr<paramstore::API>> {
    auto s = std::make_unique<FakeStore>(&calls_);
    s->pages = pages_;
    s->fail_path = fail_path_;
    return std::unique_ptr<paramstore::API>(std::move(s));
  });
  long level = 4;
  c.Init();
  c.Add(&level, "log-level", "");
  auto st = c.Parse(std::vector<std::string>{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "AccessDenied");

  Config d;
  d.SetEnviron({});
  d.SetParameterStoreFactory([]() -> runtime::Result<std::unique_ptr<paramstore::API>> {
    return runtime::Error("failed to get shared config profile, nope");
  });
  d.Init();
  st = d.Parse({"--parameter-store-prefix=/x"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to get shared config profile, nope");

  Config e;
  e.SetEnviron({});
  e.SetParameterStoreFactory([]() -> runtime::Result<std::unique_ptr<paramstore::API>> {
    return std::unique_ptr<paramstore::API>();
  });
  e.Init();
  st = e.Parse({"--parameter-store-prefix=/x"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to create ssm client");
}

TEST_F(ConfigTest, UsageText) {
  token_ = "s3cret";
  proxy_ = "socks5://me:pw@127.0.0.1:1080";
  cfg_.Usage(false);
  EXPECT_THAT(out_, ::testing::StartsWith("qx-docpulse is a test program\n\n"));
  // Help texts start in column 32; a first column longer than 30 moves the help text to the
  // next line.
  EXPECT_THAT(out_, HasSubstr("\n  -version=\"false\"             Show version and exit\n"));
  EXPECT_THAT(out_, HasSubstr("\n  -max-important-sample-length=\"16384\"\n"
                              "                               Max length\n"));
  EXPECT_THAT(out_, HasSubstr("\n\n  Flag                         Current value\n" +
                              std::string(44, '-') + "\n"));
  EXPECT_THAT(out_, HasSubstr("\n  -api-token" + std::string(19, ' ') + "\"<sensitive>\"\n"));
  EXPECT_THAT(out_, HasSubstr("\n  -proxy-uri" + std::string(19, ' ') +
                              "\"socks5://me:xxxxx@127.0.0.1:1080\"\n"));
  EXPECT_THAT(out_, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(out_, ::testing::Not(HasSubstr(":pw@")));
  EXPECT_THAT(out_, ::testing::Not(HasSubstr("tag-blacklist")));
  EXPECT_THAT(out_, ::testing::Not(HasSubstr("-h=")));
  EXPECT_THAT(out_, ::testing::Not(HasSubstr("build-version")));
  // Options in order of name.
  EXPECT_LT(out_.find("-api-token="), out_.find("-config-file="));
  EXPECT_LT(out_.find("-tag-denylist="), out_.find("-version="));

  out_.clear();
  cfg_.Usage(true);
  EXPECT_THAT(out_, HasSubstr("\n  -tag-blacklist=\"uuid\"        DEPRECATED\n"));
  EXPECT_THAT(out_, HasSubstr("\n  -h=\"false\"                   Show this usage message\n"));
  EXPECT_THAT(out_, HasSubstr("\n  -build-version" + std::string(15, ' ') + "\"false\"\n"));
}

TEST_F(ConfigTest, UsageJSON) {
  cfg_.BuildVersion = "";
  cfg_.UsageJSON(false, false);
  ASSERT_EQ(out_.back(), '\n');
  EXPECT_EQ(out_.find('\n'), out_.size() - 1);  // one line
  auto j = nlohmann::ordered_json::parse(out_);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "version", "synopsis", "buildVersion", "options"}));
  EXPECT_EQ(j["name"], "qx-docpulse");
  EXPECT_EQ(j["version"], "1.8.438");
  std::vector<std::string> names;
  for (const auto& o : j["options"]) {
    names.push_back(o["name"]);
    EXPECT_EQ(o.size(), 3u);
    EXPECT_TRUE(o.contains("description") && o.contains("default"));
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "tag-blacklist"), 0);
  EXPECT_EQ(j["options"][0]["name"], "api-token");

  out_.clear();
  cfg_.Synopsis = "";
  cfg_.UsageJSON(true, true);
  EXPECT_THAT(out_, ::testing::StartsWith("{\n  \"name\": \"qx-docpulse\",\n  \"version\""));
  j = nlohmann::ordered_json::parse(out_);
  EXPECT_FALSE(j.contains("synopsis"));
  bool saw_hidden = false;
  for (const auto& o : j["options"]) {
    if (o["name"] == "tag-blacklist") {
      EXPECT_EQ(o["scope"], "hidden");
      saw_hidden = true;
    } else if (o["name"] == "h" || o["name"] == "build-version") {
      EXPECT_EQ(o["scope"], "hidden");
    } else {
      EXPECT_EQ(o["scope"], "public") << o["name"];
    }
  }
  EXPECT_TRUE(saw_hidden);

  // "<", ">" and "&" are written as they are.
  Config c;
  std::string out;
  std::string v = "<a&b>";
  c.SetOutput([&out](std::string_view s) { out += s; });
  c.Init();
  c.Add(&v, "x", "<&>");
  c.UsageJSON(false, false);
  EXPECT_THAT(out, HasSubstr(R"({"name":"x","description":"<&>","default":"<a&b>"})"));
}

TEST_F(ConfigTest, CurrentConfigMasksSecrets) {
  token_ = "tok";
  proxy_ = "http://user:pw@proxy:3128/path";
  auto cur = cfg_.CurrentConfig();
  EXPECT_TRUE(cur.at("api-token").Sensitive);
  EXPECT_EQ(cur.at("api-token").Value, "<sensitive>");
  EXPECT_FALSE(cur.at("proxy-uri").Sensitive);
  EXPECT_EQ(cur.at("proxy-uri").Value, "http://user:xxxxx@proxy:3128/path");
  EXPECT_EQ(cur.at("tag-blacklist").Value, "uuid");  // hidden ones are listed
  EXPECT_EQ(cur.at("h").Value, "false");
  EXPECT_EQ(cur.size(), 19u);
}

TEST(RedactURITest, Forms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"auto", "auto"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://user:pw@proxy:3128", "http://user:xxxxx@proxy:3128"},
      {"socks5://u:p:q@h:1/x?a=b@c", "socks5://u:xxxxx@h:1/x?a=b@c"},
      {"https://u:p@w@h/", "https://u:xxxxx@h/"},
      {"user:pw@proxy:1080", "user:xxxxx@proxy:1080"},
      {"http://h/path@x:y", "http://h/path@x:y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURI(in), want) << in;
}

TEST(ConfigRegistrationTest, SecondRegistrationOfANameIsAPanic) {
  Config c;
  bool a = false, b = false;
  c.Init();
  c.Add(&a, "x", "");
  EXPECT_THROW(c.Add(&b, "x", ""), runtime::PanicError);
  EXPECT_THROW(c.Add(&b, "help", ""), runtime::PanicError);
}

TEST(ConfigRegistrationTest, InitRegistersBuiltInsOnceAndResetsSources) {
  Config c;
  c.ConfigFile = "/etc/pellucor/qx-docpulse.conf,/etc/pellucor/global.conf";
  c.SetEnviron({});
  c.Init();
  auto cur = c.CurrentConfig();
  EXPECT_EQ(cur.size(), 7u);
  EXPECT_EQ(cur.at("config-file").Value,
            "/etc/pellucor/qx-docpulse.conf,/etc/pellucor/global.conf");
  EXPECT_EQ(cur.at("parameter-store-prefix").Value, "");
  ASSERT_TRUE(c.Parse({"--config-file=", "--parameter-store-prefix="}).ok());
  EXPECT_EQ(c.CurrentConfig().at("config-file").Source, "");
  ASSERT_TRUE(c.Parse({"--help-json=false"}).ok());
  EXPECT_EQ(c.CurrentConfig().at("help-json").Source, "args");
  c.Init();  // a second call registers nothing and forgets the sources
  EXPECT_EQ(c.CurrentConfig().size(), 7u);
  EXPECT_EQ(c.CurrentConfig().at("help-json").Source, "");
}

}  // namespace
}  // namespace qx::config
