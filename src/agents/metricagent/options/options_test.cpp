#include "agents/metricagent/options/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qx::metricagent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MutableOpts() = Options{};
    cfg_.Name = "qx-docpulse";
    cfg_.SetEnviron({});
    cfg_.SetOutput([this](std::string_view s) { out_ += s; });
    cfg_.Init();
    RegisterOptions(cfg_);
  }
  void TearDown() override { MutableOpts() = Options{}; }

  config::Config cfg_;
  std::string out_;
};

TEST_F(OptionsTest, DefaultsInTheirTextForms) {
  auto cur = cfg_.CurrentConfig();
  EXPECT_EQ(cur.size(), 7u + 44u);
  const std::pair<const char*, const char*> defaults[] = {
      {"aggr-uri", "{RUNDIR}/qx-aggregator/ipc.gob,127.0.0.1:8034"},
      {"api-uri", "https://api.pellucor.invalid"},
      {"fault-duration", "15s"},
      {"fault-interlude", "2m0s"},
      {"robust-timeout", "5s"},
      {"event-resend-period", "1h0m0s"},
      {"robust-rate", "1"},
      {"fetch-config", "true"},
      {"log-dir", "/var/log/pellucor/"},
      {"log-max-size", "50"},
      {"max-digest-length", "2048"},
      {"tags-sync-mode", "merge"},
      {"host-tags", ""},
  };
  for (const auto& [name, want] : defaults) EXPECT_EQ(cur.at(name).Value, want) << name;
  EXPECT_TRUE(cur.at("api-token").Sensitive);
}

TEST_F(OptionsTest, HiddenAndSensitive) {
  MutableOpts().api_token = "secret-token";
  cfg_.Usage(false);
  for (const char* hidden : {"robust-rate", "robust-timeout", "fetch-config", "profiling",
                             "pid-dir", "override-os-certs", "skip-certs", "sample-batch-size",
                             "strip-columns-regexp", "security-gateway"}) {
    EXPECT_THAT(out_, Not(HasSubstr("-" + std::string(hidden) + "="))) << hidden;
  }
  EXPECT_THAT(out_, HasSubstr("-query-obfuscation=\"0\""));
  EXPECT_THAT(out_, HasSubstr("Obfuscate SQL: 0=raw, 1=digest, 2=checksum\n"));
  EXPECT_THAT(out_, HasSubstr("\"<sensitive>\""));
  EXPECT_THAT(out_, Not(HasSubstr("secret-token")));
  out_.clear();
  cfg_.Usage(true);
  EXPECT_THAT(out_, HasSubstr("-strip-columns-regexp-update=\"\""));
  EXPECT_THAT(out_, Not(HasSubstr("secret-token")));
}

TEST_F(OptionsTest, ListAndDurationFromTheCommandLine) {
  ASSERT_TRUE(cfg_.Parse({"--aggr-uri={RUNDIR}/x.gob", "--fault-interlude=90s",
                          "--proxy-uri=socks5://u:p@127.0.0.1:1"})
                  .ok());
  EXPECT_EQ(Opts().aggr_uri.Items(), std::vector<std::string>{"{RUNDIR}/x.gob"});
  EXPECT_EQ(Opts().fault_interlude, std::chrono::seconds(90));
  EXPECT_EQ(Opts().proxy_uri, "socks5://u:p@127.0.0.1:1");
  EXPECT_EQ(cfg_.CurrentConfig().at("proxy-uri").Value, "socks5://u:xxxxx@127.0.0.1:1");
}

TEST_F(OptionsTest, LogSizeAndBackupsMustFitTheLogFileSettings) {
  struct Case {
    const char* arg;
    bool ok;
  } cases[] = {
      {"--log-max-size=9223372036854", true},   // the largest whole number of MB in bytes
      {"--log-max-size=-9223372036854", true},  // rotation off
      {"--log-max-size=9223372036855", false},  // its bytes overflow
      {"--log-max-size=9223372036854775807", false}, {"--log-max-size=-9223372036855", false},
      {"--log-max-backups=2147483647", true},        {"--log-max-backups=-2147483648", true},
      {"--log-max-backups=4294967297", false},  // would have been 1 backup
      {"--log-max-backups=-2147483649", false},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.SetEnviron({});
    cfg.Init();
    MutableOpts() = Options{};
    RegisterOptions(cfg);
    auto st = cfg.Parse({c.arg});
    EXPECT_EQ(st.ok(), c.ok) << c.arg;
    const std::string arg = c.arg;
    const std::string name = arg.substr(2, arg.find('=') - 2);
    const std::string value = arg.substr(arg.find('=') + 1);
    if (!c.ok) {
      EXPECT_EQ(st.error().message(),
                "invalid value \"" + value + "\" for flag -" + name + ": value out of range");
      EXPECT_EQ(cfg.CurrentConfig().at(name).Value, name == "log-max-size" ? "50" : "5");
    } else {
      EXPECT_EQ(cfg.CurrentConfig().at(name).Value, value);
    }
  }
}

}  // namespace
}  // namespace qx::metricagent
