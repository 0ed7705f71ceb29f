/*
 * Tests the sample path from the wire format up to the live socket. The first group compares the
 * codec with Go's encoder and decoder through a peer program, and is skipped where that program is
 * not available. The second drives the connection reader with scripted connections, so that queue
 * states, drops and log lines come out the same on each run. After these come the byte budget and
 * its size estimates, and finally a full link with a real client. Samples are compared through
 * their JSON form, built by one shared helper.
 */
#include "agents/metricagent/intake/sampleintake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <limits>
#include <sstream>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/options/options.h"
#include "agents/metricagent/intake/samplegob.h"
#include "agents/metricagent/options/options.h"
#include "config/config.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"
#include "peers/capture_agent/capture_agent.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"

namespace qx::metricagent {
namespace {

using apiclient::QuerySample;
using apiclient::RawJson;
using namespace std::chrono_literals;
using SampleCodec = gob::StructCodec<QuerySample>;

constexpr auto kBound = 30s;  // bounds waits; nothing here measures time

// The sample as Go's encoding/json writes the capture agent's record.
nlohmann::json GoJson(const QuerySample& s) {
  // Go writes an empty byte slice that is nil as null, not as an empty string.
  auto bytes = [](const std::string& b) {
    return b.empty() ? nlohmann::json(nullptr) : nlohmann::json(gofmt::Base64(b));
  };
  // Stays null when there are no rules; the first push_back turns it into an array. The same goes
  // for the map below, which becomes an object with its first key.
  nlohmann::json rules = nullptr;
  for (const auto& r : s.FailedRules) rules.push_back({{"Id", r.Id}, {"Message", r.Message}});
  nlohmann::json internal = nullptr;
  for (const auto& [k, v] : s.Internal) internal[k] = gofmt::Base64(v);
  nlohmann::json explain = nullptr;
  if (s.ExplainError) {
    explain = {{"Code", s.ExplainError->Code},
               {"CodeStr", s.ExplainError->CodeStr},
               {"Message", s.ExplainError->Message}};
  }
  return {{"Query", s.Query},
          {"Database", s.Database},
          {"User", s.User},
          {"Origin", s.Origin},
          {"ApplicationName", s.ApplicationName},
          {"Host", s.Host},
          {"Ts", s.Ts},
          {"Latency", s.Latency},
          {"Text", bytes(s.Text)},
          {"Truncated", s.Truncated},
          {"SampleError", s.SampleError},
          {"SampleWarnings", s.SampleWarnings},
          {"Plan", s.Plan ? nlohmann::json::parse(s.Plan->text) : nlohmann::json(nullptr)},
          {"FailedRules", rules},
          {"ExplainError", explain},
          {"ConnectionId", s.ConnectionId},
          {"Internal", internal},
          {"TextEmptyReason", s.TextEmptyReason}};
}

std::string JsonLines(const std::vector<QuerySample>& samples) {
  std::string out;
  for (const auto& s : samples) out += GoJson(s).dump() + "\n";
  return out;
}

// Expects one JSON document on each line; a line that does not parse throws and fails the test.
std::vector<nlohmann::json> ParseLines(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
  return out;
}

// Dereferences the parse result at once, so it is meant for valid literals.
RawJson Json(const char* text) { return *RawJson::Parse(text); }

// Every field set, each form of plan; maps of one entry, so that Go's encoder (which writes a
// map in no fixed order) writes the same bytes every time.
std::vector<QuerySample> OneEntryMaps() {
  QuerySample full;
  // Above the largest signed 64-bit number, so a signed conversion on the way would show.
  full.Query = 0x8000000000000001;
  full.Database = "shop";
  full.User = "app";
  full.Origin = "10.0.0.5:51234";
  full.ApplicationName = "checkout";
  full.Host = 42;
  full.Ts = 1700000000;
  full.Latency = 0.0123;
  full.Text = R"({"find":"orders","filter":{"a":1}})";
  full.Truncated = true;
  full.SampleError = "cut";
  full.SampleWarnings = 3;
  // Nests a list in a map in a map and mixes text, number, boolean, null and map, which takes the
  // plan codec through its inner kinds.
  full.Plan = Json(R"({"stage":{"inputStage":["IXSCAN",2.5,true,null,{"k":"v"}]}})");
  full.FailedRules = {{"r1", "too long"}, {"r2", ""}};
  full.ExplainError = apiclient::ExplainError{-13, "Unauthorized", "not authorized"};
  full.ConnectionId = "conn17";
  // The explicit length keeps the leading zero byte; a plain literal would give an empty string.
  full.Internal = {{"bson", std::string("\0\x01\xff", 3)}};
  full.TextEmptyReason = "none";
  QuerySample text;
  text.Query = 1;
  // A plan that is a bare text. Its angle brackets may be escaped in JSON, which must not change
  // the value.
  text.Plan = RawJson::Text("COLLSCAN <all>");
  QuerySample list;
  list.Query = 2;
  list.Plan = Json(R"(["a",{},-1e-7])");
  QuerySample zero_explain;
  // An explain error that is present but has zero in its fields; it must not come back as absent.
  zero_explain.ExplainError = apiclient::ExplainError{};
  return {full, text, list, zero_explain, QuerySample{}};
}

std::vector<QuerySample> ManyEntryMaps() {
  QuerySample s;
  // The number 9 is a marker: the tests below look for it to adjust the expected plan.
  s.Query = 9;
  s.Internal = {{"collection", "orders"}, {"find", R"({"a":1})"}, {"bson", std::string("\0\0", 2)}};
  s.Plan = Json(R"({"b":1,"a":{"y":[],"x":"z"},"c":[{"d":null}]})");
  return {s};
}

void ExpectSame(const QuerySample& got, const QuerySample& want) {
  // Compares parsed JSON, so key order and spacing inside a plan do not matter.
  EXPECT_EQ(GoJson(got), GoJson(want));
}

// A single encoder writes the whole list, as on a real connection, so the type definitions are not
// repeated for later samples.
std::string Encode(const std::vector<QuerySample>& samples) {
  gob::Encoder enc;
  std::string out;
  for (const auto& s : samples) enc.Encode<SampleCodec>(s, &out);
  return out;
}

// Owns its text, unlike a view, so a temporary string can be passed in. It returns 0 once the text
// is used up.
class StringSource final : public gob::Source {
 public:
  explicit StringSource(std::string d) : d_(std::move(d)) {}
  runtime::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, d_.size() - pos_);
    std::memcpy(buf, d_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string d_;
  size_t pos_ = 0;
};

// Returns the samples read before the first failure and puts that failure's message in *error. A
// stream that ends between records gives "EOF", so callers check the message to tell a full read
// from a broken one.
std::vector<QuerySample> DecodeAll(const std::string& stream, std::string* error) {
  StringSource src(stream);
  gob::Decoder dec(src);
  std::vector<QuerySample> out;
  for (;;) {
    QuerySample s;
    auto st = dec.Decode<SampleCodec>(&s);
    if (!st.ok()) {
      *error = st.error().message();
      return out;
    }
    out.push_back(std::move(s));
  }
}

TEST(SampleStream, TheSameBytesAsGo) {
  QX_SKIP_WITHOUT_CAPTURE_AGENT();
  auto go = testpeers::RunCaptureAgent({"encode", "samples"}, JsonLines(OneEntryMaps()));
  ASSERT_EQ(go.status, 0);
  // Byte equality covers more than the values: type definitions, their numbering and the omission
  // of zero fields must agree as well. It needs maps of one entry, because Go's map order varies.
  EXPECT_EQ(Encode(OneEntryMaps()), go.out);
}

TEST(SampleStream, GoReadsWhatTheAgentWrites) {
  QX_SKIP_WITHOUT_CAPTURE_AGENT();
  for (const auto& samples : {OneEntryMaps(), ManyEntryMaps()}) {
    auto go = testpeers::RunCaptureAgent({"decode", "samples"}, Encode(samples));
    ASSERT_EQ(go.status, 0) << go.out;
    auto got = ParseLines(go.out);
    // Checked with ASSERT because the loop indexes got by the positions in samples.
    ASSERT_EQ(got.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      nlohmann::json want = GoJson(samples[i]);
      if (samples[i].Query == 9) want["Plan"]["a"]["y"] = nullptr;  // Go decodes [] as nil
      EXPECT_EQ(got[i], want);
    }
  }
}

// The reverse direction: Go encodes from JSON lines and DecodeAll reads the result.
TEST(SampleStream, TheAgentReadsWhatGoWrites) {
  QX_SKIP_WITHOUT_CAPTURE_AGENT();
  for (const auto& samples : {OneEntryMaps(), ManyEntryMaps()}) {
    auto go = testpeers::RunCaptureAgent({"encode", "samples"}, JsonLines(samples));
    ASSERT_EQ(go.status, 0);
    std::string error;
    auto got = DecodeAll(go.out, &error);
    EXPECT_EQ(error, "EOF");
    ASSERT_EQ(got.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      QuerySample want = samples[i];
      // The empty list under y has become null after passing through Go, so the expected plan is
      // rewritten; the order of its keys is irrelevant to the comparison.
      if (want.Query == 9) want.Plan = Json(R"({"a":{"x":"z","y":null},"b":1,"c":[{"d":null}]})");
      ExpectSame(got[i], want);
    }
  }
}

// The peer writes records of a different struct. Fields are matched by name, so those that
// QuerySample knows arrive and the remaining ones keep their defaults.
TEST(SampleStream, ARecordOfAnotherShapeDecodesByName) {
  QX_SKIP_WITHOUT_CAPTURE_AGENT();
  auto go = testpeers::RunCaptureAgent({"write-extra"}, "");
  ASSERT_EQ(go.status, 0);
  std::string error;
  auto got = DecodeAll(go.out, &error);
  EXPECT_EQ(error, "EOF");
  ASSERT_EQ(got.size(), 2u);
  QuerySample want;
  want.Query = 0xfedcba9876543210;
  want.Latency = 0.125;
  want.Text = "db.c.find({})";
  want.Host = 42;
  want.Internal = {{"collection", "c"}};
  want.Plan = Json(R"({"stage":"IXSCAN"})");
  ExpectSame(got[0], want);
  QuerySample second;
  second.Query = 7;
  second.Plan = RawJson::Text("COLLSCAN");
  ExpectSame(got[1], second);
}

// Two refusals at different depths: the first two types are rejected while the interface value is
// read, whereas a float is a known type that the plan codec itself turns down.
TEST(SampleStream, PlansOfOtherTypesEndTheStream) {
  QX_SKIP_WITHOUT_CAPTURE_AGENT();
  struct Case {
    const char* kind;
    const char* error;
  } cases[] = {
      {"custom", "gob: type not accepted in an interface value: \"main.Custom\""},
      {"strings", "gob: type not accepted in an interface value: \"[]string\""},
      {"float", "gob: a query plan must be a text, a map or a list"},
  };
  for (const auto& c : cases) {
    auto go = testpeers::RunCaptureAgent({"write-plan", c.kind}, "");
    ASSERT_EQ(go.status, 0);
    std::string error;
    auto got = DecodeAll(go.out, &error);
    // One good sample comes before the bad plan, and it must survive the failure of the stream.
    ASSERT_EQ(got.size(), 1u) << c.kind;
    EXPECT_EQ(error, c.error);
  }
}

// A connection whose bytes come in segments; before handing out a segment it runs that
// segment's action, once everything before it has been read (and its samples handed on).
class ScriptedConn final : public common::Conn {
 public:
  struct Segment {
    std::function<void()> before;
    std::string bytes;
  };
  explicit ScriptedConn(std::deque<Segment> s) : segments_(std::move(s)) {}
  runtime::Result<size_t> Read(char* buf, size_t n) override {
    // The next segment is touched when the previous one is used up, and the reader asks for more
    // only after handling what it had. This makes an action run at a known point.
    if (pending_.empty()) {
      // Zero bytes mean the end of the stream, so the reader leaves its loop with "EOF".
      if (segments_.empty()) return size_t{0};
      auto seg = std::move(segments_.front());
      segments_.pop_front();
      if (seg.before) seg.before();
      pending_ = std::move(seg.bytes);
      // A segment may carry an action and no bytes. Returning 0 for it would look like the end, so
      // the read goes on to the next segment.
      if (pending_.empty()) return Read(buf, n);
    }
    size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.erase(0, k);
    return k;
  }
  runtime::Status Write(std::string_view) override { return runtime::OkStatus(); }
  void Close() override {}

