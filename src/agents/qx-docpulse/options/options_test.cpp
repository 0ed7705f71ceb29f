/*
 * Checks how parsed option values become the final settings, and how the options are named,
 * defaulted and parsed. The code under test works on process-wide option records and digest
 * levels, so the fixture puts them back around each test, and the table test resets the records
 * again before each row. The table test writes the fields directly and calls DeriveSettings(). The
 * registration test goes through a local registry, whose parse writes into the same records that
 * Opts() reads.
 */
#include "agents/qx-docpulse/options/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/metricagent/options/options.h"
#include "agents/proto/mongo/digestlevel/digestlevel.h"

namespace qx::docpulse {
namespace {

using ::testing::HasSubstr;

class DeriveSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // The digest levels live outside both option records, so Reset() does not reach them. They are
  // put back here to the levels that match the options' defaults.
  void TearDown() override {
    Reset();
    digestlevel::SetLevels(digestlevel::kSortAggressive, digestlevel::kStripAggressive);
  }
  // Assigns over the records in place, so a field keeps its address, which matters to a registry
  // that was given pointers to the fields.
  static void Reset() {
    MutableOpts() = Options{};
    metricagent::MutableOpts() = metricagent::Options{};
  }
};

TEST_F(DeriveSettingsTest, Table) {
  struct Case {
    // Options as parsed.
    std::string offhost;
    bool offhost_top;
    std::string sort;
    std::string explains;
    bool disable_sampling;
    bool dyn_sample_text;
    std::string comment_pattern;
    // Derived.
    std::string want_offhost;
    std::string want_sort;
    // 400 is the record's default; 40 is expected in each row whose derived mode is "top", whether
    // that was chosen by name or through the deprecated switch.
    int want_queue;
    std::string want_explains;
    // The expected disable_sampling_text of the shared options, which any non-empty comment
    // pattern turns on.
    bool want_no_text;
    std::string want_line;
  };
  const Case cases[] = {
      {"false", false, "aggressive", "auto", false, false, "", "false", "aggressive", 400, "auto",
       false, "Query capture mode: sniffer"},
      {"slow-log", false, "none", "true", false, false, "", "slow-log", "everything", 400, "false",
       false, "Query capture mode: slow-log"},
      // The deprecated switch selects the usage counters, with short sample queues.
      {"false", true, "polite", "auto", false, false, "", "top", "polite", 40, "false", false,
       "Query capture mode: top"},
      {"profiler", true, "aggressive", "true", false, false, "", "profiler", "aggressive", 400,
       "false", false, "Query capture mode: profiler"},
      {"top", false, "aggressive", "auto", false, false, "", "top", "aggressive", 40, "false",
       false, "Query capture mode: top"},
      // Sampling off: nothing to explain, unless dynamic sample text could turn it on.
      {"false", false, "aggressive", "true", true, false, "", "false", "aggressive", 400, "false",
       false, "Query capture mode: sniffer"},
      {"false", false, "aggressive", "true", true, true, "", "false", "aggressive", 400, "true",
       false, "Query capture mode: sniffer"},
      {"false", false, "aggressive", "auto", false, false, "*", "false", "aggressive", 400, "auto",
       true, "Query capture mode: sniffer"},
      {"false", false, "aggressive", "auto", false, false, "app=(?P<app>\\w+)", "false",
       "aggressive", 400, "auto", true, "Query capture mode: sniffer"},
  };
  for (const auto& c : cases) {
    // DeriveSettings() lowers the queue size and turns sample text off but never sets them back.
    // Without this reset, a row after a "top" row would still see 40 slots.
    Reset();
    Options& o = MutableOpts();
    metricagent::Options& m = metricagent::MutableOpts();
    ASSERT_TRUE(o.enable_offhost.Set(c.offhost).ok());
    o.enable_offhost_top = c.offhost_top;
    ASSERT_TRUE(o.digest_sort.Set(c.sort).ok());
    // Differs from the default "aggressive", so the check of the levels below shows that the strip
    // level was really handed on.
    ASSERT_TRUE(o.digest_strip.Set("polite").ok());
    ASSERT_TRUE(o.enable_explains.Set(c.explains).ok());
    m.disable_sampling = c.disable_sampling;
    m.dyn_sample_text = c.dyn_sample_text;
    m.query_comment_pattern = c.comment_pattern;

    ::testing::internal::CaptureStderr();
    DeriveSettings();
    const std::string log = ::testing::internal::GetCapturedStderr();

    const std::string what = c.offhost + "/" + c.explains + "/" + c.comment_pattern;
    EXPECT_EQ(Opts().enable_offhost.String(), c.want_offhost) << what;
    EXPECT_EQ(Opts().digest_sort.String(), c.want_sort) << what;
    EXPECT_EQ(Opts().sample_queue_size, c.want_queue) << what;
    EXPECT_EQ(Opts().enable_explains.String(), c.want_explains) << what;
    EXPECT_EQ(metricagent::Opts().disable_sampling_text, c.want_no_text) << what;
    EXPECT_THAT(log, HasSubstr("] pid[")) << what;
    // The leading space and the newline pin the whole message: nothing may follow the mode name on
    // its line.
    EXPECT_THAT(log, HasSubstr(" " + c.want_line + "\n")) << what;
    EXPECT_EQ(digestlevel::GetLevels(),
              (digestlevel::Levels{static_cast<uint8_t>(Opts().digest_sort.Int()),
                                   digestlevel::kStripPolite}))
        << what;
  }
}

TEST_F(DeriveSettingsTest, RegistrationOfTheProgramOptions) {
  config::Config r;
  ApplyIdentity(r);
  EXPECT_EQ(r.ConfigFile, "/etc/pellucor/qx-docpulse.conf,/etc/pellucor/global.conf");
  r.SetEnviron({});
  r.Init();
  RegisterOptions(r);
  auto cur = r.CurrentConfig();
  // Seven entries of the registry's own, "config-file" among them, and the program's 24; hidden
  // options are counted too.
  EXPECT_EQ(cur.size(), 7u + 24u);
  EXPECT_EQ(cur.at("config-file").Value, r.ConfigFile);
  EXPECT_EQ(cur.at("get-databases-int").Value, "47s");
  EXPECT_EQ(cur.at("long-running-event-threshold").Value, "0s");
  EXPECT_EQ(cur.at("digest-sort").Value, "aggressive");
  EXPECT_EQ(cur.at("srv-fallback-dns").Value, "8.8.8.8:53");
  ASSERT_TRUE(
      r.Parse({"--digest-sort=everything", "--profiler-allow-dbs=a,b", "--enable-tablesize=false"})
          .ok());
  EXPECT_EQ(Opts().digest_sort.Int(), 3);
  EXPECT_EQ(Opts().profiler_allow_dbs.Items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Opts().enable_tablesize.Is("false"));
  // An empty value given explicitly replaces the default server, which is how the fallback is
  // turned off.
  ASSERT_TRUE(r.Parse({"--srv-fallback-dns="}).ok());
  EXPECT_EQ(Opts().srv_fallback_dns, "");
  // "everything" is a level of digest-sort alone, so the same word that was accepted above is
  // refused here.
  auto st = r.Parse({"--digest-strip=everything"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "invalid value \"everything\" for flag -digest-strip: value not allowed");
}

}  // namespace
}  // namespace qx::docpulse
