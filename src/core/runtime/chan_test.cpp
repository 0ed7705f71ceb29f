#include "core/runtime/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"
#include "support/wait_until.h"

namespace qx::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BufferedSendReceiveInOrder) {
  Chan<int> c(3);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_TRUE(c.TrySend(3));
  EXPECT_FALSE(c.TrySend(4)) << "full";
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.TryRecv(), 2);
  EXPECT_EQ(c.Recv(), 3);
  EXPECT_EQ(c.TryRecv(), std::nullopt);
}

// The buffer grows as values wait: the order holds across growths that find the ring wrapped,
// and the capacity stays the bound, whatever the sizes it grows through.
TEST(ChanTest, BufferGrowsInOrderUpToItsCapacity) {
  for (size_t cap : {1u, 7u, 8u, 9u, 100u, 2000u}) {
    Chan<int> c(cap);
    int sent = 0;
    int received = 0;
    auto send = [&] { return c.TrySend(sent) && ++sent > 0; };
    // Two in, one out: each growth comes after the head has moved on.
    while (send() && send()) ASSERT_EQ(c.TryRecv(), received++) << cap;
    EXPECT_EQ(c.Len(), cap);
    EXPECT_FALSE(c.TrySend(-1)) << "full at " << cap;
    for (size_t i = 0; i < (cap + 1) / 2; ++i) ASSERT_EQ(c.TryRecv(), received++) << cap;
    while (send()) {
    }
    while (auto v = c.TryRecv()) ASSERT_EQ(*v, received++) << cap;
    EXPECT_EQ(received, sent) << cap;
  }
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<int> c(2);
  ASSERT_TRUE(c.Send(7));
  EXPECT_TRUE(c.Close());
  EXPECT_FALSE(c.Close()) << "second close reports false";
  EXPECT_FALSE(c.Send(8)) << "send on closed channel fails, does not abort";
  EXPECT_FALSE(c.TrySend(8));
  EXPECT_EQ(c.Recv(), 7);
  EXPECT_EQ(c.Recv(), std::nullopt);
  int v = 0;
  EXPECT_EQ(c.TryRecv(v), RecvStatus::kClosed);
}

TEST(ChanTest, TryRecvTellsEmptyFromClosed) {
  Chan<int> c(1);
  int v = 0;
  EXPECT_EQ(c.TryRecv(v), RecvStatus::kEmpty);
  c.TrySend(5);
  EXPECT_EQ(c.TryRecv(v), RecvStatus::kValue);
  EXPECT_EQ(v, 5);
}

