/*
 * Parses made-up environments, files and command lines through a real option registry and checks
 * what lands in the process-wide settings. Each case builds a registry with Registry(), parses,
 * and reads the outcome through Opts(), DisableTagging() and digest::TagDelimiters(). Those three
 * outlive a case, so the fixture puts them back to their defaults before and after each one.
 */
#include "agents/dbagent/options/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/digest/limits.h"
#include "support/temp_dir.h"

namespace qx::dbagent {
namespace {

using ::testing::HasSubstr;

class DBAgentOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    // Assigning in place keeps the object's address, which registries hold through the field
    // pointers that RegisterOptions gave them.
    MutableOpts() = Options{};
    SetDisableTagging(false);
    (void)digest::SetTagDelimiters("= ");
  }
  std::string Write(const std::string& content) {
    // The counter gives a second file in the same case its own name: f0.json, then f1.json.
    return dir_.Write("f" + std::to_string(files_written_++) + ".json", content);
  }
  // A registry with these options only, over the given environment and files.
  std::unique_ptr<config::Config> Registry(std::vector<std::string> env, std::string files) {
    auto r = std::make_unique<config::Config>();
    r->Name = "qx-docpulse";
    r->EnvPrefix = "QX";
    r->ConfigFile = std::move(files);
    // With the prefix QX, the option sample-rate-limit is read from QX_SAMPLE_RATE_LIMIT.
    r->SetEnviron(std::move(env));
    r->SetOutput([this](std::string_view s) { out_ += s; });
    r->Init();
    RegisterOptions(*r);
    return r;
  }

  testsupport::TempDir dir_{"dbagent"};
  int files_written_ = 0;
  std::string out_;
};

TEST_F(DBAgentOptionsTest, RegistrationAndHelpTexts) {
  auto r = Registry({}, "");
  auto cur = r->CurrentConfig();
  // The registry brings 7 options of its own; RegisterOptions adds the other 28.
  EXPECT_EQ(cur.size(), 7u + 28u);
  EXPECT_EQ(cur.at("tag-delimiters").Value, "= ");
  EXPECT_EQ(cur.at("tag-denylist").Value, "uuid");
  EXPECT_EQ(cur.at("tag-blacklist").Value, "uuid");
  EXPECT_EQ(cur.at("max-avg-digest-rate").Value, "10");
  EXPECT_EQ(cur.at("sample-interval").Value, "360");
  EXPECT_EQ(cur.at("host-id").Value, "0");
  r->Usage(false);
  EXPECT_THAT(out_, HasSubstr("Logging level (DISABLED, FATAL, ... DEBUG)\n"));
  for (const char* hidden : {"license", "help-secret", "disable-tagging", "dry-run",
                             "tag-blacklist", "digest-stopwords", "max-cardinality-slots"}) {
    // The dash and the equals sign pin the match to an option's own entry, so the bare word in
    // another help text does not count.
    EXPECT_THAT(out_, ::testing::Not(HasSubstr("-" + std::string(hidden) + "="))) << hidden;
  }
}

TEST_F(DBAgentOptionsTest, SourcesOfTheQueryOptions) {
  // Integers from one million up in a file are integers; the file's deny list is in force over
  // the deprecated name given on the command line.
  const std::string f =
      Write(R"({"host-id": 1234567, "max-tag-slots": 1000000, "tag-denylist": "db,origin",
               "disable-tagging": true, "tag-delimiters": ";"})");
  auto r = Registry({"QX_SAMPLE_RATE_LIMIT=60", "QX_TAG_ALLOWLIST=a,b"}, f);
  ASSERT_TRUE(r->Parse({"--tag-blacklist=user", "--max-sample-length=100"}).ok());
  EXPECT_EQ(Opts().host_id, 1234567u);
  EXPECT_EQ(Opts().max_tag_slots, 1000000);
  EXPECT_EQ(Opts().tag_denylist.Items(), (std::vector<std::string>{"db", "origin"}));
  EXPECT_EQ(Opts().tag_allowlist.Items(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Opts().sample_rate_limit, 60);
  // The parse stores 100 as given; it applies no lower bound.
  EXPECT_EQ(Opts().max_sample_length, 100);
  EXPECT_TRUE(DisableTagging());
  // A single delimiter is completed with a space, so ";" reads back as "; ".
  EXPECT_EQ(digest::TagDelimiters(), "; ");
}

TEST_F(DBAgentOptionsTest, TagDelimiters) {
  auto r = Registry({}, "");
  auto st = r->Parse({"--tag-delimiters=abc"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "invalid value \"abc\" for flag -tag-delimiters: too many delimiters provided");
  // The rejected value left the delimiters as they were.
  EXPECT_EQ(digest::TagDelimiters(), "= ");

  Reset();
  const std::string f = Write(R"({"tag-delimiters": ":|x"})");
  r = Registry({}, f);
  st = r->Parse(std::vector<std::string>{});
  // ":|x" has three characters as well, and in a file that fails the whole parse.
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("too many delimiters provided"));

  // In the environment an unusable value is passed over.
  Reset();
  r = Registry({"QX_TAG_DELIMITERS=abc"}, "");
  ASSERT_TRUE(r->Parse(std::vector<std::string>{}).ok());
  EXPECT_EQ(digest::TagDelimiters(), "= ");
  // The skipped value also leaves the option marked as not set.
  EXPECT_FALSE(r->IsSet("tag-delimiters"));
}

TEST_F(DBAgentOptionsTest, LicenseNotice) {
  EXPECT_EQ(LicenseNotice("qx-docpulse"),
            "qx-docpulse is licensed under the Apache License, Version 2.0.\n"
            "The licence text is at https://www.apache.org/licenses/LICENSE-2.0");
}

}  // namespace
}  // namespace qx::dbagent