 private:
  std::deque<Segment> segments_;
  std::string pending_;
};

// 300 samples meet a queue of 256, so 44 are dropped. The queue is then emptied and one more
// sample is sent, which must end the run and report its length.
TEST(SampleIntake, AFullQueueDropsSamplesAndCountsTheRun) {
  testsupport::CapturedLog log;
  QuerySampleQueue queue(256);
  gob::Encoder enc;
  QuerySample s;
  s.Query = 5;
  std::string first, last;
  for (int i = 0; i < 300; ++i) enc.Encode<SampleCodec>(s, &first);
  s.Query = 6;
  // Must come from the same encoder: a new one would send the type definitions a second time in
  // the middle of the stream.
  enc.Encode<SampleCodec>(s, &last);
  size_t drained = 0;
  auto conn =
      std::make_shared<ScriptedConn>(std::deque<ScriptedConn::Segment>{{nullptr, first},
                                                                       {[&] {
                                                                          // Runs after the 300 samples have been handled and
                                                                          // before the last one is delivered.
                                                                          while (queue.TryRecv())
                                                                            ++drained;
                                                                        },
                                                                        last}});
  CollectQuerySamples(conn, queue, false, nullptr, runtime::RealClock());
  EXPECT_EQ(drained, 256u);
  ASSERT_EQ(queue.Len(), 1u);
  EXPECT_EQ((*queue.TryRecv())->Query, 6u);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[WARN] collectQuerySamples: cannot queue sample",
                             "[INFO] collectQuerySamples: queued sample successfully after "
                             "discarding 44",
                             "[WARN] error reading sample: EOF",
                         }));
  // The failed read set the check-in to an error first; the exit is recorded after it and is what
  // remains.
  EXPECT_EQ(checkin::Lookup("collectQuerySamples"), checkin::kExited);
}