TEST(ChanTest, BlockedSenderWakesOnReceive) {
  Chan<int> c(1);
  c.TrySend(1);
  std::atomic<bool> sent{false};
  Thread t("sender", [&] {
    EXPECT_TRUE(c.Send(2));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(c.Recv(), 1);
  t.Join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(c.Recv(), 2);
}

TEST(ChanTest, BlockedSenderFailsOnClose) {
  Chan<int> c(1);
  c.TrySend(1);
  std::atomic<int> result{-1};
  Thread t("sender", [&] { result = c.Send(2) ? 1 : 0; });
  std::this_thread::sleep_for(10ms);
  c.Close();
  t.Join();
  EXPECT_EQ(result, 0);
}

TEST(ChanTest, BlockedReceiverWakesOnClose) {
  Chan<int> c(1);
  std::optional<int> got = 42;
  Thread t("recv", [&] { got = c.Recv(); });
  std::this_thread::sleep_for(10ms);
  c.Close();
  t.Join();
  EXPECT_EQ(got, std::nullopt);
}

// The scheduler state of a thread of this process ('S' while it sleeps) and the number of
// times it was switched out, from /proc.
struct ThreadActivity {
  char state = '?';
  long switches = -1;
};

ThreadActivity Activity(pid_t tid) {
  ThreadActivity a;
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');  // the name may hold blanks and parentheses
  if (paren != std::string::npos && paren + 2 < text.size()) a.state = text[paren + 2];
  std::ifstream status(dir + "/status");
  long total = 0;
  int found = 0;
  for (std::string line; std::getline(status, line);) {
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      if (line.rfind(key, 0) == 0) {
        total += std::stol(line.substr(std::strlen(key)));
        ++found;
      }
    }
  }
  if (found == 2) a.switches = total;
  return a;
}

// Waits until every task is blocked. Asleep is not yet blocked: a task may be asleep on a
// channel's lock, which another of them holds, on its way to its wait. It is blocked once it
// stays asleep and is not switched for a while; a spinning task never gets there.
template <size_t N>
bool WaitUntilBlocked(const std::atomic<pid_t> (&ids)[N]) {
  long seen[N];
  std::fill(std::begin(seen), std::end(seen), -1);
  for (int round = 0; round < 200; ++round) {
    bool asleep = true, same = true;
    for (size_t i = 0; i < N; ++i) {
      const ThreadActivity a = ids[i] == 0 ? ThreadActivity{} : Activity(ids[i]);
      asleep = asleep && a.state == 'S';
      same = same && a.switches == seen[i] && a.switches >= 0;
      seen[i] = a.switches;
    }
    if (asleep && same) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// Yields until `attempt` succeeds, for at most a minute. It never sleeps on a channel: inside a
// DeferWakeups scope that would wake what the scope holds back.
template <class F>
bool SpinUntil(F&& attempt) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitLimit;
  while (!attempt()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A task blocked on a channel sleeps: it must not spin on its own wake-up. A blocked task is
// asleep whenever it is looked at and is never switched out, since it never runs; one that
// spins is found running, or switched out again and again.
TEST(ChanTest, BlockedReceiversAndSelectsStayAsleep) {
  Chan<int> c(1), u(0);
  struct CloseAtEnd {
    Chan<int>& c;
    Chan<int>& u;
    ~CloseAtEnd() {
      c.Close();
      u.Close();
    }
  };
  std::atomic<pid_t> ids[3] = {0, 0, 0};
  Thread a("blocked-recv", [&] {
    ids[0] = gettid();
    (void)c.Recv();
  });
  Thread b("blocked-select", [&] {
    ids[1] = gettid();
    (void)Select().Recv(c).Recv(u).WaitFor(10s, RealClock());
  });
  Thread d("blocked-unbuf", [&] {
    ids[2] = gettid();
    (void)u.Recv();
  });
  CloseAtEnd close_at_end{c, u};  // before the threads are joined, on every path
  ASSERT_TRUE(WaitUntilBlocked(ids)) << "the blocked tasks are not all asleep: they spin";
  long before[3];
  for (int i = 0; i < 3; ++i) before[i] = Activity(ids[i]).switches;
  // A while for a spinning task to show itself.
  for (int n = 0; n < 30; ++n) {
    std::this_thread::sleep_for(10ms);
    for (const auto& id : ids) EXPECT_EQ(Activity(id).state, 'S') << "task " << id << " ran";
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(before[i], 0) << "no switch counts in /proc";
    EXPECT_EQ(Activity(ids[i]).switches, before[i]) << "task " << ids[i] << " woke while blocked";
  }
}

// Inside a DeferWakeups scope a send or a close completes the parked parties at once, but
// wakes them only when the scope ends, so that they do not wake into the sender's own lock.
TEST(DeferWakeupsTest, PartiesCompletedInTheScopeWakeWhenItEnds) {
  for (const bool close : {false, true}) {
    Chan<int> c(0);
    std::atomic<int> returned{0};
    std::atomic<pid_t> ids[2] = {0, 0};
    std::optional<int> got[2];
    auto receiver = [&](int i) {
      return [&, i] {
        ids[i] = gettid();
        got[i] = c.Recv();
        ++returned;
      };
    };
    Thread a("parked-a", receiver(0));
    Thread b("parked-b", receiver(1));
    {
      DeferWakeups defer;
      if (close) {
        // Both parked in their receive before the close completes them.
        EXPECT_TRUE(WaitUntilBlocked(ids));
        EXPECT_TRUE(c.Close());
      } else {
        // An unbuffered send succeeds only on a parked receiver: each completes one.
        for (int v : {10, 11}) {
          EXPECT_TRUE(SpinUntil([&] { return c.TrySend(v); }))
              << "no parked receiver took " << v << " within a minute";
        }
      }
      // A while for a woken receiver to show itself; on a sound build they stay put.
      for (int i = 0; i < 100 && returned.load() == 0; ++i) std::this_thread::sleep_for(2ms);
      EXPECT_EQ(returned.load(), 0) << "woken inside the scope (close=" << close << ")";
    }
    a.Join();
    b.Join();
    EXPECT_EQ(returned.load(), 2);
    if (close) {
      EXPECT_EQ(got[0], std::nullopt);
      EXPECT_EQ(got[1], std::nullopt);
    } else {
      EXPECT_EQ(got[0].value_or(0) + got[1].value_or(0), 21);
    }
  }
}

// A party held back by the scope is woken before the scope's thread waits itself: it may be
// the one to answer.
TEST(DeferWakeupsTest, WaitingInTheScopeWakesWhatWasHeldBack) {
  Chan<int> ask(0), answer(3);
  Thread t("answers", [&] {
    while (auto v = ask.Recv()) answer.Send(*v + 1);
  });
  {
    DeferWakeups defer;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(SpinUntil([&] { return ask.TrySend(i); }))  // the answerer is parked
          << "the answerer did not wait for question " << i << " within a minute";
      int v = -1;
      EXPECT_EQ(answer.RecvFor(v, 10s, RealClock()), RecvStatus::kValue)
          << "the answerer was never woken";
      EXPECT_EQ(v, i + 1);
    }
    ask.Close();
  }
  t.Join();
}

TEST(ChanTest, RecvForTimesOut) {
  Chan<int> c(1);
  int v = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.RecvFor(v, 30ms, RealClock()), RecvStatus::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(ChanTest, UnbufferedNeedsAWaitingReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1)) << "nobody is receiving";
  std::optional<int> got;
  Thread t("recv", [&] { got = c.Recv(); });
  EXPECT_TRUE(c.Send(9));
  t.Join();
  EXPECT_EQ(got, 9);
}

// A select parked on an unbuffered channel that then takes another case must leave the channel
// empty and its sender unserved. A manual clock's pending deadline tells that the select is
// parked.
TEST(ChanTest, UnbufferedSendCompletesOnlyWhenTheReceiverTakesIt) {
  enum class Other { kValue, kClose, kSendTaken, kTimeout };
  for (Other other : {Other::kValue, Other::kClose, Other::kSendTaken, Other::kTimeout}) {
    SCOPED_TRACE(static_cast<int>(other));
    ManualClock clock;
    Chan<int> a(0), b(0), out(0);
    std::optional<int> va, vb;
    bool sent = false;
    int k = -9;
    Thread r("select", [&] {
      k = Select().Recv(a, &va).Recv(b, &vb).Send(out, 7, &sent).WaitFor(1h, clock);
    });
    ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the select"));
    int want = -9;
    switch (other) {
      case Other::kValue:
        EXPECT_TRUE(b.TrySend(2));
        want = 1;
        break;
      case Other::kClose:
        b.Close();
        want = 1;
        break;
      case Other::kSendTaken:
        EXPECT_EQ(out.TryRecv(), 7);
        want = 2;
        break;
      case Other::kTimeout:
        clock.Advance(1h);
        want = kSelectTimeout;
        break;
    }
    EXPECT_FALSE(a.TrySend(1)) << "the select has committed to another case";
    r.Join();
    EXPECT_EQ(k, want);
    EXPECT_EQ(va, std::nullopt);
    EXPECT_EQ(a.Len(), 0u);
    EXPECT_EQ(vb, other == Other::kValue ? std::optional<int>(2) : std::nullopt);
    EXPECT_EQ(sent, other == Other::kSendTaken);
    EXPECT_EQ(clock.Pending(), 0u);
  }
}

// Two senders race for one parked select: exactly one of them is served.
TEST(ChanTest, ParkedSelectTakesExactlyOneOfTwoRacingSends) {
  ManualClock clock;
  for (int round = 0; round < 300; ++round) {
    Chan<int> a(0), b(0);
    std::optional<int> va, vb;
    int k = -9;
    Thread r("select", [&] { k = Select().Recv(a, &va).Recv(b, &vb).WaitFor(1h, clock); });
    ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the select"));
    std::atomic<int> served{0};
    {
      Thread sa("a", [&] { served += a.TrySend(1) ? 1 : 0; });
      Thread sb("b", [&] { served += b.TrySend(2) ? 10 : 0; });
    }
    r.Join();
    ASSERT_TRUE(served == 1 || served == 10) << served;
    EXPECT_EQ(k, served == 1 ? 0 : 1);
    EXPECT_EQ(served == 1 ? va : vb, served == 1 ? 1 : 2);
  }
}

// The hand-off without a clock: a receiver selects on a value queue and a stop signal, and
// leaves once stopped, while a producer offers values. Every value the producer was told was
// taken has been received.
TEST(ChanTest, NoValueIsLeftBehindByAReceiverThatStopped) {
  int offered = 0, taken = 0, received = 0;
  for (int round = 0; round < 300; ++round) {
    Chan<int> values(0);
    OneShot stop, started;
    int got = 0;
    Thread r("receiver", [&] {
      started.Raise();
      for (;;) {
        std::optional<int> v;
        if (Select().Recv(values, &v).Recv(stop.C()).Wait() == 1) return;
        ++got;
      }
    });
    started.Wait();
    for (int i = 0; i < 50; ++i) {
      if (i == 25) stop.Raise();
      ++offered;
      if (values.TrySend(i)) ++taken;
    }
    r.Join();
    received += got;
    EXPECT_EQ(values.Len(), 0u);
  }
  EXPECT_EQ(taken, received) << "of " << offered << " offered";
}

TEST(ChanTest, BlockedSendsOnUnbufferedChannel) {
  ManualClock clock;
  Chan<int> c(0);
  int k = -9;
  bool sent = false;
  Thread s("send", [&] { k = Select().Send(c, 5, &sent).WaitFor(1h, clock); });
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the blocked send"));
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(c.Recv(), 5);
  s.Join();
  EXPECT_EQ(k, 0);
  EXPECT_TRUE(sent);

  // Blocked senders are served in order, and fail once the channel is closed.
  std::vector<Thread> senders;
  std::vector<int> results(3, -1);
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back("send", [&, i] {
      bool ok = false;
      results[i] = Select().Send(c, i, &ok).WaitFor(1h, clock) == 0 && ok;
    });
    ASSERT_TRUE(testsupport::PendingWithin(clock, static_cast<size_t>(i + 1),
                                           "blocked send " + std::to_string(i)));
  }
  EXPECT_EQ(c.Recv(), 0);
  EXPECT_EQ(c.Recv(), 1);
  c.Close();
  senders.clear();
  EXPECT_EQ(results, (std::vector<int>{1, 1, 0}));
  EXPECT_FALSE(c.Send(3));
}

// A sender parked on a full buffered channel puts its value behind the buffered ones.
TEST(ChanTest, ParkedSenderRefillsTheBufferInOrder) {
  ManualClock clock;
  Chan<int> c(2);
  c.TrySend(1);
  c.TrySend(2);
  Thread s("send", [&] { (void)Select().Send(c, 3).WaitFor(1h, clock); });
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the sender on the full channel"));
  EXPECT_EQ(c.Recv(), 1);
  s.Join();
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_EQ(c.Recv(), 2);
  EXPECT_EQ(c.Recv(), 3);
}

// A receiver that sleeps until its deadline is not woken by a quiet value, which waits in the
// buffer; a value that is not quiet, a full buffer or the close wakes it with the oldest one.
TEST(ChanTest, QuietValuesWaitInTheBufferUntilSomethingElseWakesTheReceiver) {
  struct Case {
    const char* what;
    std::function<void(const Chan<int>&)> wake;  // after the quiet 1 is in the buffer
    std::vector<int> rest;                       // received after the 1, in order
    bool closed;
  };
  const std::vector<Case> cases = {
      {"a value that is not quiet", [](const Chan<int>& c) { (void)c.Send(-2); }, {-2}, false},
      {"a full buffer",
       [](const Chan<int>& c) {
         (void)c.Send(3);
         (void)c.Send(5);
       },
       {3, 5},
       false},
      {"the close", [](const Chan<int>& c) { (void)c.Close(); }, {}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    ManualClock clock;
    Chan<int> c(2);
    c.SetQuiet([](int v) { return v > 0; });
    std::optional<int> got;
    int k = -9;
    Thread r("recv", [&] { k = Select().Recv(c, &got).WaitFor(1h, clock); });
    ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the receiver"));
    ASSERT_TRUE(c.Send(1));
    EXPECT_EQ(c.Len(), 1u) << "the quiet value was handed to the receiver";
    tc.wake(c);
    r.Join();
    EXPECT_EQ(k, 0);
    EXPECT_EQ(got, std::optional<int>(1));
    for (int want : tc.rest) EXPECT_EQ(c.TryRecv(), std::optional<int>(want));
    int v = 0;
    EXPECT_EQ(c.TryRecv(v), tc.closed ? RecvStatus::kClosed : RecvStatus::kEmpty);
  }
}

// Until its deadline, then: the quiet values are there, in order; without the filter values
// are handed over as ever.
TEST(ChanTest, AReceiverAsleepTillItsDeadlineFindsTheQuietValues) {
  ManualClock clock;
  Chan<int> c(4);
  c.SetQuiet([](int v) { return v > 0; });
  int k = -9;
  Thread r("recv", [&] { k = Select().Recv(c).WaitFor(1s, clock); });
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the receiver"));
  c.Send(1);
  c.Send(2);
  clock.Advance(1s);
  r.Join();
  EXPECT_EQ(k, kSelectTimeout);
  EXPECT_EQ(c.TryRecv(), std::optional<int>(1));
  EXPECT_EQ(c.TryRecv(), std::optional<int>(2));

  c.SetQuiet({});
  std::optional<int> got;
  Thread r2("recv", [&] { k = Select().Recv(c, &got).WaitFor(1h, clock); });
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the receiver"));
  c.Send(3);
  r2.Join();
  EXPECT_EQ(got, std::optional<int>(3));
}

TEST(SelectTest, SendAndReceiveOnOneChannelPairWithOthers) {
  ManualClock clock;
  Chan<int> c(0);
  std::optional<int> got;
  bool sent = false;
  int k = -9;
  Thread r("select", [&] { k = Select().Recv(c, &got).Send(c, 4, &sent).WaitFor(1h, clock); });
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the select"));
  EXPECT_TRUE(c.TrySend(9));
  r.Join();
  EXPECT_EQ(k, 0);
  EXPECT_EQ(got, 9);
  EXPECT_FALSE(sent);
  EXPECT_EQ(c.TryRecv(), std::nullopt) << "its send case was withdrawn";
}

TEST(ChanTest, AbsentChannelIsNeverReady) {
  Chan<int> none;
  EXPECT_FALSE(none.valid());
  EXPECT_FALSE(none.TrySend(1));
  EXPECT_EQ(none.TryRecv(), std::nullopt);
  Chan<int> other(1);
  other.TrySend(3);
  std::optional<int> a, b;
  EXPECT_EQ(Select().Recv(none, &a).Recv(other, &b).Wait(), 1);
  EXPECT_EQ(b, 3);
}

TEST(SelectTest, PicksTheReadyCase) {
  Chan<int> a(1), b(1);
  b.TrySend(5);
  std::optional<int> va, vb;
  EXPECT_EQ(Select().Recv(a, &va).Recv(b, &vb).Wait(), 1);
  EXPECT_EQ(vb, 5);
}

TEST(SelectTest, TryReturnsDefaultWhenNothingIsReady) {
  Chan<int> a(1);
  EXPECT_EQ(Select().Recv(a).Try(), kSelectDefault);
}

TEST(SelectTest, TimeoutWhenNothingArrives) {
  Chan<int> a(1);
  EXPECT_EQ(Select().Recv(a).WaitFor(20ms, RealClock()), kSelectTimeout);
}

TEST(SelectTest, ClosedChannelFiresWithNullopt) {
  Chan<std::string> a(1);
  a.Close();
  std::optional<std::string> v = "x";
  EXPECT_EQ(Select().Recv(a, &v).WaitFor(1s, RealClock()), 0);
  EXPECT_EQ(v, std::nullopt);
}

TEST(SelectTest, SendCaseOnClosedChannelReportsFailure) {
  Chan<int> a(1);
  a.Close();
  bool sent = true;
  EXPECT_EQ(Select().Send(a, 1, &sent).WaitFor(1s, RealClock()), 0);
  EXPECT_FALSE(sent);
}

TEST(SelectTest, WakesWhenAnotherTaskSends) {
  Chan<int> a(1), b(1);
  OneShot stop;
  Thread t("sender", [&] {
    std::this_thread::sleep_for(10ms);
    b.Send(11);
  });
  std::optional<int> va, vb;
  int k = Select().Recv(a, &va).Recv(b, &vb).Recv(stop.C()).WaitFor(5s, RealClock());
  EXPECT_EQ(k, 1);
  EXPECT_EQ(vb, 11);
}

TEST(SelectTest, FairAmongReadyCases) {
  Chan<int> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    a.TrySend(i);
    b.TrySend(i);
  }
  int counts[2] = {0, 0};
  for (int i = 0; i < 1000; ++i) {
    int k = Select().Recv(a).Recv(b).Wait();
    ASSERT_GE(k, 0);
    counts[k]++;
  }
  EXPECT_GT(counts[0], 350);
  EXPECT_GT(counts[1], 350);
}

// Many producers and consumers: nothing lost, nothing duplicated (run under TSan too).
TEST(ChanTest, ManyProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 3, kPer = 5000;
  Chan<int> c(16);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<Thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back("consumer", [&] {
      while (auto v = c.Recv()) {
        sum += *v;
        count++;
      }
    });
  }
  {
    std::vector<Thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back("producer", [&, p] {
        for (int i = 0; i < kPer; ++i) ASSERT_TRUE(c.Send(p * kPer + i));
      });
    }
  }
  c.Close();
  consumers.clear();
  const long n = kProducers * kPer;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(OneShotTest, RaiseOnceAndWait) {
  OneShot s;
  EXPECT_FALSE(s.Raised());
  EXPECT_FALSE(s.WaitFor(5ms, RealClock()));
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise());
  EXPECT_TRUE(s.Raised());
  EXPECT_TRUE(s.WaitFor(5ms, RealClock()));
  s.Wait();
}

}  // namespace
}  // namespace qx::runtime
