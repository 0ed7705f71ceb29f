// Channel hand-off between two tasks, and a select over two channels.
#include <benchmark/benchmark.h>

#include "core/runtime/chan.h"
#include "core/runtime/task.h"

namespace qx::runtime {
namespace {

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
    ->Arg(1)
    ->Arg(64)
    ->Arg(1024)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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

}  // namespace
}  // namespace qx::runtime
