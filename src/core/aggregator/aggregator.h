// The link to the local aggregator agent: clients, the two datagram encodings and the two
// senders that drain the outbound sample queue.
//
//   auto c = aggregator::NewClient("auto", "127.0.0.1:8034");   // UDP
//   aggregator::SendGobsToAggregator(samples, done, "127.0.0.1:8034", "qx-docpulse",
//                                    aggregator::ProcessLogger(), clock);
//
// A sender runs on the calling task until `samples` is closed; it then puts one value on
// `done` (waiting for room). When it leaves through an exception (a bug, caught and restarted
// by the supervisor) it puts nothing, so that a waiter on `done` waits for the run that really
// delivers the last samples.
//
// Packed datagram, all numbers unsigned, most significant byte first:
//   u16 total length | u16 point count | u64 host | u32 second | points...
//   point: f64 value bits | u8 type | u8 name length | name bytes
// Text datagram: lines "[host ]name value type", separated by newlines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/result.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace qx::aggregator {

// Datagrams of the packed form never exceed this; text datagrams are sent once they reach it.
inline constexpr size_t kMaxDatagramSize = 508;
// The address that selects the in-memory test client.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";
// The refusal of a local stream socket.
inline constexpr std::string_view kSocketTypeNotSupported = "socket type not supported by OS";

class Client {
 public:
  virtual ~Client() = default;
  // The destination as text, such as "127.0.0.1:8034".
  virtual std::string Addr() const = 0;
  virtual runtime::Status Close() = 0;
  // True when each Write is one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Drops any connection state after a failed write.
  virtual void Reset() = 0;
  // The number of bytes written (fewer than given on a short write), or the error.
  virtual runtime::Result<size_t> Write(std::string_view bytes) = 0;
  // Writes each of `datagrams` in order as Write does, and tells `done` what each write gave
  // (before the next is written, unless the client hands them all to the kernel at once). A
  // failed one does not stop those after it.
  using WriteDone = std::function<void(size_t index, const runtime::Result<size_t>& written)>;
  virtual void WriteBatch(std::span<const std::string_view> datagrams, const WriteDone& done);
};

// network "auto" picks "unix" for an address starting with '/' (refused here with
// kSocketTypeNotSupported) and "udp" otherwise; "udp", "udp4" and "udp6" make a UDP client.
// The address "STA_test_dummy" makes the in-memory test client for any network. Any other
// network is a programming error (runtime::Panic).
runtime::Result<std::unique_ptr<Client>> NewClient(std::string_view network,
                                                   std::string_view address);
// An unconnected datagram socket on all local addresses (a port chosen by the system) that
// sends to `address` ("host:port", "[v6]:port"; an empty host is the loopback address).
runtime::Result<std::unique_ptr<Client>> UDPClient(std::string_view network,
                                                   std::string_view address);
bool IsSocketTypeNotSupported(const runtime::Error& err);

// What the test client has been given since it was last made: every write, each followed by a
// newline unless it ended with one. For tests; nothing in the agent reads it.
std::string DummyContents();

// The result of packing: how many of the leading observations went in, and the datagram
// (a view into the buffer passed in).
struct Packed {
  size_t Count = 0;
  std::string_view Datagram;
};

// Packs the longest leading run of `observations` that fits `buffer` (its size is the limit)
// into one datagram with the host and second of the first observation. A point whose name is
// longer than 255 bytes ends the run; a Count of 0 means the first one cannot be packed.
Packed encodeObservationsBinbuf(std::span<const telemetry::Observation> observations,
                                std::span<char> buffer);

// The same datagram as above for the points of a sample's map from `first` on, in the map's
// order, with the sample's `host` and `timestamp`: each point is read where the map keeps it
// and written straight into `buffer`, never copied on the way. The packed ones are the first
// Count of the range.
Packed encodeObservationsBinbuf(uint64_t host, ts::Ts timestamp,
                                telemetry::PointMap::const_iterator first,
                                telemetry::PointMap::const_iterator last, std::span<char> buffer);

// Appends one text line (no newline) to `buffer` and returns it. `timestamp` and `rate` are not
// written. Only the types 'c', 'd', 'g' and 't' exist; another is a programming error.
std::string& encodeObservation(uint64_t host, std::string_view name, char type, ts::Ts timestamp,
                               std::string& buffer, double value, double rate);

// The senders' log: lines at INFO, and the fatal line that ends the process with status 1.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(const std::string& message) = 0;
  [[noreturn]] virtual void Fatal(const std::string& message) = 0;
};

// The process logger (Printf at INFO, Fatalln with exit status 1).
Logger& ProcessLogger();

// The packed sender: makes its own client for `address` (a failure is fatal), adds the count
// point to every sample with points when `agentName` is not empty, and paces the samples of
// the current second over its first 725 ms.
void SendGobsToAggregator(runtime::Chan<telemetry::Sample> samples,
                          runtime::Chan<runtime::Unit> done, const std::string& address,
                          const std::string& agentName, Logger& logger, runtime::Clock& clock);

// The text sender: one line per point, a datagram leaving once it holds 508 bytes or more and
// after each sample's last point.
void SendToAggregator(runtime::Chan<telemetry::Sample> samples, runtime::Chan<runtime::Unit> done,
                      const std::string& address, const std::string& agentName, Logger& logger,
                      runtime::Clock& clock);

}  // namespace qx::aggregator
