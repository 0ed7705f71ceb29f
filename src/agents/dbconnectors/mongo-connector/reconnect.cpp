#include "agents/dbconnectors/mongo-connector/reconnect.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/gofmt/gofmt.h"

namespace qx::mongoconnector {

DriverResult<bool> ReconnectBackoff::MayConnect(std::string_view command, std::string_view db) {
  runtime::MutexLock l(mu_);
  if (!cause_) return false;
  if (trying_ || clock_.Monotonic() < until_) {
    return DriverError::NotSentFor(
        fmt::format("Failed to send \"{}\" command with database \"{}\": not connecting again for "
                    "{} after: {}",
                    command, db, gofmt::FormatDuration(wait_), cause_->message()),
        *cause_);
  }
  trying_ = true;
  return true;
}

void ReconnectBackoff::Lost(const DriverError& why, bool attempt) {
  runtime::MutexLock l(mu_);
  const runtime::SteadyTime now = clock_.Monotonic();
  if (!cause_) {
    wait_ = kFirst;
    until_ = runtime::AddSaturating(now, wait_);
    cause_ = why;
  } else if (attempt) {
    wait_ = std::min(wait_ * 2, kLongest);
    until_ = runtime::AddSaturating(now, wait_);
    cause_ = why;
  } else {
    // Another connection lost while waiting (one opened before the wait, say): the wait is as
    // long, counted from now, and keeps its cause, so that a server found unreachable is not
    // reported as a read that failed.
    until_ = std::max(until_, runtime::AddSaturating(now, wait_));
  }
  if (attempt) trying_ = false;
}

void ReconnectBackoff::Succeeded() {
  runtime::MutexLock l(mu_);
  cause_.reset();
  wait_ = {};
  trying_ = false;
}

void ReconnectBackoff::Abandoned(bool attempt) {
  if (!attempt) return;
  runtime::MutexLock l(mu_);
  trying_ = false;
}

}  // namespace qx::mongoconnector
