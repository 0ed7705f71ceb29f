/*
 * Fills records directly and reads them back through their methods, covering the derived answers,
 * the lazy rendering of text and plan, and the plain fields. The rendering tests plug in a
 * renderer that counts its calls, so they can tell a cached result from a repeated one. Order
 * matters in them: asking whether the text is empty before and after the first rendering can give
 * different answers. The last tests go through the base-class view and wrap an unrelated type as a
 * renderer.
 */
#include "agents/qx-docpulse/statements/queryevent/queryevent.h"

#include <gtest/gtest.h>

namespace qx::queryevent {
namespace {

// A renderer that counts its calls.
struct Counting : query::Stringer {
  Counting(std::string text, int* calls) : text(std::move(text)), calls(calls) {}
  std::string String() const override {
    // The count lives outside the renderer, because String() is const and because an empty
    // rendering destroys the renderer while the test still needs the number.
    ++*calls;
    return text;
  }
  std::string text;
  // Not owned; the counter must outlive the event that holds the renderer.
  int* calls;
};

TEST(QueryEventTest, ActionDefaultsToQuery) {
  QueryEvent e;
  EXPECT_EQ(e.Action(), "query");
  e.Qaction = "fetch";
  EXPECT_EQ(e.Action(), "fetch");
}

TEST(QueryEventTest, SlowFromOneHundredMilliseconds) {
  QueryEvent e;
  e.Qduration = 100'000'000;
  EXPECT_TRUE(e.SlowQueryFlag());
  // One nanosecond below the limit: the flag compares with > 99'999'999, so 100'000'000 is the
  // first slow duration.
  e.Qduration = 99'999'999;
  EXPECT_FALSE(e.SlowQueryFlag());
}

TEST(QueryEventTest, EmptyRenderingIsDoneOnceAndLeavesNeither) {
  QueryEvent e;
  int calls = 0;
  e.QuncookedText = std::make_unique<Counting>("", &calls);
  EXPECT_FALSE(e.TextIsEmpty()) << "a renderer is present";
  EXPECT_EQ(e.Text(), "");
  // The answer flips without a field being set here: Text() got an empty string and released the
  // renderer, so neither source of text is left.
  EXPECT_TRUE(e.TextIsEmpty());
  EXPECT_EQ(e.Text(), "");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(e.QuncookedText, nullptr);
}

TEST(QueryEventTest, NonEmptyRenderingIsCached) {
  QueryEvent e;
  int calls = 0;
  e.QuncookedText = std::make_unique<Counting>("users.find()", &calls);
  // The first round stores the text in Qtext; the next two find it non-empty and return it, which
  // leaves the count at 1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e.Text(), "users.find()");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(e.TextIsEmpty());
}

TEST(QueryEventTest, TextPresentNeverCallsTheRenderer) {
  QueryEvent e;
  int calls = 0;
  e.Qtext = "orders.find(status:?)";
  e.QuncookedText = std::make_unique<Counting>("other", &calls);
  // Text already set wins over a renderer, so "other" must not replace it.
  EXPECT_EQ(e.Text(), "orders.find(status:?)");
  EXPECT_EQ(calls, 0);
}

TEST(QueryEventTest, ConstantAnswers) {
  QueryEvent e;
  EXPECT_TRUE(e.Tags().empty());
  EXPECT_EQ(e.Error(), "");
  EXPECT_EQ(e.TextEmptyReason(), "");
  EXPECT_EQ(e.Warnings(), 0u);
  EXPECT_FALSE(e.IsBlacklisted());
  EXPECT_FALSE(e.BadIndexFlag());
  EXPECT_TRUE(e.TextIsEmpty());
}

TEST(QueryEventTest, OptionalViews) {
  auto e = std::make_shared<QueryEvent>();
  std::shared_ptr<query::QueryEvent> view = e;
  // The record does not derive from this interface, so the cast of the view gives null, while the
  // plan interface is reachable by the same kind of cast.
  EXPECT_EQ(dynamic_cast<query::QueryEventInternal*>(view.get()), nullptr);
  auto* with_plan = dynamic_cast<query::QueryEventWithPlan*>(view.get());
  ASSERT_NE(with_plan, nullptr);
  // With no renderer, Plan() returns the empty Qplan and changes nothing, so a renderer set
  // afterwards is still used.
  EXPECT_EQ(with_plan->Plan(), "") << "no plan renderer";
  int calls = 0;
  e->QuncookedPlan = std::make_unique<Counting>("{\"Explain\":{}}", &calls);
  EXPECT_EQ(with_plan->Plan(), "{\"Explain\":{}}");
  EXPECT_EQ(with_plan->Plan(), "{\"Explain\":{}}");
  EXPECT_EQ(calls, 1);
}

TEST(QueryEventTest, FieldsThroughTheView) {
  QueryEvent e;
  e.Qid = 42;
  e.Qdatabase = "shop";
  e.Qorigin = "10.0.0.1:5000";
  e.Quser = "app";
  e.QconnID = "conn7";
  e.Qverb = "find";
  e.Qdigest = "orders.find(status:?)";
  e.QrowsAffected = 1;
  e.QrowsExamined = 2;
  e.QrowsSent = 3;
  e.QbytesSent = 4;
  e.Qduration = 5;
  e.QlockTime = 6;
  e.QisCursorOp = true;
  e.QdigestTrunc = true;
  e.QnoIndex = true;
  e.QappName = "KJZ";
  e.Qtimestamp = query::TimePoint(std::chrono::seconds(1700000000));
  const query::QueryEvent& v = e;
  EXPECT_EQ(v.QueryID(), 42u);
  EXPECT_EQ(v.Database(), "shop");
  EXPECT_EQ(v.Origin(), "10.0.0.1:5000");
  EXPECT_EQ(v.User(), "app");
  EXPECT_EQ(v.ConnectionId(), "conn7");
  EXPECT_EQ(v.Verb(), "find");
  EXPECT_EQ(v.Digest(), "orders.find(status:?)");
  EXPECT_EQ(v.AffectedRows(), 1u);
  EXPECT_EQ(v.ExaminedRows(), 2u);
  EXPECT_EQ(v.SentRows(), 3u);
  // Read from the record itself, as BytesSent() is not declared as an override of the view.
  EXPECT_EQ(e.BytesSent(), 4u);
  EXPECT_EQ(v.Duration(), 5);
  EXPECT_EQ(v.LockTime(), 6);
  EXPECT_TRUE(v.IsCursorOp());
  EXPECT_TRUE(v.DigestIsTruncated());
  EXPECT_TRUE(v.NoIndexFlag());
  EXPECT_EQ(v.ApplicationName(), "KJZ");
  EXPECT_EQ(v.Timestamp(), e.Qtimestamp);
}

// Has a String() method but does not derive from query::Stringer, so it can become a renderer only
// through the wrapper.
struct Plain {
  std::string String() const { return "plain"; }
};

TEST(QueryEventTest, MakeStringerWrapsAnyValue) {
  QueryEvent e;
  e.QuncookedText = query::MakeStringer(Plain{});
  EXPECT_EQ(e.Text(), "plain");
}

}  // namespace
}  // namespace qx::queryevent
