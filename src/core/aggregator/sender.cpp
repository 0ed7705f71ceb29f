#include "core/aggregator/sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>

#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::aggregator {
namespace internal {
namespace {

struct WallSecond {
  uint32_t second;  // Unix seconds, low 32 bits
  int64_t ns;       // nanoseconds within that second
};

WallSecond ReadClock(runtime::Time at) {
  const auto since = at.time_since_epoch();
  const auto s = std::chrono::floor<std::chrono::seconds>(since);
  return {static_cast<uint32_t>(s.count()),
          std::chrono::duration_cast<std::chrono::nanoseconds>(since - s).count()};
}

// The first wait before the pacing tick, so that agents started together do not tick together.
runtime::Duration RandomFirstWait(runtime::Clock& clock) {
  std::mt19937_64 gen(static_cast<uint64_t>(clock.Now().time_since_epoch().count()));
  std::uniform_int_distribution<int64_t> dist(0, kTickNs - 1);
  return runtime::Duration(dist(gen));
}

}  // namespace

std::string CountPointName(std::string_view agentName) {
  if (agentName.empty()) return "";
  std::string name = "agents.";
  telemetry::ScrubMetricNameComponent(name, agentName);
  name += ".metrics_sent.count";
  return name;
}

void AddPointCount(telemetry::Sample& s, const std::string& count_name) {
  const size_t n = s.Size();
  if (n == 0 || count_name.empty()) return;
  s.Set({count_name, static_cast<double>(n), 'c'});
}

std::string Counters::Line(std::string_view sender, std::string_view addr, bool exiting) const {
  return fmt::format(
      "{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})",
      sender, addr, exiting ? " (exiting)" : "", metrics, bytes, writes, write_errors,
      last_error ? last_error->message() : "<nil>");
}

// ---- packed form ----

PacketSender::PacketSender(Client& client, std::string count_name, Logger& logger,
                           runtime::Clock& clock)
    : client_(client),
      count_name_(std::move(count_name)),
      logger_(logger),
      clock_(clock),
      buf_(kBatch * kMaxDatagramSize) {}

void PacketSender::OnSample(telemetry::Sample s) { OnSample(std::move(s), clock_.Now()); }

void PacketSender::OnSample(telemetry::Sample s, runtime::Time at) {
  AddPointCount(s, count_name_);
  const WallSecond now = ReadClock(at);
  if (s.Timestamp.seconds() < now.second) {  // an earlier second never waits
    Send(s);
    Flush();
    return;
  }
  if (now.ns < kWindowNs) {
    held_points_ += static_cast<int64_t>(s.Size());
    held_.push_back(std::move(s));
    return;
  }
  if (!held_.empty()) Drain(true, now.ns - kTickNs);
  if (held_points_ != 0) {
    average_ = (static_cast<double>(held_points_) + 14 * average_) / 15;
    held_points_ = 0;
  }
  Send(s);
  Flush();
}

void PacketSender::OnTick() {
  const int64_t ns = ReadClock(clock_.Now()).ns;
  if (ns > kTickNs) Drain(ns > kWindowNs, ns - kTickNs);
  Flush();
}

void PacketSender::OnCounterTick() {
  logger_.Info(counters_.Line("sendGobsToAggregatorPacket", client_.Addr(), false));
  counters_ = Counters{};
}

void PacketSender::OnClose() {
  Drain(true, 0);
  Flush();
  logger_.Info(counters_.Line("sendGobsToAggregatorPacket", client_.Addr(), true));
}

void PacketSender::Drain(bool flush, int64_t elapsed_ns) {
  if (held_.empty()) return;
  if (flush) {
    for (const auto& s : held_) Send(s);
    held_.clear();
    sent_ = 0;
    return;
  }
  const double share = static_cast<double>(elapsed_ns) / static_cast<double>(kWindowNs);
  const auto lag = static_cast<int64_t>(share * average_ - static_cast<double>(sent_));
  const int64_t cap = (static_cast<int64_t>(3 * average_) + 25) / 50;
  const int64_t target = sent_ + std::min(lag, cap);
  do {  // at least one sample per drain
    telemetry::Sample s = std::move(held_.front());
    held_.pop_front();
    sent_ += static_cast<int64_t>(s.Size());
    Send(s);
  } while (sent_ < target && !held_.empty());
}

void PacketSender::Send(const telemetry::Sample& s) {
  if (!s.Points) return;
  // The points are packed from the map, in its order, where the sample keeps them.
  auto rest = s.Points->cbegin();
  const auto end = s.Points->cend();
  while (rest != end) {
    if (batched_ == kBatch) Flush();
    const std::span<char> slot(buf_.data() + batched_ * kMaxDatagramSize, kMaxDatagramSize);
    const Packed p = encodeObservationsBinbuf(s.Host, s.Timestamp, rest, end, slot);
    if (p.Count == 0) {
      // This one point can never be packed (its name is too long); the others still go. The
      // datagrams before it are written first, so that the errors keep their order.
      Flush();
      counters_.Fail(runtime::Error("encodeObservationsBinbuf returned 0"));
      ++rest;
      continue;
    }
    rest = std::next(rest, static_cast<std::ptrdiff_t>(p.Count));
    counters_.metrics += static_cast<int64_t>(p.Count);
    counters_.bytes += static_cast<int64_t>(p.Datagram.size());
    ++counters_.writes;
    batch_[batched_] = p.Datagram;
    batch_counts_[batched_] = p.Count;
    ++batched_;
  }
}

void PacketSender::Flush() {
  if (batched_ == 0) return;
  const size_t n = std::exchange(batched_, 0);
  client_.WriteBatch(std::span<const std::string_view>(batch_.data(), n),
                     [&](size_t i, const runtime::Result<size_t>& w) {
                       if (!w.ok()) {
                         counters_.Fail(w.error());
                         client_.Reset();
                       } else if (*w != batch_[i].size()) {
                         counters_.Fail(runtime::Error(fmt::format(
                             "error sending gob ({} obs {} bytes) to aggregator: sent {} bytes",
                             batch_counts_[i], batch_[i].size(), *w)));
                         client_.Reset();
                       }
                     });
}

PaceTicks::PaceTicks(runtime::Clock& clock, runtime::Duration period)
    : clock_(clock), period_(period), origin_(clock.Now()) {}

void PaceTicks::Arm(int64_t quiet_ns) {
  if (due_) return;
  ArmAfter(clock_.Now(), quiet_ns);
}

void PaceTicks::ArmInNextSecond(int64_t quiet_ns) {
  if (due_) return;
  const runtime::Time now = clock_.Now();
  ArmAfter(std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1), quiet_ns);
}