TEST(SampleIntake, DisabledSamplingQueuesNothing) {
  // The option is global and read as the connection starts, so it is set before the call and put
  // back before the checks.
  MutableOpts().disable_sampling = true;
  QuerySampleQueue queue(256);
  std::string status_at_end;
  auto conn = std::make_shared<ScriptedConn>(std::deque<ScriptedConn::Segment>{
      {nullptr, Encode(OneEntryMaps())},
      {[&] { status_at_end = checkin::Lookup("collectQuerySamples"); }, ""}});
  int seen = 0;
  // The action must not see samples either when sampling is off.
  CollectQuerySamples(
      conn, queue, false, [&](QuerySample&) { ++seen; }, runtime::RealClock());
  MutableOpts().disable_sampling = false;
  EXPECT_EQ(queue.Len(), 0u);
  EXPECT_EQ(seen, 0);
  // The status was captured by the empty last segment, before the end of the stream replaced it.
  EXPECT_EQ(status_at_end, checkin::kOK);
}

TEST(SampleIntake, WaitingModeAndTheAction) {
  // Room for one sample while five are sent, so the reader has to wait for the receiver below;
  // without waiting some would be dropped.
  QuerySampleQueue queue(1);
  runtime::OneShot done;
  auto conn = std::make_shared<ScriptedConn>(
      std::deque<ScriptedConn::Segment>{{nullptr, Encode(OneEntryMaps())}});
  runtime::Thread reader("reader", [&] {
    CollectQuerySamples(
        conn, queue, true, [](QuerySample& s) { s.User += "!"; }, runtime::RealClock());
    done.Raise();
  });
  for (const auto& want : OneEntryMaps()) {
    std::shared_ptr<QuerySample> got;
    ASSERT_EQ(queue.RecvFor(got, kBound, runtime::RealClock()), runtime::RecvStatus::kValue);
    EXPECT_EQ(got->Query, want.Query);
    // The mark shows that the action ran on this sample before it was queued.
    EXPECT_EQ(got->User, want.User + "!");
  }
  // Waits for the reader to finish, since it uses locals of this test.
  EXPECT_TRUE(done.WaitFor(kBound, runtime::RealClock()));
}

