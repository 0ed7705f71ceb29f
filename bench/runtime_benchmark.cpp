// Channel hand-off between two tasks, select, timers with many pending, and the wake-ups of the
// real clock's thread.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"

namespace qx::runtime {
namespace {

using namespace std::chrono_literals;

void BM_ChanSendRecvTwoTasks(benchmark::State& state) {
  const size_t cap = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Chan<int64_t> c(cap);
    constexpr int64_t kN = 100000;
    state.ResumeTiming();
    Thread consumer("consumer", [&] {
      int64_t sum = 0;
      while (auto v = c.Recv()) sum += *v;
      benchmark::DoNotOptimize(sum);
    });
    for (int64_t i = 0; i < kN; ++i) c.Send(i);
    c.Close();
    consumer.Join();
    state.SetItemsProcessed(state.items_processed() + kN);
  }
}
BENCHMARK(BM_ChanSendRecvTwoTasks)
    ->Arg(0)
    ->Arg(1)
    ->Arg(64)
    ->Arg(1024)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A request and its reply over unbuffered channels: two hand-offs per round trip.
void BM_UnbufferedPingPong(benchmark::State& state) {
  Chan<int64_t> ping(0), pong(0);
  Thread echo("echo", [&] {
    while (auto v = ping.Recv()) pong.Send(*v);
  });
  int64_t i = 0;
  for (auto _ : state) {
    ping.Send(i++);
    benchmark::DoNotOptimize(pong.Recv());
  }
  ping.Close();
  echo.Join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnbufferedPingPong)->UseRealTime();

// The hand-off into a select that waits on two channels.
void BM_UnbufferedSendIntoSelect(benchmark::State& state) {
  Chan<int64_t> values(0), other(0);
  Thread receiver("select", [&] {
    for (;;) {
      std::optional<int64_t> v;
      if (Select().Recv(values, &v).Recv(other).Wait() != 0 || !v) return;
      benchmark::DoNotOptimize(*v);
    }
  });
  int64_t i = 0;
  for (auto _ : state) values.Send(i++);
  values.Close();
  receiver.Join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnbufferedSendIntoSelect)->UseRealTime();

void BM_ChanTrySendTryRecvOneTask(benchmark::State& state) {
  Chan<int64_t> c(64);
  int64_t i = 0;
  for (auto _ : state) {
    c.TrySend(i++);
    benchmark::DoNotOptimize(c.TryRecv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanTrySendTryRecvOneTask);

void BM_SelectTwoReady(benchmark::State& state) {
  Chan<int64_t> a(1), b(1);
  std::optional<int64_t> va, vb;
  for (auto _ : state) {
    a.TrySend(1);
    b.TrySend(2);
    Select().Recv(a, &va).Recv(b, &vb).Wait();
    a.TryRecv();
    b.TryRecv();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectTwoReady);

// One schedule and one cancel with `range(0)` other callbacks pending, on a manual clock and on
// the real one (whose pending callbacks are an hour away, so none runs meanwhile).
template <class MakeClock>
void TimerScheduleCancel(benchmark::State& state, MakeClock make) {
  auto holder = make();
  Clock& clock = *holder;
  const int64_t pending = state.range(0);
  std::vector<Clock::TimerId> ids;
  ids.reserve(static_cast<size_t>(pending));
  for (int64_t i = 0; i < pending; ++i) {
    ids.push_back(clock.Schedule(1h + std::chrono::microseconds(i * 7919 % 100000), [](Time) {}));
  }
  int64_t i = 0;
  for (auto _ : state) {
    auto id = clock.Schedule(1h + std::chrono::microseconds(i++ % 100000), [](Time) {});
    benchmark::DoNotOptimize(clock.Cancel(id));
  }
  for (auto id : ids) clock.Cancel(id);
  state.SetItemsProcessed(state.iterations());
}

void BM_TimerScheduleCancelManual(benchmark::State& state) {
  TimerScheduleCancel(state, [] { return std::make_unique<ManualClock>(); });
}
BENCHMARK(BM_TimerScheduleCancelManual)->Arg(0)->Arg(1000)->Arg(100000);

void BM_TimerScheduleCancelReal(benchmark::State& state) {
  struct Unowned {
    Clock* c = &RealClock();
    Clock& operator*() const { return *c; }
  };
  TimerScheduleCancel(state, [] { return Unowned{}; });
}
BENCHMARK(BM_TimerScheduleCancelReal)->Arg(0)->Arg(100000);

// Cancelling one of 100k pending timers picked at random, with its replacement.
void BM_TimerCancelAmong100k(benchmark::State& state) {
  ManualClock clock;
  constexpr size_t kPending = 100000;
  std::vector<Clock::TimerId> ids;
  for (size_t i = 0; i < kPending; ++i) ids.push_back(clock.Schedule(1h + i * 1us, [](Time) {}));
  uint64_t x = 88172645463325252ull;
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const size_t k = x % kPending;
    benchmark::DoNotOptimize(clock.Cancel(ids[k]));
    ids[k] = clock.Schedule(1h + k * 1us, [](Time) {});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerCancelAmong100k);

// Voluntary context switches of the real clock's thread: each one is a wake-up.
int64_t ClockThreadSwitches() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int64_t out = -1;
  while (dirent* e = readdir(dir)) {
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "qx-clock") continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out = std::stoll(line.substr(24));
    }
  }
  closedir(dir);
  return out;
}

// Wake-ups of the real clock's thread per second while a 100 ms periodic timer runs and another
// task schedules (and cancels) far-away callbacks `range(0)` times a second: only the ticks
// should wake it.
void BM_RealClockWakeups(benchmark::State& state) {
  Clock& clock = RealClock();
  const int64_t schedules_per_second = state.range(0);
  for (auto _ : state) {
    OneShot stop;
    PeriodicTimer tick(clock, 100ms);
    Thread reader("ticks", [&] {
      while (Select().Recv(tick.C()).Recv(stop.C()).Wait() == 0) {
      }
    });
    Thread scheduler("scheduler", [&] {
      if (schedules_per_second == 0) return;
      const Duration gap = Duration(std::chrono::seconds(1)) / schedules_per_second;
      std::vector<Clock::TimerId> ids;
      // Half a gap out of phase with the ticks, so that the two never meet on the clock's lock
      // (a wait for the lock would count as a wake-up).
      if (stop.WaitFor(gap / 2, RealClock())) return;
      while (!stop.WaitFor(gap, RealClock())) ids.push_back(clock.Schedule(1h, [](Time) {}));
      for (auto id : ids) clock.Cancel(id);
    });
    const int64_t before = ClockThreadSwitches();
    const auto start = SteadyNow();
    (void)stop.WaitFor(2s, RealClock());  // never raised: just the measuring time
    const double seconds = std::chrono::duration<double>(SteadyNow() - start).count();
    const int64_t after = ClockThreadSwitches();
    stop.Raise();
    state.counters["wakeups_per_s"] = static_cast<double>(after - before) / seconds;
  }
}
BENCHMARK(BM_RealClockWakeups)
    ->Arg(0)
    ->Arg(100)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Voluntary context switches of this process's threads whose name starts with `prefix`.
int64_t ThreadSwitches(const std::string& prefix) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int64_t out = 0;
  while (dirent* e = readdir(dir)) {
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.rfind(prefix, 0) != 0) continue;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out += std::stoll(line.substr(24));
    }
  }
  closedir(dir);
  return out;
}

