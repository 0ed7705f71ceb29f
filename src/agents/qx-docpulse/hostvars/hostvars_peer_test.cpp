// The five readers against the MongoDB test server: real replies, scripted odd replies, and
// the remembered refusal of the profile command.
#include <gtest/gtest.h>

#include "agents/qx-docpulse/hostvars/hostvars.h"
#include "peers/mongo_peer.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"

namespace qx::hostvars {
namespace {

// Runs the readers over a live connection to a scripted MongoDB server and checks both what they
// return and what they send. SetUp connects before each test and stops it if that fails. The tests
// then steer the server through mongo_, from the base fixture, which sets replies and faults and
// lists the commands received. ErrorOf turns a result into text, so one comparison covers success
// and failure.
class ReadersPeer : public testsupport::MongoPeerTest<> {
 protected:
  void SetUp() override {
    conn_ = Connect("rs-primary-4.2", std::chrono::milliseconds(3000));
    ASSERT_TRUE(conn_);
  }
  // The error text of a reader's result, or "" on success.
  template <class R>
  static std::string ErrorOf(const R& r) {
    return r.ok() ? "" : r.error().message();
  }

  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
};

TEST_F(ReadersPeer, RealReplies) {
  auto b = ReadBuildInfo(*conn_);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->Version, "4.2.8");
  auto s = ReadReplSetStatus(*conn_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Set, "replset");
  ASSERT_TRUE(s->Members.has_value());
  EXPECT_EQ(s->Members->size(), 4u);
  EXPECT_TRUE((*s->Members)[0].Self);
  auto c = ReadReplSetConfig(*conn_);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->ID, "replset");
  EXPECT_EQ(c->Settings.ReplicaSetId, "5f2bfca8b159a9f5915082f9");
  ProfilerRefusal refusal;
  auto p = ReadProfilerOptions(*conn_, refusal);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->SlowOpThresholdMs, 100);
  for (const auto& cmd : {"buildInfo", "replSetGetStatus", "replSetGetConfig", "profile"}) {
    auto seen = mongo_->CommandsNamed(cmd);
    // An assertion rather than an expectation, because the next line indexes seen[0].
    ASSERT_EQ(seen.size(), 1u) << cmd;
    EXPECT_EQ(seen[0]["db"], "admin") << cmd;
  }
  // Extended JSON spells a 32-bit -1 this way, so the check pins type and value. A profile level
  // of -1 reads the settings without changing them.
  EXPECT_EQ(mongo_->CommandsNamed("profile")[0]["doc"]["profile"],
            nlohmann::json({{"$numberInt", "-1"}}));
}

// (The driver itself fails every reply whose "ok" is not 1, so the readers' own "ok" checks
// cannot be reached through it.)
TEST_F(ReadersPeer, OddProfilerReplies) {
  mongo_->SetReply("buildInfo", R"({"version": "7.0.0", "bits": 64.5, "ok": 1})");
  EXPECT_EQ(ErrorOf(ReadBuildInfo(*conn_)), "cannot decode bits: not an integer");
  // A reply without slowms reads as -1 and fails just as -5 does, while 0 passes, so the bound
  // lies below zero.
  struct Case {
    std::string reply;
    std::string error;
  } profiles[] = {
      {R"({"was": 0, "ok": 1})", "error running profile: slowms=-1 ok=1"},
      {R"({"was": 0, "slowms": -5, "ok": 1})", "error running profile: slowms=-5 ok=1"},
      {R"({"was": 0, "slowms": 100.5, "ok": 1})", "cannot decode slowms: not an integer"},
      {R"({"was": 0, "slowms": 0, "sampleRate": 0.5, "ok": 1})", ""},
  };
  for (const auto& c : profiles) {
    mongo_->SetReply("profile", c.reply);
    // A fresh object per case, so a refusal remembered in one case could not answer the next.
    ProfilerRefusal refusal;
    EXPECT_EQ(ErrorOf(ReadProfilerOptions(*conn_, refusal)), c.error) << c.reply;
    EXPECT_TRUE(refusal.Get().ok());
  }
}

TEST_F(ReadersPeer, StandaloneHasNoReplication) {
  mongo_->SetWorld("standalone-6.0");
  EXPECT_EQ(ErrorOf(ReadReplSetStatus(*conn_)),
            "(NoReplicationEnabled) not running with --replSet");
  EXPECT_EQ(ErrorOf(ReadReplSetConfig(*conn_)),
            "(NoReplicationEnabled) not running with --replSet");
}

TEST_F(ReadersPeer, ProfilerRefusalIsRememberedOtherFailuresAreNot) {
  testsupport::CapturedLog log;
  ProfilerRefusal refusal;
  // With "times" at 1 the first read uses this fault up.
  mongo_->Fault(R"({"command": "profile", "kind": "error", "times": 1,
                    "error": {"code": 6, "codeName": "HostUnreachable", "errmsg": "gone"}})");
  EXPECT_EQ(ErrorOf(ReadProfilerOptions(*conn_, refusal)), "(HostUnreachable) gone");
  EXPECT_TRUE(refusal.Get().ok());
  mongo_->Fault(R"({"command": "profile", "kind": "error",
                    "error": {"code": 13, "codeName": "Unauthorized", "errmsg": "not authorized"}})");
  // The first pass reaches the server; the other two get the same message and code from the
  // remembered refusal.
  for (int i = 0; i < 3; ++i) {
    auto r = ReadProfilerOptions(*conn_, refusal);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "(Unauthorized) not authorized");
    EXPECT_EQ(r.error().code(), "13");
  }
  // One HostUnreachable plus one Unauthorized makes 2; without the memory it would be 4.
  EXPECT_EQ(mongo_->CommandsNamed("profile").size(), 2u);
  // The exact list shows that three refused reads log one line, and HostUnreachable none.
  EXPECT_EQ(
      log.Lines(),
      (std::vector<std::string>{"[INFO] Cannot run profile(-1): (Unauthorized) not authorized"}));
}

}  // namespace
}  // namespace qx::hostvars