QuerySample WithText(uint64_t id, size_t bytes) {
  QuerySample s;
  s.Query = id;
  // Plain letters need no escape, so Base64 decides the size: about 4/3 of the text.
  s.Text.assign(bytes, 'q');
  return s;
}

// The samples of a stream that the default bounds refuse are dropped as for a full queue, and
// the first sample queued after them says how many went.
TEST(SampleIntake, SamplesOverTheByteBoundsAreDroppedAsForAFullQueue) {
  constexpr size_t kMiB = size_t{1} << 20;
  // The sizes count after Base64. 9 MiB become 12, above the 8 MiB of one request. 5 MiB become
  // about 6.7: four of them hold 26.7 MiB, and a fifth would pass 32.
  struct Case {
    const char* name;
    std::vector<size_t> texts;  // then the queue is emptied and one small sample follows
    size_t queued;              // of `texts`
  } cases[] = {
      {"a sample too large for any request", {9 * kMiB}, 0},
      {"samples held reach the bound", {5 * kMiB, 5 * kMiB, 5 * kMiB, 5 * kMiB, 5 * kMiB}, 4},
      {"room for everything", {1 * kMiB, 2 * kMiB}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CapturedLog log;
    QuerySampleQueue queue(256);
    std::vector<QuerySample> big;
    // Numbered from 1, which keeps them apart from the closing sample, 99.
    for (size_t i = 0; i < c.texts.size(); ++i) big.push_back(WithText(i + 1, c.texts[i]));
    size_t drained = 0;
    // One encoder for both segments: the second goes on the same stream.
    gob::Encoder enc;
    std::string first, last;
    for (const auto& b : big) enc.Encode<SampleCodec>(b, &first);
    enc.Encode<SampleCodec>(WithText(99, 10), &last);
    auto conn = std::make_shared<ScriptedConn>(
        std::deque<ScriptedConn::Segment>{{nullptr, first},
                                          {[&] {
                                             // The received pointer is a temporary and the last
                                             // reference, so its bytes are back before the small
                                             // sample is read.
                                             while (queue.TryRecv())
                                               ++drained;  // and their bytes go back
                                           },
                                           last}});
    CollectQuerySamples(conn, queue, false, nullptr, runtime::RealClock());
    EXPECT_EQ(drained, c.queued);
    ASSERT_EQ(queue.Len(), 1u);
    EXPECT_EQ((*queue.TryRecv())->Query, 99u);
    std::vector<std::string> want;
    // The two lines about drops are expected only when something was refused; the "EOF" line comes
    // in either case.
    if (c.queued < c.texts.size()) {
      want = {"[WARN] collectQuerySamples: cannot queue sample",
              "[INFO] collectQuerySamples: queued sample successfully after discarding " +
                  std::to_string(c.texts.size() - c.queued)};
    }
    want.push_back("[WARN] error reading sample: EOF");
    EXPECT_EQ(log.Lines(), want);
    // The budget belongs to the process, so bytes left over here would shrink the room for the
    // next case.
    EXPECT_EQ(ProcessIntakeBudget().Held(), 0u);
  }
}

// The budget counts a sample from its admission until its last reference is gone.
TEST(SampleIntake, TheBudgetHoldsTheBytesOfLiveSamples) {
  // For 1000 plain bytes this is 512 + 1338 for the text + 14 for seven empty strings, 1864 in
  // all.
  const uint64_t unit = IntakeBytes(WithText(1, 1000));
  auto sample = [](size_t text) { return std::make_unique<QuerySample>(WithText(1, text)); };
  struct Case {
    const char* name;
    uint64_t limit, per_sample;
    // Sizes of texts admitted in turn (negative: free the n-th admitted sample, from 1).
    std::vector<int> steps;
    // Holds one entry for each admission tried; the steps that free a sample add none.
    std::vector<bool> admitted;
    uint64_t held;  // at the end, in units
  } cases[] = {
      {"fills up to the limit", 3 * unit, unit, {1000, 1000, 1000, 1000}, {1, 1, 1, 0}, 3},
      {"a freed sample makes room", 3 * unit, unit, {1000, 1000, 1000, -2, 1000}, {1, 1, 1, 1}, 3},
      {"over the per-sample bound even when empty", 10 * unit, unit - 1, {1000}, {0}, 0},
      {"a large one does not fit where small ones do", 3 * unit, 3 * unit, {1000, 2500}, {1, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A budget of its own for each case, independent of the one shared by the process.
    IntakeBudget budget(c.limit, c.per_sample);
    std::vector<std::shared_ptr<QuerySample>> live;
    std::vector<bool> admitted;
    for (int step : c.steps) {
      if (step < 0) {
        // Step -2 frees index 1. A refused sample takes a place as well, as a null pointer, so
        // positions count attempts.
        live.at(static_cast<size_t>(-step - 1)).reset();
        continue;
      }
      live.push_back(budget.Admit(sample(static_cast<size_t>(step))));
      admitted.push_back(live.back() != nullptr);
    }
    // In the last row the text of 2500 bytes comes to 3864, and 1864 + 3864 = 5728 is above the
    // limit of 5592, although the sample alone would fit.
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(budget.Held(), c.held * unit);
    // A copy keeps the bytes held; the last reference gives them back.
    auto copies = live;
    // The copies still refer to the samples, so nothing may be given back yet.
    live.clear();
    EXPECT_EQ(budget.Held(), c.held * unit);
    copies.clear();
    EXPECT_EQ(budget.Held(), 0u);
  }
  // Internal counts too: it stays in memory although no request carries it.
  QuerySample s = WithText(1, 10);
  s.Internal["bson"] = std::string(5000, 'b');
  // The exact difference is 5004, the value plus the four letters of its key.
  EXPECT_GE(IntakeBytes(s), RequestBytes(s) + 5000);
}

// RequestBytes is never below what a request holds of the sample: the cloud's JSON (text in
// Base64) and the gateway's (text as a JSON string), whatever the bytes need escaping.
TEST(SampleIntake, RequestBytesBoundsBothRequestForms) {
  auto with = [](std::string text, std::string db = "shop", const char* plan = nullptr) {
    QuerySample s;
    // Extreme numbers give the longest digits, which tests the fixed allowance for numbers
    // together with the texts.
    s.Query = ~uint64_t{0};
    s.Host = ~uint64_t{0};
    s.Ts = ~uint32_t{0};
    s.Latency = -1.2345678901234567e-300;
    s.SampleWarnings = ~uint32_t{0};
    s.Truncated = true;
    s.Text = std::move(text);
    s.Database = std::move(db);
    if (plan) s.Plan = *RawJson::Parse(plan);
    return s;
  };
  QuerySample rules = with("find");
  // Fills the optional parts with characters that grow when escaped, so the estimate for rules and
  // the explain error is tested too.
  rules.FailedRules = {{"<&>", std::string(300, '\n')}, {"", ""}};
  rules.ExplainError =
      apiclient::ExplainError{std::numeric_limits<int64_t>::min(), "<<<", std::string(100, '"')};
  rules.SampleError = "cut";
  rules.ConnectionId = "conn1";
  rules.TextEmptyReason = "text-empty";
  const std::vector<QuerySample> cases = {
      with(""),
      with(std::string(4096, 'a')),
      with(std::string(4096, '<')),
      with(std::string(4096, '\x01')),
      with(std::string(4096, '\xff')),
      with("\xe2\x80\xa8 \xe6\x97\xa5\xe6\x9c\xac"),
      with("find", std::string(500, '&')),
      with("find", "db", R"({"a": "<<<<>>>>&&&&", "b": "\u2028"})"),
      rules,
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s.Text.substr(0, 8));
    // Encoded as a list of one, so the brackets of the request are part of the size compared.
    auto cloud = apiclient::EncodeJson(std::vector<QuerySample>{s});
    ASSERT_TRUE(cloud.ok());
    EXPECT_GE(RequestBytes(s), cloud->size());
    std::string gateway;
    // Builds the gateway's share by hand from the escaped text and the plan.
    gofmt::AppendJSONString(gateway, s.Text);
    if (s.Plan) gateway += s.Plan->text;
    EXPECT_GE(RequestBytes(s), gateway.size());
  }
  // Plain texts are counted closely: the bound is not far above the request.
  QuerySample plain = with(std::string(60000, 'a'));
  // An estimate that is too high would refuse samples without need. Here it is 512 + 80002 + 18 =
  // 80532, with the text taking nearly all of it.
  EXPECT_LE(RequestBytes(plain),
            apiclient::EncodeJson(std::vector<QuerySample>{plain})->size() + 1024);
}

// The capture agent on the socket: samples reach the queue intact, a damaged stream costs
// that connection only, and the next client is served.
TEST(SampleIntake, OverTheLink) {
  QX_SKIP_WITHOUT_CAPTURE_AGENT();
  testsupport::CapturedLog log;
  testsupport::TempDir dir("intake");
  // These three settings make up the socket path, so they come before ConnectToSniffer.
  MutableOpts().run_dir = dir.path();
  dbagent::MutableOpts().host_id = 42;
  config::Global().Name = "qx-docpulse";
  const std::string path = dir.Path("qx-docpulse_42/ipc");
  EXPECT_EQ(SnifferPath(dir.path() + "/", "qx-docpulse", 42), path);
  QuerySampleQueue samples(256);
  runtime::Chan<common::MetricAgentData> info(512);
  runtime::OneShot listening;
  common::LinkOptions o;
  o.on_listening = [&] { listening.Raise(); };
  auto link = ConnectToSniffer(
      {common::GetMetricAgentDataSenderFunc(info), SampleHandler(samples, runtime::RealClock())},
      runtime::RealClock(), o);
  // The client must not connect before the socket exists, hence the wait for the callback.
  ASSERT_TRUE(listening.WaitFor(kBound, runtime::RealClock()));
  auto next = [&] {
    std::shared_ptr<QuerySample> s;
    EXPECT_EQ(samples.RecvFor(s, kBound, runtime::RealClock()), runtime::RecvStatus::kValue);
    // On a timeout an empty sample is returned, so the test reports a failure instead of
    // dereferencing null.
    return s ? *s : QuerySample{};
  };
  {
    testpeers::CaptureAgentClient go(path);
    ASSERT_TRUE(go.connected()) << go.first().dump();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : ManyEntryMaps()) list.push_back(GoJson(s));
    EXPECT_EQ(go.Command({{"op", "send"}, {"samples", list}})["sent"], 1);
    QuerySample got = next();
    EXPECT_EQ(got.Internal, ManyEntryMaps()[0].Internal);
    EXPECT_EQ(got.Query, 9u);
    // Seven bytes that do not form a valid record. The agent must drop this connection, and the
    // client sees that as a read error.
    EXPECT_EQ(go.Command({{"op", "raw"}, {"hex", "05ff81deadbeef"}})["sent"], 7);
    EXPECT_TRUE(go.NextRecord().contains("readerr")) << "the agent closed the connection";
  }
  // A second client on the same path shows that the handler's restart result leads to a new
  // accept.
  testpeers::CaptureAgentClient again(path);
  ASSERT_TRUE(again.connected());
  QuerySample s;
  s.Query = 77;
  EXPECT_EQ(again.Command({{"op", "send"}, {"samples", {GoJson(s)}}})["sent"], 1);
  EXPECT_EQ(next().Query, 77u);
  // Tests the other direction on the same connection: a setting put in the info queue reaches the
  // client as a record.
  ASSERT_TRUE(info.TrySend({common::kPlainValue, "slowOpThresholdMs", "100"}));
  auto rec = again.NextRecord();
  EXPECT_EQ(rec["record"]["Value"], "100") << rec.dump();
  link.exitRequest.Close();
  runtime::Unit u;
  // After the exit request the link reports completion by closing this channel, so kClosed is the
  // expected result and not a value.
  EXPECT_EQ(link.exitCompleted.RecvFor(u, kBound, runtime::RealClock()),
            runtime::RecvStatus::kClosed);
  // Just the start of the line is compared, which ties the warning to a gob error but not to its
  // wording.
  bool warned = false;
  for (const auto& l : log.Lines())
    warned = warned || l.rfind("[WARN] error reading sample: gob:", 0) == 0;
  EXPECT_TRUE(warned) << log.Text();
}

}  // namespace
}  // namespace qx::metricagent