// One tick handed to 10 parked subscribers under the ticker's own lock, which each of them then
// takes briefly (as a subscriber reading the ticker's counters does), with the wake-ups held back
// until that lock is released (range(0) = 1) or not (0). `switches_per_tick` counts the
// subscribers' sleeps: 1 per subscriber is the least a tick can cost.
void BM_TickFanOut(benchmark::State& state) {
  const bool defer = state.range(0) != 0;
  constexpr int kSubscribers = 10;
  Mutex ticker;
  std::vector<Chan<int>> subs;
  for (int i = 0; i < kSubscribers; ++i) subs.emplace_back(1);
  Chan<int> acks(kSubscribers);
  std::vector<Thread> threads;
  for (int i = 0; i < kSubscribers; ++i) {
    threads.emplace_back("fanout-" + std::to_string(i), [&, i] {
      while (auto v = subs[static_cast<size_t>(i)].Recv()) {
        { MutexLock l(ticker); }
        acks.Send(*v);
      }
    });
  }
  auto tick = [&](int v) {
    std::optional<DeferWakeups> held;
    if (defer) held.emplace();
    MutexLock l(ticker);
    for (auto& c : subs) c.TrySend(v);
  };
  for (int i = 0; i < 100; ++i) {  // every subscriber parked once
    tick(i);
    for (int k = 0; k < kSubscribers; ++k) acks.Recv();
  }
  const int64_t before = ThreadSwitches("fanout-");
  int v = 0;
  for (auto _ : state) {
    tick(v++);
    for (int k = 0; k < kSubscribers; ++k) acks.Recv();
  }
  const int64_t after = ThreadSwitches("fanout-");
  for (auto& c : subs) c.Close();
  threads.clear();
  state.counters["switches_per_tick"] =
      static_cast<double>(after - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickFanOut)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace qx::runtime