void PaceTicks::ArmAfter(runtime::Time from, int64_t quiet_ns) {
  const runtime::Time now = clock_.Now();
  const runtime::SteadyTime mono = clock_.Monotonic();
  const runtime::Duration since = from - origin_;
  auto next = since < runtime::Duration::zero() ? 1 : since / period_ + 1;
  // Bounded: a second holds more than one point of the grid.
  for (int64_t i = 0; i * period_ < std::chrono::seconds(1); ++i) {
    const auto in_second = (origin_ + next * period_).time_since_epoch() % std::chrono::seconds(1);
    if (std::chrono::duration_cast<std::chrono::nanoseconds>(in_second).count() > quiet_ns) break;
    ++next;
  }
  due_wall_ = origin_ + next * period_;
  due_ = runtime::AddSaturating(mono, due_wall_ - now);
}

uint32_t QuietSecond(const PaceTicks& ticks, runtime::Time now) {
  if (!ticks.Due() || ticks.DueWall() <= now) return 0;
  const auto s = std::chrono::floor<std::chrono::seconds>(ticks.DueWall().time_since_epoch());
  if (ticks.DueWall().time_since_epoch() - s >= std::chrono::nanoseconds(kWindowNs)) return 0;
  return static_cast<uint32_t>(s.count());
}

namespace {

// The samples that waited in the queue for the tick due at `due`, in order, each taken as if
// it had woken the sender just before the tick (at the latest), as it would have; at most a
// queue's worth, so that busy producers cannot hold the tick up. False once the queue is closed
// (the sender has then ended).
bool TakeWaiting(PacketSender& sender, const runtime::Chan<telemetry::Sample>& samples,
                 runtime::Time due, runtime::Clock& clock) {
  for (size_t n = samples.Cap(); n > 0; --n) {
    telemetry::Sample s;
    switch (samples.TryRecv(s)) {
      case runtime::RecvStatus::kValue:
        sender.OnSample(std::move(s), std::min(due, clock.Now()));
        break;
      case runtime::RecvStatus::kClosed:
        sender.OnClose();
        return false;
      default:
        return true;
    }
  }
  return true;
}

// Lets the samples of a quiet second wait in the queue while the sender sleeps until its tick.
class QuietQueue {
 public:
  explicit QuietQueue(const runtime::Chan<telemetry::Sample>& samples) : samples_(samples) {
    samples_.SetQuiet([this](const telemetry::Sample& s) {
      const uint32_t q = second_.load(std::memory_order_relaxed);
      return q != 0 && s.Timestamp.seconds() >= q;
    });
  }
  ~QuietQueue() { samples_.SetQuiet({}); }
  QuietQueue(const QuietQueue&) = delete;
  QuietQueue& operator=(const QuietQueue&) = delete;

