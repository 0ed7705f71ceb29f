// The senders' inner parts, apart from their loops so that tests can drive them event by event
// with a manual clock. Not part of the package interface.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/aggregator/aggregator.h"

namespace qx::aggregator::internal {

using namespace std::chrono_literals;

inline constexpr runtime::Duration kTickPeriod = 29ms;
inline constexpr runtime::Duration kCounterPeriod = 600s;
// Within each second, ticks before this do nothing ...
inline constexpr int64_t kTickNs = 29'000'000;
// ... and whatever is held back after this leaves at once.
inline constexpr int64_t kWindowNs = 725'000'000;

// "agents.<agent name as a name component>.metrics_sent.count"; empty for an empty agent name.
std::string CountPointName(std::string_view agentName);
// Sets the count point (type 'c', the number of points before it) in a sample with points,
// when `count_name` is not empty.
void AddPointCount(telemetry::Sample& s, const std::string& count_name);

struct Counters {
  int64_t metrics = 0;
  int64_t bytes = 0;
  int64_t writes = 0;
  int64_t write_errors = 0;
  std::optional<runtime::Error> last_error;

  void Fail(runtime::Error err) {
    ++write_errors;
    last_error = std::move(err);
  }
  // "<sender>(<addr>)[ (exiting)]: cntMetrics=..  cntBytes=..  ... (last error: ..)"
  std::string Line(std::string_view sender, std::string_view addr, bool exiting) const;
};

class PacketSender {
 public:
  PacketSender(Client& client, std::string count_name, Logger& logger, runtime::Clock& clock);

  void OnSample(telemetry::Sample s);
  // The same for a sample taken as it would have been at `at` (no later than now).
  void OnSample(telemetry::Sample s, runtime::Time at);
  void OnTick();
  void OnCounterTick();
  // The queue closed: everything held back leaves, then the exit counter line.
  void OnClose();

  const Counters& counters() const { return counters_; }
  // Samples are held back: only then do the pacing ticks do anything.
  bool Holding() const { return !held_.empty(); }

 private:
  void Drain(bool flush, int64_t elapsed_ns);
  void Send(const telemetry::Sample& s);
  // Hands the datagrams packed since the last call to the client in one batch.
  void Flush();

  // Datagrams that leave at one wake-up go to the client together, up to this many at once.
  static constexpr size_t kBatch = 64;

  Client& client_;
  const std::string count_name_;
  Logger& logger_;
  runtime::Clock& clock_;
  std::vector<char> buf_;  // kBatch datagrams of at most kMaxDatagramSize bytes
  std::array<std::string_view, kBatch> batch_{};
  std::array<size_t, kBatch> batch_counts_{};  // the points in each
  size_t batched_ = 0;
  Counters counters_;

  // Samples of the current second waiting for their share of the window, in arrival order.
  std::deque<telemetry::Sample> held_;
  int64_t held_points_ = 0;
  // Points per second, smoothed; sets the pace.
  double average_ = 100.0;
  // Points sent from the list since it was last flushed.
  int64_t sent_ = 0;
};

class TextSender {
 public:
  TextSender(Client& client, std::string count_name, Logger& logger);

  void OnSample(telemetry::Sample s);
  void OnCounterTick();
  void OnClose();

  const Counters& counters() const { return counters_; }

 private:
  void Flush();

  Client& client_;
  const std::string count_name_;
  Logger& logger_;
  std::string buf_;
  Counters counters_;
};

// The pacing ticks of a packed sender: due every `period` on a grid that starts when it is
// made, like a periodic timer's, but armed only on demand, so that a sender with nothing held
// back sleeps. A tick is a due time that the sender's own wait ends on: no timer, and no other
// thread, is involved.
class PaceTicks {
 public:
  PaceTicks(runtime::Clock& clock, runtime::Duration period);

  // Makes sure a tick is due at the next point of the grid after now whose nanoseconds within
  // its wall-clock second are above `quiet_ns` (below a second); nothing when one is armed.
  void Arm(int64_t quiet_ns = 0);
  // The same from the start of the next wall-clock second.
  void ArmInNextSecond(int64_t quiet_ns);
  void Disarm() { due_.reset(); }
  // The monotonic due time of the armed tick; absent while none is armed.
  const std::optional<runtime::SteadyTime>& Due() const { return due_; }
  // The wall-clock time of the armed tick's grid point (meaningful while one is armed).
  runtime::Time DueWall() const { return due_wall_; }
  // The armed tick came: the next one is armed on demand.
  void Taken() { Disarm(); }

 private:
  void ArmAfter(runtime::Time from, int64_t quiet_ns);

  runtime::Clock& clock_;
  const runtime::Duration period_;
  const runtime::Time origin_;
  std::optional<runtime::SteadyTime> due_;
  runtime::Time due_wall_{};
};

// The second whose samples may wait quietly in the queue for the tick armed in `ticks`, or 0
// when every sample is to wake the sender: the second of that tick, when it falls within the
// first 725 ms of it, after `now`. A sample of that second (none is stamped ahead of its
// time) comes before the tick and within the window, so it would just join the list, there as
// at the tick, and the tick is the one it would arm. Samples of an earlier second, those after
// 725 ms and a close wake it as ever.
uint32_t QuietSecond(const PaceTicks& ticks, runtime::Time now);

// Run until `samples` is closed and drained; they return normally only then.
void PacketLoop(Client& client, const runtime::Chan<telemetry::Sample>& samples,
                const std::string& agentName, Logger& logger, runtime::Clock& clock);
void TextLoop(Client& client, const runtime::Chan<telemetry::Sample>& samples,
              const std::string& agentName, Logger& logger, runtime::Clock& clock);

}  // namespace qx::aggregator::internal
