/*
 * Checks how the table merges origins and users, which messages it accepts, what it forgets when
 * full, and that it keeps its bound under two threads. The tests work on tables of their own,
 * except the one for the process-wide functions, which shares its table with the whole process.
 * Refused messages are checked through Size as well as Get, because Get answers an unknown id and
 * an empty entry alike.
 */
#include "agents/qx-docpulse/statements/connection/connection.h"

#include <gtest/gtest.h>

#include <string>

#include "core/runtime/task.h"

namespace qx::connection {
namespace {

constexpr std::string_view kAccepted12 =
    " connection accepted from 127.0.0.1:53960 #12 (1 connection now open)";

TEST(ConnectionTest, OriginAndUserMerge) {
  Table t;
  // The user first, then the origin: each keeps the other.
  t.AddUserCooked("12", "alice");
  t.AddOrigin(kAccepted12);
  auto d = t.Get("12");
  EXPECT_EQ(d.origin, "127.0.0.1:53960");
  EXPECT_EQ(d.user, "alice");
  // The text after the database name is not looked at, so the trailing client address does not
  // replace the stored origin.
  t.AddUser("12", " Successfully authenticated as principal bob on admin from client 1.2.3.4:5");
  d = t.Get("12");
  EXPECT_EQ(d.origin, "127.0.0.1:53960");
  EXPECT_EQ(d.user, "bob");
  // An empty cooked user is taken.
  t.AddUserCooked("12", "");
  EXPECT_EQ(t.Get("12").user, "");
  EXPECT_EQ(t.Get("12").origin, "127.0.0.1:53960");
}

TEST(ConnectionTest, Processlist) {
  Table t;
  t.AddOrigin(kAccepted12);
  t.AddUserCooked("12", "alice");
  t.AddMetaFromProcesslist(12, "10.0.0.9:1000", "");
  auto d = t.Get("12");
  EXPECT_EQ(d.origin, "10.0.0.9:1000");
  EXPECT_EQ(d.user, "alice");
  // The reverse of the call above: an empty origin does overwrite, while an empty user would have
  // been ignored.
  t.AddMetaFromProcesslist(12, "", "carol");
  d = t.Get("12");
  EXPECT_EQ(d.origin, "");
  EXPECT_EQ(d.user, "carol");
  // The number becomes its decimal text, which is how an id from the process list meets the same
  // id read from the log.
  t.AddMetaFromProcesslist(-3, "h:1", "u");
  EXPECT_EQ(t.Get("-3").origin, "h:1");
  EXPECT_EQ(t.Get("-3").user, "u");
}

// The first two messages are accepted, the second with text before the phrase and a bracketed
// address. Each one after them breaks a single condition, in turn: address too short, no " (", no
// id after "#", no "#", no space before "#", and a different phrase.
TEST(ConnectionTest, ListenerMessages) {
  const struct {
    std::string_view message;
    std::string id;  // "" when nothing is recorded
    std::string origin;
  } cases[] = {
      {kAccepted12, "12", "127.0.0.1:53960"},
      {"2019 [listener] connection accepted from [::1]:40000 #7 (2 connections now open)", "7",
       "[::1]:40000"},
      {" connection accepted from 1.2.3 #12 (1 connection now open)", "", ""},
      {" connection accepted from 127.0.0.1:53960 #12", "", ""},
      {" connection accepted from 127.0.0.1:53960 # (1 connection now open)", "", ""},
      {" connection accepted from 127.0.0.1:53960 12 (1 connection now open)", "", ""},
      {" connection accepted from 127.0.0.1:53960#12 (1 connection now open)", "", ""},
      {" end connection 127.0.0.1:53960 (0 connections now open)", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Table t;
    t.AddOrigin(c.message);
    if (c.id.empty()) {
      EXPECT_EQ(t.Size(), 0u);
    } else {
      EXPECT_EQ(t.Size(), 1u);
      EXPECT_EQ(t.Get(c.id).origin, c.origin);
    }
  }
}

// The third message shows that the pattern's leading space may match nothing. The database name is
// needed but not kept, so a message that ends after " on " yields no user.
TEST(ConnectionTest, AuthenticationMessages) {
  const std::pair<std::string_view, std::string> cases[] = {
      {" Successfully authenticated as principal app on admin from client 10.0.0.5:40000", "app"},
      {" Successfully authenticated as principal app on admin", "app"},
      {"Successfully   authenticated as principal   app   on   admin", "app"},
      {" Successfully authenticated as principal app on ", ""},
      {" Successfully authenticated as principal app", ""},
      {" Successfully authenticated as principal  on admin", ""},
      {" Authentication failed for principal app on admin", ""},
      {"", ""},
  };
  for (const auto& [message, user] : cases) {
    SCOPED_TRACE(message);
    EXPECT_EQ(ScanAuthenticatedPrincipal(message), user);
    Table t;
    t.AddUser("5", message);
    EXPECT_EQ(t.Size(), user.empty() ? 0u : 1u);
    EXPECT_EQ(t.Get("5").user, user);
  }
}

TEST(ConnectionTest, EvictsLeastRecentlyRecorded) {
  Table t;
  // Fills the table exactly, with ids 0 to 15999, so that 0 is the oldest recorded.
  for (int i = 0; i < static_cast<int>(kCapacity); ++i) t.AddUserCooked(std::to_string(i), "u");
  // Reading does not refresh; recording again does.
  EXPECT_EQ(t.Get("0").user, "u");
  // Id 1 moves to the newest place, which leaves 0 and then 2 as the next to go: "new" pushes out
  // 0 and "newer" pushes out 2.
  t.AddUserCooked("1", "again");
  t.AddUserCooked("new", "n");  // the 16,001st distinct id
  EXPECT_EQ(t.Size(), kCapacity);
  auto d0 = t.Get("0");
  EXPECT_EQ(d0.origin, "");
  EXPECT_EQ(d0.user, "");
  EXPECT_EQ(t.Get("1").user, "again");
  EXPECT_EQ(t.Get("new").user, "n");
  t.AddUserCooked("newer", "n");
  EXPECT_EQ(t.Get("2").user, "");
  EXPECT_EQ(t.Get("1").user, "again");
  EXPECT_EQ(t.Size(), kCapacity);
}

TEST(ConnectionTest, Remove) {
  Table t;
  t.AddOrigin(kAccepted12);
  t.Remove("99");
  EXPECT_EQ(t.Size(), 1u);
  t.Remove("12");
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(t.Get("12").origin, "");
  // A removed id leaves room: filling the table again drops nothing recorded since.
  Table small(2);
  small.AddUserCooked("a", "1");
  small.AddUserCooked("b", "2");
  // With "a" gone, "b" and "c" fill the two places and neither is pushed out.
  small.Remove("a");
  small.AddUserCooked("c", "3");
  EXPECT_EQ(small.Get("b").user, "2");
  EXPECT_EQ(small.Get("c").user, "3");
}

// The id is one that no other test here uses, and it is removed at the end because the table
// outlives the test.
TEST(ConnectionTest, GlobalFunctions) {
  AddConnectionOrigin(" connection accepted from 10.1.1.1:1234 #424242 (1 connection now open)");
  AddConnectionUserCooked("424242", "dave");
  auto d = GetConnData("424242");
  EXPECT_EQ(d.origin, "10.1.1.1:1234");
  EXPECT_EQ(d.user, "dave");
  RemoveConnectionData("424242");
  EXPECT_EQ(GetConnData("424242").user, "");
}

TEST(ConnectionTest, ConcurrentWritersAndReaders) {
  Table t(64);
  // The writers use ids 0 to 99 and 50 to 149, so they collide on 50 to 99, and the 150 distinct
  // ids overflow the 64 places. Evictions, removals and reads thus mix on the same entries.
  auto writer = [&t](int base) {
    for (int i = 0; i < 2000; ++i) {
      std::string id = std::to_string(base + i % 100);
      t.AddUserCooked(id, "u");
      t.AddMetaFromProcesslist(base + i % 100, "h:1", "");
      if (i % 7 == 0) t.Remove(id);
      (void)t.Get(id);
    }
  };
  {
    runtime::Thread a("conn-a", [&] { writer(0); });
    runtime::Thread b("conn-b", [&] { writer(50); });
  }
  EXPECT_LE(t.Size(), 64u);
}

}  // namespace
}  // namespace qx::connection