  // Set before the sender waits; the channel's lock orders it before the producers' reads.
  void Set(uint32_t second) { second_.store(second, std::memory_order_relaxed); }

 private:
  const runtime::Chan<telemetry::Sample>& samples_;
  std::atomic<uint32_t> second_{0};
};

}  // namespace

void PacketLoop(Client& client, const runtime::Chan<telemetry::Sample>& samples,
                const std::string& agentName, Logger& logger, runtime::Clock& clock) {
  PacketSender sender(client, CountPointName(agentName), logger, clock);
  runtime::PeriodicTimer counter_tick(clock, kCounterPeriod);
  runtime::SleepFor(clock, RandomFirstWait(clock));
  // A tick with nothing held back does nothing, nor does one in the first 29 ms of a second:
  // ticks are armed only while samples wait, and then not for those 29 ms.
  PaceTicks tick(clock, kTickPeriod);
  // While the armed tick falls in its second's window, a sample of that second would only be
  // held back until the tick: it waits in the queue instead, and the tick takes it. Once a tick
  // has sent the last of a second's list, the next second's first tick is armed at once, so
  // that its samples wait for it too: a second's batch then costs one wake-up per tick (and a
  // second with nothing ends the standing tick).
  QuietQueue quiet(samples);
  bool overdue_tick_first = false;
  bool standing = false;   // the armed tick is the next second's, with nothing held
  uint32_t ran_empty = 0;  // the second in which a tick last sent the list's last sample
  for (;;) {
    if (sender.Holding()) {
      if (standing) tick.Disarm();  // a sample of this second: its own tick, in this second
      standing = false;
      tick.Arm(kTickNs);
    } else if (!standing) {
      tick.Disarm();
      if (ran_empty == ReadClock(clock.Now()).second) {
        tick.ArmInNextSecond(kTickNs);
        standing = true;
      }
    }
    quiet.Set(QuietSecond(tick, clock.Now()));
    std::optional<telemetry::Sample> s;
    runtime::Select select;
    select.Recv(samples, &s).Recv(counter_tick.C());
    int k;
    if (!tick.Due()) {
      k = select.Wait();
    } else if (clock.Monotonic() < *tick.Due()) {
      // The pacing tick is the end of this wait: with the real clock the sender sleeps until
      // then on its own, without a timer on the clock's thread.
      k = select.WaitUntil(*tick.Due(), clock);
    } else {
      // Overdue while a sample may be waiting too: every other time the tick goes first, so
      // that neither starves the other.
      overdue_tick_first = !overdue_tick_first;
      k = overdue_tick_first ? runtime::kSelectTimeout : select.Try();
      if (k == runtime::kSelectDefault) k = runtime::kSelectTimeout;
    }
    quiet.Set(0);
    switch (k) {
      case runtime::kSelectTimeout: {
        tick.Taken();
        standing = false;
        if (!TakeWaiting(sender, samples, tick.DueWall(), clock)) return;
        const bool held = sender.Holding();
        sender.OnTick();
        if (held && !sender.Holding()) ran_empty = ReadClock(clock.Now()).second;
        break;
      }
      case 0:
        if (!s) {
          sender.OnClose();
          return;  // the timers stop as they go out of scope
        }
        sender.OnSample(std::move(*s));
        break;
      case 1:
        sender.OnCounterTick();
        break;
    }
  }
}

// ---- text form ----

TextSender::TextSender(Client& client, std::string count_name, Logger& logger)
    : client_(client), count_name_(std::move(count_name)), logger_(logger) {
  buf_.reserve(2 * kMaxDatagramSize);
}

