// The wait before a client connects again to its server after losing a connection (a reply
// refused, the connection dropped or timed out, a login refused): 100 ms after the first loss,
// doubled after each failed attempt up to 5 s, and none once a command succeeds. While it
// lasts, a caller that would have to connect fails at once, so a server that keeps breaking
// connections is not met with a new connection and a new login for every command. Its error
// names its own command, the wait and the failure that began the wait (the first loss, or the
// failed attempt), whose kind it keeps:
//   Failed to send "currentOp" command with database "admin": not connecting again for 400ms
//   after: <that failure>
// When the wait is over, one caller at a time may try.
//
//   ReconnectBackoff backoff(clock);
//   auto attempt = backoff.MayConnect("ping", "admin");
//   if (!attempt.ok()) return attempt.error();  // not now
//   ... connect and run the command, then one of:
//   backoff.Lost(error, *attempt);  backoff.Succeeded();  backoff.Abandoned(*attempt);
//
// Thread-safe: one per client, shared by every caller.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "agents/dbconnectors/mongo-connector/error.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"

namespace qx::mongoconnector {

class ReconnectBackoff {
 public:
  static constexpr runtime::Duration kFirst = std::chrono::milliseconds(100);
  static constexpr runtime::Duration kLongest = std::chrono::seconds(5);

  explicit ReconnectBackoff(runtime::Clock& clock) : clock_(clock) {}

  // Whether the caller may make a new connection for the command `command` on `db`: when it
  // may, the value says whether it is the one attempt after a wait, whose end it must report
  // with `attempt` set; otherwise the error that command fails with at once
  // (DriverError::NotSent).
  DriverResult<bool> MayConnect(std::string_view command, std::string_view db);
  // A command ended with its connection lost (or not made) for `why`: the wait starts, or,
  // after a failed attempt, starts again twice as long. Another connection lost while waiting
  // makes the wait as long from then, and leaves the failure that began it.
  void Lost(const DriverError& why, bool attempt);
  // A command succeeded: connections may be made at once again.
  void Succeeded();
  // A command ended without either (a server's error reply, or none run).
  void Abandoned(bool attempt);

 private:
  runtime::Clock& clock_;
  runtime::Mutex mu_;
  std::optional<DriverError> cause_
      QX_GUARDED_BY(mu_);  // what began the wait; present while waiting
  runtime::Duration wait_ QX_GUARDED_BY(mu_){};
  runtime::SteadyTime until_ QX_GUARDED_BY(mu_){};
  bool trying_ QX_GUARDED_BY(mu_) = false;  // an attempt after the wait is under way
};

}  // namespace qx::mongoconnector