void TextSender::OnSample(telemetry::Sample s) {
  if (s.Size() == 0) return;
  AddPointCount(s, count_name_);
  for (const auto& [key, p] : *s.Points) {
    encodeObservation(s.Host, p.Name, p.Type, s.Timestamp, buf_, p.Value, 0);
    ++counters_.metrics;
    if (buf_.size() >= kMaxDatagramSize) {
      Flush();
    } else {
      buf_ += '\n';
    }
  }
  if (!buf_.empty()) Flush();
}

void TextSender::Flush() {
  counters_.bytes += static_cast<int64_t>(buf_.size());
  ++counters_.writes;
  const runtime::Result<size_t> w = client_.Write(buf_);
  if (!w.ok()) {
    counters_.Fail(w.error());
  } else if (*w != buf_.size()) {
    counters_.Fail(runtime::Error(fmt::format(
        "error sending packet ({} bytes) to aggregator: sent {} bytes", buf_.size(), *w)));
  }
  buf_.clear();
}

void TextSender::OnCounterTick() {
  logger_.Info(counters_.Line("SendToAggregator", client_.Addr(), false));
  counters_ = Counters{};
}

void TextSender::OnClose() {
  logger_.Info(counters_.Line("SendToAggregator", client_.Addr(), true));
}

void TextLoop(Client& client, const runtime::Chan<telemetry::Sample>& samples,
              const std::string& agentName, Logger& logger, runtime::Clock& clock) {
  if (!client.IsPacketOriented()) runtime::Panic("plain over unix socket not yet supported");
  TextSender sender(client, CountPointName(agentName), logger);
  runtime::PeriodicTimer counter_tick(clock, kCounterPeriod);
  for (;;) {
    std::optional<telemetry::Sample> s;
    switch (runtime::Select().Recv(samples, &s).Recv(counter_tick.C()).Wait()) {
      case 0:
        if (!s) {
          sender.OnClose();
          return;
        }
        sender.OnSample(std::move(*s));
        break;
      case 1:
        sender.OnCounterTick();
        break;
    }
  }
}

}  // namespace internal

namespace {

class ProcessLog final : public Logger {
 public:
  void Info(const std::string& message) override { log::Printf("{}", message); }
  [[noreturn]] void Fatal(const std::string& message) override { log::Fatalf("{}", message); }
};

// Closes the client on every way out of a sender.
struct ClientCloser {
  Client& c;
  ~ClientCloser() { (void)c.Close(); }
};

using Loop = void (*)(Client&, const runtime::Chan<telemetry::Sample>&, const std::string&, Logger&,
                      runtime::Clock&);

void RunSender(Loop loop, const runtime::Chan<telemetry::Sample>& samples,
               const runtime::Chan<runtime::Unit>& done, const std::string& address,
               const std::string& agentName, Logger& logger, runtime::Clock& clock) {
  {
    auto client = NewClient("auto", address);
    if (!client.ok()) {
      logger.Fatal(
          gofmt::Sprint("unable to create client for ", address, " : ", client.error().message()));
    }
    ClientCloser closer{**client};
    loop(**client, samples, agentName, logger, clock);
  }
  // Only a sender that ran to the end of its queue reports completion: a run cut short by an
  // exception is restarted by the supervisor, and shutdown must wait for that next run.
  (void)done.Send(runtime::Unit{});
}

}  // namespace

Logger& ProcessLogger() {
  static ProcessLog* l = new ProcessLog();
  return *l;
}

void SendGobsToAggregator(runtime::Chan<telemetry::Sample> samples,
                          runtime::Chan<runtime::Unit> done, const std::string& address,
                          const std::string& agentName, Logger& logger, runtime::Clock& clock) {
  RunSender(
      [](Client& c, const runtime::Chan<telemetry::Sample>& in, const std::string& name, Logger& l,
         runtime::Clock& clk) {
        // Every client made here is packet oriented; a stream client has no sender.
        if (!c.IsPacketOriented()) runtime::Panic("gob over stream clients is not supported");
        internal::PacketLoop(c, in, name, l, clk);
      },
      samples, done, address, agentName, logger, clock);
}

void SendToAggregator(runtime::Chan<telemetry::Sample> samples, runtime::Chan<runtime::Unit> done,
                      const std::string& address, const std::string& agentName, Logger& logger,
                      runtime::Clock& clock) {
  RunSender(internal::TextLoop, samples, done, address, agentName, logger, clock);
}

}  // namespace qx::aggregator
